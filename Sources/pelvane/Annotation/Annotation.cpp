/*
 * Gives annotation marks their geometry: the factories wrap a payload, path() turns it into lines
 * to stroke, and the other methods measure, hit-test, move, resize and recolour it. Queries switch
 * on kind(), which is the variant's index, so the enum and the payload list must keep the same
 * order. translated(), resized() and recolored() visit the payload instead and pick a branch by
 * its type or base struct. Edits change a copy and return it, leaving the original as it was.
 * resized() maps from the old bounds to the new, so a change in boundingRect() also changes
 * resizing.
 */
#include "Annotation/Annotation.h"

#include "Annotation/TextLook.h"

#include <QPainterPathStroker>
#include <cmath>

namespace pelvane {

namespace {

QPointF qt(Point p) { return {p.x, p.y}; }
// Standardised first, so a frame with a negative width or height reaches Qt in its positive form.
QRectF qt(const Rect& r) {
    const Rect s = r.standardized();
    return {s.origin.x, s.origin.y, s.size.width, s.size.height};
}
Rect fromQt(const QRectF& r) { return {r.x(), r.y(), r.width(), r.height()}; }

QPainterPath polyline(const std::vector<Point>& points) {
    QPainterPath path;
    if (points.empty()) return path;
    path.moveTo(qt(points.front()));
    for (size_t i = 1; i < points.size(); ++i) path.lineTo(qt(points[i]));
    return path;
}

QPainterPath outlineOf(const QPainterPath& path, double width) {
    // A path with only a starting point counts as empty in Qt too, so a stroke of one point gets
    // no outline, null bounds and no hits.
    if (path.isEmpty()) return {};
    QPainterPathStroker stroker;
    stroker.setWidth(width);
    stroker.setCapStyle(Qt::RoundCap);
    stroker.setJoinStyle(Qt::RoundJoin);
    stroker.setMiterLimit(1);
    QPainterPath outline = stroker.createStroke(path);
    // The outline of a line that crosses itself overlaps itself. Under the default odd-even rule
    // the doubly covered parts would count as outside, and contains() would miss there.
    outline.setFillRule(Qt::WindingFill);
    return outline;
}

QPainterPath strokedPath(const std::vector<Point>& points, double width) { return outlineOf(polyline(points), width); }

QPainterPath shaftPath(const Annotation::Shaft& s) {
    QPainterPath path(qt(s.from));
    if (s.bend)
        path.quadTo(qt(Annotation::controlPoint(s.from, s.to, *s.bend)), qt(s.to));
    else
        path.lineTo(qt(s.to));
    return path;
}

Rect boundsOf(const QPainterPath& path) {
    // Qt would report an empty path as a rectangle at the origin; the null rectangle keeps that
    // apart from real bounds.
    if (path.isEmpty()) return Rect::null();
    return fromQt(path.boundingRect());
}

// Carries p proportionally from rectangle a to rectangle b; a zero side maps to b's minimum edge.
Point map(Point p, const Rect& a, const Rect& b) {
    // With a = (0, 0, 10, 10), b = (20, 0, 40, 10) and p = (5, 5), u and v are 0.5 and the result
    // is (40, 5). Both rectangles are standardised, so a negative side in b doesn't mirror the
    // shape.
    const Rect sa = a.standardized(), sb = b.standardized();
    const double u = sa.size.width != 0 ? (p.x - sa.minX()) / sa.size.width : 0;
    const double v = sa.size.height != 0 ? (p.y - sa.minY()) / sa.size.height : 0;
    return {sb.minX() + u * sb.size.width, sb.minY() + v * sb.size.height};
}

Point offset(Point p, Point d) { return {p.x + d.x, p.y + d.y}; }
double distance(Point a, Point b) { return std::hypot(a.x - b.x, a.y - b.y); }

template <typename T>
Annotation make(T payload) {
    // Line and Arrow, like the other pairs, share a base but are types of their own, so the
    // payload's type alone settles which alternative, and so which kind, is made.
    return Annotation{Annotation::Payload(std::move(payload))};
}

}  // namespace

Annotation Annotation::pencil(std::vector<Point> points, QColor color, double width) {
    return make(Pencil{{std::move(points), color, width}});
}
Annotation Annotation::highlight(std::vector<Point> points, QColor color, double width) {
    return make(Highlight{{std::move(points), color, width}});
}
Annotation Annotation::line(Point from, Point to, QColor color, double width, std::optional<Point> bend) {
    return make(Line{{from, to, color, width, bend}});
}
Annotation Annotation::arrow(Point from, Point to, QColor color, double width, std::optional<Point> bend) {
    return make(Arrow{{from, to, color, width, bend}});
}
Annotation Annotation::rect(Rect frame, QColor color, double width) { return make(Rectangle{{frame, color, width}}); }
Annotation Annotation::ellipse(Rect frame, QColor color, double width) { return make(Ellipse{{frame, color, width}}); }
Annotation Annotation::text(QString string, Point origin, TextOptions options, QColor color,
                            std::optional<double> wrapWidth) {
    return make(Text{std::move(string), origin, std::move(options), color, wrapWidth});
}
Annotation Annotation::sequence(int64_t number, Point center, QColor color, double radius) {
    return make(Sequence{number, center, color, radius});
}
Annotation Annotation::mosaic(Rect frame, double blockSize) { return make(Mosaic{frame, blockSize}); }

const QColor& Annotation::highlightYellow() {
    static const QColor yellow = QColor::fromRgbF(1.0f, 0.84f, 0.04f, 0.5f);
    return yellow;
}

double Annotation::lineWidth() const {
    if (const Stroke* s = stroke()) return s->width;
    if (const Shaft* s = shaft()) return s->width;
    if (const Outline* o = outline()) return o->width;
    return 0;
}

// get_if matches the exact alternative and not a base, so each derived type is tried in turn. The
// pointer leads into the payload: null for other kinds, and no longer valid once the payload is
// replaced by another kind.
const Annotation::Stroke* Annotation::stroke() const {
    if (auto* p = as<Pencil>()) return p;
    if (auto* h = as<Highlight>()) return h;
    return nullptr;
}
const Annotation::Shaft* Annotation::shaft() const {
    if (auto* l = as<Line>()) return l;
    if (auto* a = as<Arrow>()) return a;
    return nullptr;
}
const Annotation::Outline* Annotation::outline() const {
    if (auto* r = as<Rectangle>()) return r;
    if (auto* e = as<Ellipse>()) return e;
    return nullptr;
}

// A quadratic curve is at (from + 2 * control + to) / 4 halfway through, and solving for the
// control point with that set to bend gives this formula. From (0, 0) to (10, 0) with bend (5, 4),
// the control point is (5, 8).
Point Annotation::controlPoint(Point from, Point to, Point bend) {
    return {2 * bend.x - (from.x + to.x) / 2, 2 * bend.y - (from.y + to.y) / 2};
}

// Turns the direction of travel by 6π/7 either way, so the barbs lean back about 26° from the
// shaft. From (0, 0) to (100, 0) at width 2 the length is 12, the minimum, and the barbs end near
// (89.2, -5.2) and (89.2, 5.2). Taking len as at least 1 avoids a division by zero: when source
// and tip coincide, both barbs fall on the tip.
std::pair<Point, Point> Annotation::arrowBarbs(Point source, Point tip, double width) {
    const double dx = tip.x - source.x, dy = tip.y - source.y;
    const double len = std::max(std::hypot(dx, dy), 1.0);
    const double ux = dx / len, uy = dy / len;
    const double L = std::max(4 * width, 12.0);
    const double c = -0.9009688679024191, s = 0.4338837391175581;  // cos and sin of 6π/7
    const Point barb1{tip.x + L * (ux * c + uy * s), tip.y + L * (uy * c - ux * s)};
    const Point barb2{tip.x + L * (ux * c - uy * s), tip.y + L * (uy * c + ux * s)};
    return {barb1, barb2};
}

QPainterPath Annotation::path() const {
    switch (kind()) {
    case Kind::pencil:
    case Kind::highlight: return polyline(stroke()->points);
    case Kind::line: return shaftPath(*shaft());
    case Kind::arrow: {
        const Shaft& s = *shaft();
        QPainterPath path = shaftPath(s);
        // A quadratic curve arrives at its end along the line from its control point, so the head
        // of a bent arrow is aimed from there and not from the start.
        const Point source = s.bend ? controlPoint(s.from, s.to, *s.bend) : s.from;
        const auto [barb1, barb2] = arrowBarbs(source, s.to, s.width);
        path.moveTo(qt(s.to));
        path.lineTo(qt(barb1));
        path.moveTo(qt(s.to));
        path.lineTo(qt(barb2));
        return path;
    }
    case Kind::rect: {
        const Rect f = outline()->frame.standardized();
        // The corner radius is 2 but no more than half a side: a frame 2 wide gets a radius of 1.
        const double r = std::min({2.0, f.width() / 2, f.height() / 2});
        QPainterPath path;
        path.addRoundedRect(qt(f), r, r);
        return path;
    }
    case Kind::ellipse: {
        QPainterPath path;
        path.addEllipse(qt(outline()->frame));
        return path;
    }
    case Kind::mosaic: {
        QPainterPath path;
        path.addRect(qt(as<Mosaic>()->frame));
        return path;
    }
    case Kind::text:
    case Kind::sequence: return {};
    }
    return {};
}

QColor Annotation::strokeColor() const {
    if (const Stroke* s = stroke()) return s->color;
    if (const Shaft* s = shaft()) return s->color;
    if (const Outline* o = outline()) return o->color;
    if (const Text* t = as<Text>()) return t->color;
    if (const Sequence* q = as<Sequence>()) return q->color;
    return QColor::fromRgbF(1, 1, 1, 0.6f);
}

Rect Annotation::boundingRect() const {
    switch (kind()) {
    case Kind::pencil:
    case Kind::highlight: {
        const Stroke& s = *stroke();
        // Widths under 4 are measured as 4, so a flat stroke still has bounds with some height. A
        // level one from (0, 0) to (100, 0) at width 1 spans y from -2 to 2; without that margin,
        // resized() would have next to no height to map from.
        return boundsOf(strokedPath(s.points, std::max(s.width, 4.0)));
    }
    case Kind::line:
    case Kind::arrow: return boundsOf(outlineOf(shaftPath(*shaft()), std::max(shaft()->width, 4.0)));
    case Kind::rect:
    case Kind::ellipse: {
        const Outline& o = *outline();
        return o.frame.insetBy(-o.width / 2, -o.width / 2);
    }
    case Kind::text: {
        const Text& t = *as<Text>();
        const Size box = TextLook::boxSize(t.string, t.options, t.wrapWidth);
        // The origin is the top-left corner with y up, so the box reaches down from it by its
        // height.
        return {t.origin.x, t.origin.y - box.height, box.width, box.height};
    }
    case Kind::sequence: {
        const Sequence& q = *as<Sequence>();
        return {q.center.x - q.radius, q.center.y - q.radius, 2 * q.radius, 2 * q.radius};
    }
    case Kind::mosaic: return as<Mosaic>()->frame;
    }
    return Rect::null();
}

bool Annotation::hitTest(Point point) const {
    switch (kind()) {
    case Kind::pencil:
    case Kind::highlight: {
        const Stroke& s = *stroke();
        // The target is wider than the drawn stroke: at width 2 it is 12 across, reaching 6 to
        // each side of the line.
        return strokedPath(s.points, std::max(s.width + 8, 12.0)).contains(qt(point));
    }
    case Kind::line:
    case Kind::arrow: return outlineOf(shaftPath(*shaft()), std::max(shaft()->width + 10, 14.0)).contains(qt(point));
    case Kind::rect:
    case Kind::ellipse: {
        const Outline& o = *outline();
        // Only a ring around the edge is hit, reaching this far to both sides of it: 8 at width 2,
        // 11 at width 10. A point well inside a large frame misses.
        const double band = std::max(o.width / 2 + 6, 8.0);
        const Rect grown = o.frame.insetBy(-band, -band);
        const Rect shrunk = o.frame.insetBy(band, band);
        if (kind() == Kind::rect) return grown.contains(point) && !shrunk.contains(point);
        QPainterPath outer, inner;
        outer.addEllipse(qt(grown));
        // When the frame is too small to leave an inner rectangle, inner stays empty and the whole
        // ellipse can be hit.
        if (!shrunk.isNull()) inner.addEllipse(qt(shrunk));
        return outer.contains(qt(point)) && !inner.contains(qt(point));
    }
    case Kind::text: {
        const Rect b = boundingRect();
        return Rect(b.minX() - 4, b.minY() - 2, b.width() + 8, b.height() + 4).contains(point);
    }
    case Kind::sequence: {
        const Sequence& q = *as<Sequence>();
        // Measured against the circle, so the corners of its square bounds don't count.
        return distance(point, q.center) <= q.radius;
    }
    case Kind::mosaic: return as<Mosaic>()->frame.contains(point);
    }
    return false;
}

Annotation Annotation::translated(Point d) const {
    Annotation out = *this;
    std::visit(
        [&](auto& p) {
            using T = std::decay_t<decltype(p)>;
            if constexpr (std::is_base_of_v<Stroke, T>) {
                for (Point& q : p.points) q = offset(q, d);
            } else if constexpr (std::is_base_of_v<Shaft, T>) {
                p.from = offset(p.from, d);
                p.to = offset(p.to, d);
                if (p.bend) p.bend = offset(*p.bend, d);
            } else if constexpr (std::is_base_of_v<Outline, T> || std::is_same_v<T, Mosaic>) {
                p.frame = p.frame.offsetBy(d.x, d.y);
            } else if constexpr (std::is_same_v<T, Text>) {
                p.origin = offset(p.origin, d);
            } else {
                // Only Sequence is left for this branch. A new payload type without a center fails
                // to compile here until it gets a branch of its own.
                p.center = offset(p.center, d);
            }
        },
        out.payload);
    return out;
}

Annotation Annotation::resized(const Rect& r) const {
    const Rect o = boundingRect();
    Annotation out = *this;
    std::visit(
        [&](auto& p) {
            using T = std::decay_t<decltype(p)>;
            if constexpr (std::is_base_of_v<Stroke, T>) {
                for (Point& q : p.points) q = map(q, o, r);
            } else if constexpr (std::is_base_of_v<Shaft, T>) {
                p.from = map(p.from, o, r);
                p.to = map(p.to, o, r);
                if (p.bend) p.bend = map(*p.bend, o, r);
            } else if constexpr (std::is_base_of_v<Outline, T> || std::is_same_v<T, Mosaic>) {
                p.frame = r;
            } else if constexpr (std::is_same_v<T, Text>) {
                p.origin = map(p.origin, o, r);
                // Only the height sets the text's scale; the new width has no effect on it.
                const double k = o.height() > 0 ? r.height() / o.height() : 1;
                // Size 20 in a box 24 high, resized to 48, becomes 40, and a wrap width of 100
                // becomes 200. The wrap width follows the size after the minimum of 8 is applied:
                // halving size 10 gives 8, so it shrinks by 0.8 and not by 0.5.
                const double size = std::max(p.options.size * k, 8.0);
                // The lines keep their breaks as the text grows or shrinks.
                if (p.wrapWidth && p.options.size > 0) *p.wrapWidth *= size / p.options.size;
                // Stored last, because the wrap width above is scaled by the ratio of the new size
                // to the old.
                p.options.size = size;
            } else {
                p.center = map(p.center, o, r);
                // The bubble stays round by following the shorter sides: bounds of 24 by 24
                // resized to 48 by 36 give k = 1.5, so radius 12 becomes 18.
                const double k = std::min(r.width(), r.height()) / std::max(std::min(o.width(), o.height()), 1.0);
                p.radius = std::max(p.radius * k, 6.0);
            }
        },
        out.payload);
    return out;
}

std::optional<std::vector<Point>> Annotation::pointHandles() const {
    const Shaft* s = shaft();
    if (!s) return std::nullopt;
    // The bend lies on the curve itself, unlike the control point, so its handle sits on the drawn
    // line. The order here gives the indices that movingPointHandle() takes.
    const Point middle = s->bend ? *s->bend : Point{(s->from.x + s->to.x) / 2, (s->from.y + s->to.y) / 2};
    return std::vector<Point>{s->from, middle, s->to};
}

Annotation Annotation::movingPointHandle(int index, Point p) const {
    if (!shaft()) return *this;
    Annotation out = *this;
    Shaft& s = *out.shaft();
    if (index == 0) {
        s.from = p;
    } else if (index == 2) {
        s.to = p;
    } else {
        // Any index but 0 and 2 moves the middle handle. Moving an end leaves an existing bend
        // where it is.
        const double len = distance(s.from, s.to);
        if (len > 0) {
            // The distance of p from the endless line through both ends. With ends (0, 0) and
            // (100, 0), p = (50, 10) is 10 away and becomes the bend, while (50, 2) is under 3 and
            // snaps the shaft straight. Ends that coincide define no line, so the bend is dropped.
            const double dist = std::abs((s.to.y - s.from.y) * p.x - (s.to.x - s.from.x) * p.y + s.from.y * s.to.x -
                                         s.from.x * s.to.y) /
                                len;
            s.bend = dist >= 3 ? std::optional<Point>(p) : std::nullopt;
        } else {
            s.bend.reset();
        }
    }
    return out;
}

Annotation Annotation::recolored(const QColor& color) const {
    Annotation out = *this;
    std::visit(
        [&](auto& p) {
            using T = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<T, Highlight>) {
                // A highlight takes alpha 0.5 whatever the alpha of the given colour, the same as
                // highlightYellow(), so what lies under it still shows through.
                QColor half = color;
                if (half.isValid()) half.setAlphaF(0.5f);
                p.color = half;
            } else if constexpr (!std::is_same_v<T, Mosaic>) {
                p.color = color;
            }
        },
        out.payload);
    return out;
}

}  // namespace pelvane
