#include "Capture/Image/OverlayGeometry.h"

#include "Capture/Shared/RegionCompositor.h"

#include <algorithm>
#include <cmath>

namespace pelvane::OverlayGeometry {

Rect rubberBand(Point start, Point current) {
    return Rect(std::min(start.x, current.x), std::min(start.y, current.y), std::abs(current.x - start.x),
                std::abs(current.y - start.y));
}

Point reachEdges(Point point, const std::vector<ScreenSnapshot>& snapshots) {
    // Pointer positions are the top-left corners of pixels; y runs up, so a display's last row is at
    // its bottom (minY).
    constexpr double slack = 1e-6;
    Point out = point;
    for (const ScreenSnapshot& s : snapshots) {
        const Rect f = s.frame.standardized();
        const double pixel = 1 / (s.scale > 0 ? s.scale : 1);
        const bool acrossRows = point.y >= f.minY() - slack && point.y <= f.maxY() + slack;
        const bool acrossColumns = point.x >= f.minX() - slack && point.x <= f.maxX() + slack;
        if (acrossRows && point.x >= f.maxX() - pixel - slack && point.x < f.maxX()) out.x = f.maxX();
        if (acrossColumns && point.y <= f.minY() + pixel + slack && point.y > f.minY()) out.y = f.minY();
    }
    return out;
}

Ending ending(std::optional<Point> start, Point end, CaptureIntent intent, EditMode mode) {
    if (!start) return Ending::cancel;
    const Rect r = rubberBand(*start, end);
    if (r.width() < minimumSide || r.height() < minimumSide) return Ending::cancel;
    if (intent == CaptureIntent::image && mode == EditMode::onScreen) return Ending::arm;
    return Ending::area;
}

QString sizeText(const Rect& rect, const std::vector<ScreenSnapshot>& snapshots) {
    const double s = RegionCompositor::outputScale(rect, snapshots);
    const long long w = std::llround(s * rect.width());
    const long long h = std::llround(s * rect.height());
    return QStringLiteral("%1 \u00D7 %2").arg(w).arg(h);
}

Rect bounds(const std::vector<ScreenSnapshot>& snapshots) {
    Rect united = Rect::null();
    for (const ScreenSnapshot& s : snapshots) united = united.united(s.frame);
    return united;
}

Rect screenFrameNear(Point point, const std::vector<ScreenSnapshot>& snapshots, const Rect& bounds) {
    for (const ScreenSnapshot& s : snapshots)
        if (s.frame.contains(point)) return s.frame;
    if (snapshots.empty()) return bounds;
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
    const double x = std::min(selection.maxX() + 6, limit.maxX() - chip.width - 4);
    const double y = std::min(limit.maxY() - chip.height - 4, selection.maxY() - chip.height);
    return Rect(x, y, chip.width, chip.height);
}

QString hintText(CaptureIntent intent) {
    return intent == CaptureIntent::text ? QStringLiteral("Drag over text to copy it   \u00B7   ESC to cancel")
                                         : QStringLiteral("Drag to select region   \u00B7   ESC to cancel");
}

Rect hintFrame(const Rect& screenFrame, Size text) {
    const double w = std::ceil(text.width) + 36;
    const double h = std::ceil(text.height);
    return Rect(screenFrame.minX() + (screenFrame.width() - w) / 2, screenFrame.maxY() - 60, w, h + 16);
}

}  // namespace pelvane::OverlayGeometry
