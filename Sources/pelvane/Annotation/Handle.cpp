/*
 * Ties the eight handles of a rectangle to raw values, positions and resize cursors. The top
 * handles sit at maxY, so a rectangle from a y-down space must be flipped first, or top and bottom
 * swap.
 */
#include "Annotation/Handle.h"

namespace pelvane {

std::optional<Handle> Handle::fromRawValue(int rawValue) {
    // The bounds lean on topLeft being the lowest enumerator and left the highest; reordering the
    // enum would let wrong values through to the cast.
    if (rawValue < topLeft || rawValue > left) return std::nullopt;
    return Handle(static_cast<Value>(rawValue));
}

const std::array<Handle, 8>& Handle::allCases() {
    static const std::array<Handle, 8> cases = {topLeft, top, topRight, right, bottomRight, bottom, bottomLeft, left};
    return cases;
}

Point Handle::point(const Rect& rect) const {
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
    // Reached only when value_ matches none of the cases above.
    return {};
}

Qt::CursorShape Handle::cursor() const {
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
