/*
 * Plain geometry values in doubles: a point, a size and a rectangle built from them. A rectangle
 * is stored as given, even with a negative size, and its measures work on a standardised copy.
 * Combining operations return new rectangles and use the null one to say that there is no result,
 * so callers should test for it before using the coordinates, which are infinite.
 */
#pragma once

#include <cmath>
#include <limits>

namespace pelvane {

// Equality is exact, with no tolerance for rounding.
struct Point {
    double x = 0;
    double y = 0;
    bool operator==(const Point&) const = default;
};

struct Size {
    double width = 0;
    double height = 0;
    bool operator==(const Size&) const = default;
};

// A rectangle with the rules of the system's geometry: a negative size is standardised before any
// measure, the null rectangle (no intersection) is distinct from an empty one, contains is half-open and
// integral() rounds outwards.
struct Rect {
    // With a negative size this is not the top-left corner of the area covered; minX and minY give
    // that.
    Point origin;
    Size size;

    constexpr Rect() = default;
    constexpr Rect(double x, double y, double width, double height) : origin{x, y}, size{width, height} {}
    constexpr Rect(Point o, Size s) : origin(o), size(s) {}

    static Rect null() {
        const double inf = std::numeric_limits<double>::infinity();
        return Rect(inf, inf, 0, 0);
    }
    static constexpr Rect zero() { return Rect(); }

    // One infinite coordinate is enough, whatever the size.
    bool isNull() const { return std::isinf(origin.x) || std::isinf(origin.y); }
    // A negative size is not empty, since it still covers an area.
    bool isEmpty() const { return isNull() || size.width == 0 || size.height == 0; }

    // Moves the origin to the lowest corner and makes the size positive: (10, 10, -4, 3) becomes
    // (6, 10, 4, 3).
    Rect standardized() const {
        if (isNull()) return *this;
        Rect r = *this;
        if (r.size.width < 0) {
            r.origin.x += r.size.width;
            r.size.width = -r.size.width;
        }
        if (r.size.height < 0) {
            r.origin.y += r.size.height;
            r.size.height = -r.size.height;
        }
        return r;
    }

    double minX() const { return standardized().origin.x; }
    double minY() const { return standardized().origin.y; }
    double maxX() const { const Rect r = standardized(); return r.origin.x + r.size.width; }
    double maxY() const { const Rect r = standardized(); return r.origin.y + r.size.height; }
    double midX() const { const Rect r = standardized(); return r.origin.x + r.size.width / 2; }
    double midY() const { const Rect r = standardized(); return r.origin.y + r.size.height / 2; }
    double width() const { return std::abs(size.width); }
    double height() const { return std::abs(size.height); }
    Point center() const { return {midX(), midY()}; }

    // Smallest rectangle with integral edges that holds this one.
    Rect integral() const {
        if (isNull()) return *this;
        const Rect r = standardized();
        // Rounds the edges, not the width: x 0.5 with width 1 spans 0.5 to 1.5 and becomes 0 to 2,
        // so the width grows to 2.
        const double x0 = std::floor(r.origin.x), y0 = std::floor(r.origin.y);
        const double x1 = std::ceil(r.origin.x + r.size.width), y1 = std::ceil(r.origin.y + r.size.height);
        return Rect(x0, y0, x1 - x0, y1 - y0);
    }

    bool contains(Point p) const {
        if (isNull()) return false;
        const Rect r = standardized();
        return p.x >= r.origin.x && p.x < r.origin.x + r.size.width && p.y >= r.origin.y &&
               p.y < r.origin.y + r.size.height;
    }

    bool contains(const Rect& other) const {
        if (isNull() || other.isNull()) return false;
        // Edges count as inside here, unlike for a point: (0, 0, 10, 10) contains the rectangle
        // (10, 0, 0, 5) but not the point (10, 0).
        return intersection(other) == other.standardized();
    }

    // True for rectangles that only touch, because their zero-size overlap is not null.
    bool intersects(const Rect& other) const { return !intersection(other).isNull(); }

    // The overlap, or the null rectangle when there is none; touching edges give a zero-size overlap.
    Rect intersection(const Rect& other) const {
        if (isNull() || other.isNull()) return null();
        const Rect a = standardized(), b = other.standardized();
        const double x0 = std::max(a.minX(), b.minX()), y0 = std::max(a.minY(), b.minY());
        const double x1 = std::min(a.maxX(), b.maxX()), y1 = std::min(a.maxY(), b.maxY());
        // The comparison is strict so that touching edges, where both values are equal, still give
        // an overlap.
        if (x1 < x0 || y1 < y0) return null();
        return Rect(x0, y0, x1 - x0, y1 - y0);
    }

    // Null adds nothing, but an empty rectangle counts with its position: (5, 5, 2, 2) united with
    // zero() gives (0, 0, 7, 7).
    Rect united(const Rect& other) const {
        if (isNull()) return other.standardized();
        if (other.isNull()) return standardized();
        const double x0 = std::min(minX(), other.minX()), y0 = std::min(minY(), other.minY());
        const double x1 = std::max(maxX(), other.maxX()), y1 = std::max(maxY(), other.maxY());
        return Rect(x0, y0, x1 - x0, y1 - y0);
    }

    // Moves every edge inwards by dx and dy (outwards when negative); null when nothing is left.
    Rect insetBy(double dx, double dy) const {
        if (isNull()) return *this;
        Rect r = standardized();
        r.origin.x += dx;
        r.origin.y += dy;
        r.size.width -= 2 * dx;
        r.size.height -= 2 * dy;
        // A width of 10 inset by 5 leaves 0 and is kept as an empty rectangle; inset by 6 it would
        // be -2, so the result is null.
        if (r.size.width < 0 || r.size.height < 0) return null();
        return r;
    }

    // Every coordinate times k (k > 0).
    Rect scaledBy(double k) const { return Rect(origin.x * k, origin.y * k, size.width * k, size.height * k); }
    // Keeps the sign of the size, as it does not standardise.
    Rect offsetBy(double dx, double dy) const {
        if (isNull()) return *this;
        return Rect(origin.x + dx, origin.y + dy, size.width, size.height);
    }

    // Null rectangles are equal to each other whatever their fields hold. Others compare as
    // stored, so (4, 0, -4, 2) differs from (0, 0, 4, 2) although both cover the same area;
    // standardise first where that matters.
    bool operator==(const Rect& other) const {
        if (isNull() || other.isNull()) return isNull() && other.isNull();
        return origin == other.origin && size == other.size;
    }
};

}  // namespace pelvane
