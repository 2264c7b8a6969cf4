#include "Capture/Shared/RegionCompositor.h"

#include "Models/AppError.h"

#include <QColorSpace>
#include <QPainter>

#include <cmath>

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
    if (overlap.isNull() || overlap.width() <= 0 || overlap.height() <= 0) return std::nullopt;
    return overlap;
}

// Caps the stitched bitmap so a corrupt rectangle can't ask for an unbounded allocation.
constexpr double maxPixels = 1 << 29;

}  // namespace

double RegionCompositor::outputScale(const Rect& rect, const std::vector<ScreenSnapshot>& snapshots) {
    std::optional<double> largest;
    for (const ScreenSnapshot& snapshot : snapshots)
        if (piece(rect, snapshot)) largest = std::max(largest.value_or(snapshot.scale), snapshot.scale);
    if (largest) return *largest;
    for (const ScreenSnapshot& snapshot : snapshots) largest = std::max(largest.value_or(snapshot.scale), snapshot.scale);
    return largest.value_or(1.0);
}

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
    if (bytesPerPixel < 1) return parent.copy(x, y, w, h);
    // A view into the snapshot's pixels: the heap copy of the parent keeps its buffer alive.
    auto* owner = new QImage(parent);
    const uchar* start = owner->constBits() + static_cast<qsizetype>(y) * owner->bytesPerLine() +
                         static_cast<qsizetype>(x) * bytesPerPixel;
    QImage view(start, w, h, owner->bytesPerLine(), owner->format(),
                [](void* image) { delete static_cast<QImage*>(image); }, owner);
    view.setColorSpace(parent.colorSpace());
    return view;
}

RegionCompositor::Composed RegionCompositor::compose(const Rect& rect, const std::vector<ScreenSnapshot>& snapshots) {
    const double s = outputScale(rect, snapshots);
    std::vector<std::pair<const ScreenSnapshot*, Rect>> pieces;
    for (const ScreenSnapshot& snapshot : snapshots)
        if (const auto overlap = piece(rect, snapshot)) pieces.emplace_back(&snapshot, *overlap);
    if (pieces.empty()) throw AppError::croppingFailed();

    if (pieces.size() == 1 && pieces[0].first->scale == s && pieces[0].second == rect.standardized()) {
        const auto image = crop(*pieces[0].first, pieces[0].second);
        if (!image) throw AppError::croppingFailed();
        return {*image, s};
    }

    const Rect r = rect.standardized();
    const double width = std::round(s * r.width()), height = std::round(s * r.height());
    if (!(width >= 1) || !(height >= 1) || width * height > maxPixels) throw AppError::croppingFailed();
    QImage canvas(static_cast<int>(width), static_cast<int>(height), QImage::Format_RGBA8888_Premultiplied);
    if (canvas.isNull()) throw AppError::croppingFailed();
    canvas.fill(Qt::transparent);
    const QColorSpace firstSpace = pieces[0].first->image.colorSpace();
    canvas.setColorSpace(firstSpace.isValid() ? firstSpace : QColorSpace(QColorSpace::SRgb));

    QPainter painter(&canvas);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    for (const auto& [snapshot, part] : pieces) {
        const Rect source = pixelRect(*snapshot, part);
        if (source.isEmpty() || snapshot->image.isNull()) continue;
        // Image space of the canvas counts rows from the top: flip against the rectangle's top edge.
        const QRectF target(s * (part.minX() - r.minX()), s * (r.maxY() - part.maxY()), s * part.width(),
                            s * part.height());
        painter.drawImage(target, snapshot->image,
                          QRectF(source.minX(), source.minY(), source.width(), source.height()));
    }
    painter.end();
    return {canvas, s};
}

RegionCompositor::Composed RegionCompositor::composeDesktop(const Rect& rect, const std::vector<ScreenSnapshot>& snapshots) {
    const Rect r = rect.standardized();
    bool wholeDesktop = snapshots.size() > 1;
    Rect points = Rect::null();
    for (const ScreenSnapshot& snapshot : snapshots) {
        wholeDesktop = wholeDesktop && r.intersection(snapshot.desktop) == snapshot.desktop.standardized();
        points = points.united(snapshot.frame);
    }
    if (wholeDesktop) return compose(points, snapshots);

    // In desktop pixels every display is at one pixel per unit; the scale tag is the displays' own.
    std::vector<ScreenSnapshot> pixels;
    pixels.reserve(snapshots.size());
    double tag = 0;
    for (const ScreenSnapshot& snapshot : snapshots) {
        ScreenSnapshot p = snapshot;
        p.frame = snapshot.desktop;
        p.scale = 1;
        if (piece(r, p)) tag = std::max(tag, snapshot.scale);
        pixels.push_back(std::move(p));
    }
    Composed composed = compose(r, pixels);
    composed.scale = tag > 0 ? tag : 1;
    return composed;
}

}  // namespace pelvane
