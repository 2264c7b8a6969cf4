#pragma once

#include "Platform/Rect.h"

#include <Qt>
#include <array>
#include <optional>

namespace pelvane {

// One of the eight resize handles of a rectangle. Rectangles are y-up here, so "top" is the larger y.
// The overlay's selection and the annotation editor share this type, so a handle means the same place
// and shows the same cursor everywhere.
class ResizeHandle {
public:
    enum Value : int { topLeft = 0, top, topRight, right, bottomRight, bottom, bottomLeft, left };

    constexpr ResizeHandle(Value value) : value_(value) {}

    // 0 to 7 make the handle of that raw value; anything else makes none.
    static std::optional<ResizeHandle> fromRawValue(int rawValue);
    // All eight, in raw-value order; hit tests walk them in this order.
    static const std::array<ResizeHandle, 8>& allCases();

    constexpr int rawValue() const { return value_; }
    constexpr operator Value() const { return value_; }

    // Where the handle sits on `rect`.
    Point point(const Rect& rect) const;
    // Corners take the diagonal resize cursors, top and bottom the vertical one, left and right the
    // horizontal one.
    Qt::CursorShape cursor() const;

private:
    Value value_;
};

}  // namespace pelvane
