/*
 * Converts raw values to resize handles and gives each handle its place on a rectangle and its
 * cursor. The switches name every enumerator, so a new handle needs a case in both, a place in
 * allCases() and a look at the range check.
 */
#include "Annotation/ResizeHandle.h"

namespace pelvane {

std::optional<ResizeHandle> ResizeHandle::fromRawValue(int rawValue) {
    // Raw values are contiguous, topLeft being 0 and left 7, so two comparisons make the cast
    // valid: 7 passes, while -1 and 8 give nothing.
    if (rawValue < topLeft || rawValue > left) return std::nullopt;
    return ResizeHandle(static_cast<Value>(rawValue));
}

const std::array<ResizeHandle, 8>& ResizeHandle::allCases() {
    static const std::array<ResizeHandle, 8> cases = {topLeft, top, topRight, right, bottomRight, bottom, bottomLeft, left};
    return cases;
}

Point ResizeHandle::point(const Rect& rect) const {
    switch (value_) {
    case topLeft: return {rect.minX(), rect.maxY()};
    case top: return {rect.midX(), rect.maxY()};
    case topRight: return {rect.maxX(), rect.maxY()};
    case right: return {rect.maxX(), rect.midY()};
    case bottomRight: return {rect.maxX(), rect.minY()};
    case bottom: return {rect.midX(), rect.minY()};
    case bottomLeft: return {rect.minX(), rect.minY()};
    case left: return {rect.minX(), rect.midY()};
    }
    return {};
}

Qt::CursorShape ResizeHandle::cursor() const {
    switch (value_) {
    case topLeft:
    case bottomRight: return Qt::SizeFDiagCursor;  // north-west to south-east
    case topRight:
    case bottomLeft: return Qt::SizeBDiagCursor;  // north-east to south-west
    case top:
    case bottom: return Qt::SizeVerCursor;
    case right:
    case left: return Qt::SizeHorCursor;
    }
    return Qt::SizeVerCursor;
}

}  // namespace pelvane
