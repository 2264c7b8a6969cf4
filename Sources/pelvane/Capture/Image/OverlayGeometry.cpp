/*
 * Computes where a capture overlay's selection, handles, size chip, hint and toolbar go across one
 * or more screens. The functions keep no state and work only on their arguments. Coordinates have
 * y running up, so the top edge of a rectangle is its maxY. ending judges a finished drag by its
 * rubberBand, while applyResize, movedInside and sizedSelection fit an existing selection to the
 * bounds.
 */
#include "Capture/Image/OverlayGeometry.h"


#include <algorithm>
#include <cmath>

namespace pelvane::OverlayGeometry {

// The drag may run in any direction: from (30, 10) to (10, 40) gives origin (10, 10) and size 20 x
// 30.
Rect rubberBand(Point start, Point current) {
    return Rect(std::min(start.x, current.x), std::min(start.y, current.y), std::abs(current.x - start.x),
                std::abs(current.y - start.y));
}

Point reachEdges(Point point, const std::vector<ScreenSnapshot>& snapshots, std::optional<double> pixelSide) {
    // Pointer positions are the top-left corners of pixels; y runs up, so a display's last row is at
    // its bottom (minY).
    constexpr double slack = 1e-6;
    Point out = point;
    for (const ScreenSnapshot& s : snapshots) {
        const Rect f = s.frame.standardized();
        // A given pixel side overrides the display's scale. At scale 2 a pixel is 0.5, so on a
        // display ending at x = 1440 a pointer at 1439.5 is moved to 1440; otherwise a drag could
        // not take in the last column.
        const double pixel = pixelSide ? *pixelSide : 1 / (s.scale > 0 ? s.scale : 1);
        const bool acrossRows = point.y >= f.minY() - slack && point.y <= f.maxY() + slack;
        const bool acrossColumns = point.x >= f.minX() - slack && point.x <= f.maxX() + slack;
        // Tests read the original point and write to the copy, so a corner moves on both axes and
        // one display's result doesn't affect the next. A point already on the edge is left alone.
        if (acrossRows && point.x >= f.maxX() - pixel - slack && point.x < f.maxX()) out.x = f.maxX();
        if (acrossColumns && point.y <= f.minY() + pixel + slack && point.y > f.minY()) out.y = f.minY();
    }
    return out;
}

Ending ending(std::optional<Point> start, Point end, CaptureIntent intent, EditMode mode) {
    if (!start) return Ending::cancel;
    const Rect r = rubberBand(*start, end);
    // One short side is enough to cancel, so a plain click or a thin sliver doesn't become a
    // selection.
    if (r.width() < minimumSide || r.height() < minimumSide) return Ending::cancel;
    if (intent == CaptureIntent::image && mode == EditMode::onScreen) return Ending::arm;
    return Ending::area;
}

QString sizeText(QSize pixels) { return QStringLiteral("%1 \u00D7 %2").arg(pixels.width()).arg(pixels.height()); }

Rect bounds(const std::vector<ScreenSnapshot>& snapshots) {
    // United with nothing, this stays null, which is the answer for an empty list.
    Rect united = Rect::null();
    for (const ScreenSnapshot& s : snapshots) united = united.united(s.frame);
    return united;
}

Rect screenFrameNear(Point point, const std::vector<ScreenSnapshot>& snapshots, const Rect& bounds) {
    for (const ScreenSnapshot& s : snapshots)
        if (s.frame.contains(point)) return s.frame;
    if (snapshots.empty()) return bounds;
    // Each axis counts 0 while the point is within the screen's span, so a point 30 to the right
    // of and 40 above a screen is 50 away. On equal distances the earlier screen stays.
    const auto distance = [&](const Rect& r) {
        const double dx = std::max({r.minX() - point.x, point.x - r.maxX(), 0.0});
        const double dy = std::max({r.minY() - point.y, point.y - r.maxY(), 0.0});
        return std::hypot(dx, dy);
    };
    Rect nearest = snapshots.front().frame;
    double best = distance(nearest);
    for (const ScreenSnapshot& s : snapshots) {
        const double d = distance(s.frame);
        if (d < best) {
            best = d;
            nearest = s.frame;
        }
    }
    return nearest;
}

Rect sizeChipFrame(const Rect& selection, Size chip, const Rect& limit) {
    // The chip sits 6 to the right of the selection with their tops level, and is pulled back to
    // stay 4 inside the limit: with the limit ending at 1440 a chip 80 wide starts at 1356 at
    // most.
    const double x = std::min(selection.maxX() + 6, limit.maxX() - chip.width - 4);
    const double y = std::min(limit.maxY() - chip.height - 4, selection.maxY() - chip.height);
    return Rect(x, y, chip.width, chip.height);
}

QString hintText(CaptureIntent intent) {
    return intent == CaptureIntent::text ? QStringLiteral("Drag over text to copy it   \u00B7   ESC to cancel")
                                         : QStringLiteral("Drag to select region   \u00B7   ESC to cancel");
}

Rect hintFrame(const Rect& screenFrame, Size text) {
    // Leaves 18 on each side of the text and 8 above and below it: a text 200.3 wide gives 201 +
    // 36 = 237. The box is centred across the screen, its lower edge 60 below the top.
    const double w = std::ceil(text.width) + 36;
    const double h = std::ceil(text.height);
    return Rect(screenFrame.minX() + (screenFrame.width() - w) / 2, screenFrame.maxY() - 60, w, h + 16);
}

Rect applyResize(const Rect& wanted, const Rect& bounds, const Rect& current) {
    Rect r = wanted.standardized().intersection(bounds);
    // A wanted rectangle wholly outside the bounds leaves the selection as it was.
    if (r.isNull()) return current;
    r.size.width = std::max(r.width(), minimumSide);
    r.size.height = std::max(r.height(), minimumSide);
    // Growing to the minimum at an edge of the bounds grows inwards, so the selection never leaves them.
    r.origin.x = std::max(bounds.minX(), std::min(r.origin.x, bounds.maxX() - r.width()));
    r.origin.y = std::max(bounds.minY(), std::min(r.origin.y, bounds.maxY() - r.height()));
    return r;
}

// The offset applies to the rectangle at the start of the drag, not to the last result. The
// outcome isn't standardized: dragging the left handle of 100 to 200 by 150 gives a width of -50,
// which applyResize turns into 200 to 250.
Rect resizedByHandle(ResizeHandle handle, const Rect& start, Size offset) {
    double minX = start.minX(), maxX = start.maxX(), minY = start.minY(), maxY = start.maxY();
    switch (handle) {
    case ResizeHandle::topLeft: minX += offset.width; maxY += offset.height; break;
    case ResizeHandle::top: maxY += offset.height; break;
    case ResizeHandle::topRight: maxX += offset.width; maxY += offset.height; break;
    case ResizeHandle::right: maxX += offset.width; break;
    case ResizeHandle::bottomRight: maxX += offset.width; minY += offset.height; break;
    case ResizeHandle::bottom: minY += offset.height; break;
    case ResizeHandle::bottomLeft: minX += offset.width; minY += offset.height; break;
    case ResizeHandle::left: minX += offset.width; break;
    }
    return Rect(minX, minY, maxX - minX, maxY - minY);
}

Rect movedInside(const Rect& start, Size offset, const Rect& bounds) {
    Rect r = start.standardized().offsetBy(offset.width, offset.height);
    // The size is kept and only the origin gives way: in bounds from 0 to 1000, a selection 300
    // wide moved to 900 stops at 700. One wider than the bounds starts at their left edge, as the
    // outer max wins.
    r.origin.x = std::max(bounds.minX(), std::min(r.origin.x, bounds.maxX() - r.width()));
    r.origin.y = std::max(bounds.minY(), std::min(r.origin.y, bounds.maxY() - r.height()));
    return r;
}

std::optional<ResizeHandle> handleAt(Point point, const Rect& rect) {
    // On a small rectangle the hit squares overlap, and the first handle in allCases order wins.
    for (const ResizeHandle handle : ResizeHandle::allCases()) {
        const Point p = handle.point(rect);
        if (Rect(p.x - handleHitSide / 2, p.y - handleHitSide / 2, handleHitSide, handleHitSide).contains(point))
            return handle;
    }
    return std::nullopt;
}

Rect toolbarFrame(const Rect& r, double fittingWidth, const Rect& limit, double unitsPerPoint) {
    const double k = unitsPerPoint > 0 && std::isfinite(unitsPerPoint) ? unitsPerPoint : 1;
    const double margin = 18 * k, height = 40 * k;
    // The fitting width is in points, so the minimum of 480 applies before the conversion to
    // units.
    const double w = std::max(fittingWidth, 480.0) * k;
    double y;
    // Below the selection is tried first, then above, and failing both the bar goes inside at the
    // bottom. With k = 1, below needs 18 + 40 + 18 = 76 free under the selection.
    if (limit.minY() + margin <= r.minY() - margin - height) y = r.minY() - margin - height;
    else if (r.maxY() + margin + height <= limit.maxY() - margin) y = r.maxY() + margin;
    else y = r.minY() + margin;
    double x = std::min(limit.maxX() - w - margin, r.midX() - w / 2);
    // Applied last, so a bar too wide for the limit keeps its left margin and runs over on the
    // right.
    x = std::max(x, limit.minX() + margin);
    return Rect(x, y, w, height);
}

Rect sizedSelection(const Rect& armed, int64_t width, int64_t height, double scale, const Rect& bounds) {
    const double s = scale > 0 && std::isfinite(scale) ? scale : 1;
    // Width and height are pixels, so 800 x 600 at scale 2 becomes 400 x 300. The bounds are
    // applied after the minimum side and win over it.
    const double w = std::min(bounds.maxX() - armed.minX(), std::max(static_cast<double>(width) / s, minimumSide));
    const double h = std::min(armed.maxY() - bounds.minY(), std::max(static_cast<double>(height) / s, minimumSide));
    // The top left corner stays put, so the origin moves as the height changes: with the top at
    // 900 and a height of 300 it lies at 600.
    return Rect(armed.minX(), armed.maxY() - h, w, h);
}

}  // namespace pelvane::OverlayGeometry
