/*
 * Turns a rectangle over several frozen displays into one image, first deciding which part lies on
 * which display. compose works in global points: it picks a scale, then returns a view of one
 * snapshot or paints the parts onto a canvas. composeDesktop does the same in desktop pixels, but
 * takes its placement from layout, which flatten then reuses to draw annotations where the pixels
 * went. Both reach a snapshot's pixels through pixelRect, which turns y-up rectangles into rows
 * from the top. There is no state between calls, so the layout and the snapshot list must be
 * passed on unchanged from step to step.
 */
#include "Capture/Shared/RegionCompositor.h"

#include "Annotation/AnnotationRenderer.h"
#include "Models/AppError.h"

#include <QColorSpace>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <limits>

namespace pelvane {

namespace {

// The overlap of the rectangle with a display when it has positive area; edge contact gives nothing.
std::optional<Rect> piece(const Rect& rect, const ScreenSnapshot& snapshot) {
    // A rectangle wholly on the display is its own piece, exactly: the overlap's arithmetic could
    // otherwise differ from it in the last bit and send a one-display capture down the stitching path.
    const Rect r = rect.standardized(), frame = snapshot.frame.standardized();
    if (r.width() > 0 && r.height() > 0 && frame.minX() <= r.minX() && r.maxX() <= frame.maxX() &&
        frame.minY() <= r.minY() && r.maxY() <= frame.maxY())
        return r;
    const Rect overlap = rect.intersection(snapshot.frame);
    // A rectangle that ends at x = 1000 overlaps a display starting there by a width of 0, so that
    // display gets no part and has no say in the scale.
    if (overlap.isNull() || overlap.width() <= 0 || overlap.height() <= 0) return std::nullopt;
    return overlap;
}

// Caps the stitched bitmap so a corrupt rectangle can't ask for an unbounded allocation.
constexpr double maxPixels = 1 << 29;

}  // namespace

// The first loop asks only the displays the rectangle meets, so a sharper display elsewhere
// doesn't enlarge the capture. Each maximum is seeded with the first scale it sees, not with 1, so
// scales below 1 come out as they are.
double RegionCompositor::outputScale(const Rect& rect, const std::vector<ScreenSnapshot>& snapshots) {
    std::optional<double> largest;
    for (const ScreenSnapshot& snapshot : snapshots)
        if (piece(rect, snapshot)) largest = std::max(largest.value_or(snapshot.scale), snapshot.scale);
    if (largest) return *largest;
    for (const ScreenSnapshot& snapshot : snapshots) largest = std::max(largest.value_or(snapshot.scale), snapshot.scale);
    return largest.value_or(1.0);
}

// On a display of 1000 × 800 points at the origin with scale 2, the rectangle x 100, y 50, 200 ×
// 100 has its top edge at y = 150. It becomes column 200, row 2 × (800 − 150) = 1300, 400 × 200
// pixels. The cut to the image's bounds at the end keeps crop's pointer arithmetic inside the
// buffer.
Rect RegionCompositor::pixelRect(const ScreenSnapshot& snapshot, const Rect& rect) {
    const Rect r = rect.standardized();
    const double s = snapshot.scale;
    // Image rows count from the top, global points from the bottom.
    const Rect pixels(s * (r.minX() - snapshot.frame.minX()), s * (snapshot.frame.maxY() - r.maxY()), s * r.width(),
                      s * r.height());
    return pixels.integral().intersection(Rect(0, 0, snapshot.image.width(), snapshot.image.height()));
}

std::optional<QImage> RegionCompositor::crop(const ScreenSnapshot& snapshot, const Rect& rect) {
    const Rect pixels = pixelRect(snapshot, rect);
    if (pixels.isEmpty() || snapshot.image.isNull()) return std::nullopt;
    const int x = static_cast<int>(pixels.minX()), y = static_cast<int>(pixels.minY());
    const int w = static_cast<int>(pixels.width()), h = static_cast<int>(pixels.height());
    const QImage& parent = snapshot.image;
    const int bytesPerPixel = parent.depth() / 8;
    // Below 8 bits per pixel a column need not start on a byte, so no pointer can address it and
    // the pixels are copied.
    if (bytesPerPixel < 1) return parent.copy(x, y, w, h);
    // A view into the snapshot's pixels: the heap copy of the parent keeps its buffer alive.
    auto* owner = new QImage(parent);
    // constBits() leaves the buffer shared with the snapshot; bits() would detach the heap copy
    // and duplicate the whole display.
    const uchar* start = owner->constBits() + static_cast<qsizetype>(y) * owner->bytesPerLine() +
                         static_cast<qsizetype>(x) * bytesPerPixel;
    // The view keeps the parent's row stride, since its rows lie that far apart in memory. Qt runs
    // the cleanup when the last image sharing the view goes, which deletes the owner.
    QImage view(start, w, h, owner->bytesPerLine(), owner->format(),
                [](void* image) { delete static_cast<QImage*>(image); }, owner);
    // An image made from raw memory has no colour space of its own.
    view.setColorSpace(parent.colorSpace());
    return view;
}

// With displays at scales 1 and 2, a rectangle of 300 × 100 points across both gives a canvas of
// 600 × 200 pixels: the first display's part is enlarged twofold, the second's keeps its size. A
// rectangle reaching past the displays also takes the canvas path, and what no display covers
// stays transparent.
RegionCompositor::Composed RegionCompositor::compose(const Rect& rect, const std::vector<ScreenSnapshot>& snapshots) {
    const double s = outputScale(rect, snapshots);
    std::vector<std::pair<const ScreenSnapshot*, Rect>> pieces;
    for (const ScreenSnapshot& snapshot : snapshots)
        if (const auto overlap = piece(rect, snapshot)) pieces.emplace_back(&snapshot, *overlap);
    if (pieces.empty()) throw AppError::croppingFailed();

    // The exact comparison holds because piece returns a contained rectangle unchanged.
    if (pieces.size() == 1 && pieces[0].first->scale == s && pieces[0].second == rect.standardized()) {
        const auto image = crop(*pieces[0].first, pieces[0].second);
        if (!image) throw AppError::croppingFailed();
        return {*image, s};
    }

    const Rect r = rect.standardized();
    const double width = std::round(s * r.width()), height = std::round(s * r.height());
    // The negated comparisons also turn away NaN. The product is taken in double, where it can't
    // overflow, and the check comes before the casts to int. 32768 × 16384 is exactly the cap and
    // still passes.
    if (!(width >= 1) || !(height >= 1) || width * height > maxPixels) throw AppError::croppingFailed();
    QImage canvas(static_cast<int>(width), static_cast<int>(height), QImage::Format_RGBA8888_Premultiplied);
    if (canvas.isNull()) throw AppError::croppingFailed();
    // A new QImage holds uninitialised memory, which would show wherever no display is painted.
    canvas.fill(Qt::transparent);
    const QColorSpace firstSpace = pieces[0].first->image.colorSpace();
    canvas.setColorSpace(firstSpace.isValid() ? firstSpace : QColorSpace(QColorSpace::SRgb));

    QPainter painter(&canvas);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    for (const auto& [snapshot, part] : pieces) {
        const Rect source = pixelRect(*snapshot, part);
        // A part without pixels leaves its place transparent instead of failing the whole image.
        if (source.isEmpty() || snapshot->image.isNull()) continue;
        // Image space of the canvas counts rows from the top: flip against the rectangle's top edge.
        const QRectF target(s * (part.minX() - r.minX()), s * (r.maxY() - part.maxY()), s * part.width(),
                            s * part.height());
        painter.drawImage(target, snapshot->image,
                          QRectF(source.minX(), source.minY(), source.width(), source.height()));
    }
    // Painting ends before the canvas is copied into the result, so the copy isn't taken from an
    // image still being drawn on.
    painter.end();
    return {canvas, s};
}

namespace {

// The snapshot seen in desktop pixels: its place on the desktop at one pixel per unit.
ScreenSnapshot inDesktopPixels(const ScreenSnapshot& snapshot) {
    // With these two fields replaced, piece, pixelRect and crop work on desktop pixels without
    // code of their own. The copy loses the display's real scale, so layout reads that from the
    // original snapshot. The pixels stay shared.
    ScreenSnapshot p = snapshot;
    p.frame = snapshot.desktop;
    p.scale = 1;
    return p;
}

// The clamp comes before the cast because converting a double beyond int's range is undefined. The
// pixel cap is left to composeDesktop, as layout doesn't throw.
int pixelCount(double length) {
    return static_cast<int>(std::clamp(std::round(length), 0.0, double(std::numeric_limits<int>::max())));
}

}  // namespace

// In a rectangle with left edge 100 and top edge 900, a part with left edge 300 and top edge 800
// must land at (200, 100). Factor 1 alone isn't enough: a display moved by the arrangement in
// points needs its own shift. True also without parts.
bool RegionCompositor::Layout::uniform() const {
    return std::all_of(parts.begin(), parts.end(), [&](const Part& part) {
        return part.factor == 1 && part.target.topLeft() == QPointF(part.desktop.minX() - rect.minX(),
                                                                     rect.maxY() - part.desktop.maxY());
    });
}

// Take two displays of 1920 × 1080 points side by side, with 1920 × 1080 pixels at scale 1 and
// 3840 × 2160 at scale 2. Selected whole, they give an image of 7680 × 2160, the first at factor 2
// and the second at factor 1. Any smaller selection keeps both at factor 1.
RegionCompositor::Layout RegionCompositor::layout(const Rect& rect, const std::vector<ScreenSnapshot>& snapshots) {
    Layout out;
    const Rect r = rect.standardized();
    out.rect = r;
    bool wholeDesktop = snapshots.size() > 1;
    Rect points = Rect::null();
    for (const ScreenSnapshot& snapshot : snapshots) {
        wholeDesktop = wholeDesktop && r.intersection(snapshot.desktop) == snapshot.desktop.standardized();
        points = points.united(snapshot.frame);
    }

    if (wholeDesktop) {
        // Each display at the output scale where its frame lies among the others, in points.
        const double s = outputScale(points, snapshots);
        out.scale = s;
        out.size = QSize(pixelCount(s * points.width()), pixelCount(s * points.height()));
        for (size_t i = 0; i < snapshots.size(); ++i) {
            const auto frame = piece(points, snapshots[i]);
            const Rect desktop = snapshots[i].desktop.standardized();
            // Skipping an empty desktop frame also keeps the division for the factor below from
            // dividing by zero.
            if (!frame || desktop.isEmpty()) continue;
            const QRectF target(s * (frame->minX() - points.minX()), s * (points.maxY() - frame->maxY()),
                                s * frame->width(), s * frame->height());
            out.parts.push_back({i, desktop, target, target.width() / desktop.width()});
        }
        return out;
    }

    // In desktop pixels every display is at one pixel per unit; the scale tag is the displays' own.
    double tag = 0;
    for (size_t i = 0; i < snapshots.size(); ++i) {
        const auto overlap = piece(r, inDesktopPixels(snapshots[i]));
        if (!overlap) continue;
        tag = std::max(tag, snapshots[i].scale);
        const QRectF target(overlap->minX() - r.minX(), r.maxY() - overlap->maxY(), overlap->width(), overlap->height());
        out.parts.push_back({i, *overlap, target, 1});
    }
    // The tag stays 0 only when no display was met.
    out.scale = tag > 0 ? tag : 1;
    out.size = QSize(pixelCount(r.width()), pixelCount(r.height()));
    return out;
}

RegionCompositor::Composed RegionCompositor::composeDesktop(const Rect& rect, const std::vector<ScreenSnapshot>& snapshots) {
    return composeDesktop(layout(rect, snapshots), snapshots);
}

// The parts name snapshots by index, so the list must be the one the layout was made from, in the
// same order.
RegionCompositor::Composed RegionCompositor::composeDesktop(const Layout& layout,
                                                            const std::vector<ScreenSnapshot>& snapshots) {
    if (layout.parts.empty() || std::any_of(layout.parts.begin(), layout.parts.end(), [&](const Layout::Part& part) {
            return part.snapshot >= snapshots.size();
        }))
        throw AppError::croppingFailed();
    const Layout::Part& first = layout.parts.front();
    // Wholly on one display, one to one: a view of its pixels.
    if (layout.parts.size() == 1 && layout.uniform() && first.desktop == layout.rect) {
        const auto image = crop(inDesktopPixels(snapshots[first.snapshot]), first.desktop);
        if (!image) throw AppError::croppingFailed();
        return {*image, layout.scale};
    }

    const double width = layout.size.width(), height = layout.size.height();
    if (!(width >= 1) || !(height >= 1) || width * height > maxPixels) throw AppError::croppingFailed();
    QImage canvas(layout.size, QImage::Format_RGBA8888_Premultiplied);
    if (canvas.isNull()) throw AppError::croppingFailed();
    canvas.fill(Qt::transparent);
    const QColorSpace firstSpace = snapshots[first.snapshot].image.colorSpace();
    canvas.setColorSpace(firstSpace.isValid() ? firstSpace : QColorSpace(QColorSpace::SRgb));

    QPainter painter(&canvas);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    for (const Layout::Part& part : layout.parts) {
        // Part rectangles are in desktop pixels, so pixelRect needs the snapshot in the same units
        // to find the matching image pixels.
        const ScreenSnapshot source = inDesktopPixels(snapshots[part.snapshot]);
        const Rect pixels = pixelRect(source, part.desktop);
        if (pixels.isEmpty() || source.image.isNull()) continue;
        painter.drawImage(part.target, source.image, QRectF(pixels.minX(), pixels.minY(), pixels.width(), pixels.height()));
    }
    painter.end();
    return {canvas, layout.scale};
}

// A uniform layout needs one drawing pass over the whole image. Otherwise the annotations are
// shifted and drawn once per part, and one failed part gives up the whole result.
std::optional<QImage> RegionCompositor::flatten(const QImage& image, const Layout& layout,
                                                const std::vector<Annotation>& annotations, double unit) {
    if (annotations.empty() || layout.uniform()) return AnnotationRenderer::flatten(image, annotations, unit);
    if (image.isNull() || !(unit > 0) || !std::isfinite(unit)) return std::nullopt;
    QImage out = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    if (out.isNull()) return std::nullopt;
    for (const Layout::Part& part : layout.parts) {
        // A target may have fractional edges; the aligned rectangle covers each pixel it touches,
        // so 10.4 to 20.6 becomes columns 10 to 20.
        const QRect area = part.target.toAlignedRect().intersected(out.rect());
        const double k = part.factor * unit;
        if (area.isEmpty() || !(k > 0) || !std::isfinite(k)) continue;
        // The drawing in the part's own image space: points from the area's corner at k pixels each.
        const Point shift{(part.target.x() - area.x()) / k - (part.desktop.minX() - layout.rect.minX()) / unit,
                          (part.target.y() - area.y()) / k - (layout.rect.maxY() - part.desktop.maxY()) / unit};
        std::vector<Annotation> shifted;
        shifted.reserve(annotations.size());
        for (const Annotation& a : annotations) shifted.push_back(a.translated(shift));
        const auto drawn = AnnotationRenderer::flatten(out.copy(area), shifted, k);
        if (!drawn) return std::nullopt;
        // The painter lives for one turn of the loop, so the next part's copy reads a finished
        // image.
        QPainter painter(&out);
        if (!painter.isActive()) return std::nullopt;
        // The drawn piece already contains the background, so it replaces the pixels; blending
        // would apply translucent ones twice.
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        // What spills past the display's part stays the neighbour's.
        painter.setClipRect(part.target);
        painter.drawImage(area.topLeft(), *drawn);
    }
    return out;
}

}  // namespace pelvane
