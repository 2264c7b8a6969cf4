#pragma once

#include <algorithm>
#include <cmath>

namespace pelvane {

// A rectangle in fractional canvas pixels, origin top left (what a caller reports as changed).
struct RectF {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    bool operator==(const RectF&) const = default;
};

// A rectangle of whole canvas pixels, origin top left.
struct PixelRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;

    bool isEmpty() const { return width <= 0 || height <= 0; }
    int right() const { return x + width; }
    int bottom() const { return y + height; }

    // The smallest whole-pixel rectangle holding `r`.
    static PixelRect outward(const RectF& r)
    {
        if (!(r.width > 0) || !(r.height > 0)) return {};
        const double left = std::floor(r.x), top = std::floor(r.y);
        const double right = std::ceil(r.x + r.width), bottom = std::ceil(r.y + r.height);
        // Clamp before converting so that absurd values cannot overflow an int.
        auto clamp = [](double v) { return int(std::clamp(v, -1e9, 1e9)); };
        return {clamp(left), clamp(top), clamp(right) - clamp(left), clamp(bottom) - clamp(top)};
    }

    PixelRect intersected(const PixelRect& o) const
    {
        const int l = std::max(x, o.x), t = std::max(y, o.y);
        const int r = std::min(right(), o.right()), b = std::min(bottom(), o.bottom());
        if (r <= l || b <= t) return {};
        return {l, t, r - l, b - t};
    }

    PixelRect united(const PixelRect& o) const
    {
        if (isEmpty()) return o;
        if (o.isEmpty()) return *this;
        const int l = std::min(x, o.x), t = std::min(y, o.y);
        return {l, t, std::max(right(), o.right()) - l, std::max(bottom(), o.bottom()) - t};
    }

    bool contains(const PixelRect& o) const
    {
        return o.isEmpty() || (!isEmpty() && o.x >= x && o.y >= y && o.right() <= right() && o.bottom() <= bottom());
    }

    bool operator==(const PixelRect&) const = default;
};

}  // namespace pelvane
