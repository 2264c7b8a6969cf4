/*
 * Draws annotations into a copy of an image and makes the pixellated copy that mosaics show.
 * flatten paints the capture onto a fresh canvas, scales the painter to image points and draws the
 * annotations in list order, so later ones lie over earlier ones. If there are mosaics, pixellate
 * runs once beforehand and each mosaic clips its result to its own frame. Both give an empty
 * optional on failure, and a failed pixellation fails the flattening too, so an image lacking its
 * mosaics is not returned.
 */
#include "Capture/Image/AnnotationRenderer.h"

#include "Capture/Image/TextLook.h"
#include "Platform/Log.h"

#include <QColorSpace>
#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>

namespace pelvane {

namespace {

const Log& rendererLog() {
    static const Log log = appLog("AnnotationRenderer");
    return log;
}

// The result may be null either way, so callers test it before use.
QImage allocateImage(const AnnotationRenderer::ImageAllocator& allocate, QSize size, QImage::Format format) {
    return allocate ? allocate(size, format) : QImage(size, format);
}

// The source's colour space, or sRGB when it has none.
QColorSpace colorSpaceOf(const QImage& image) {
    return image.colorSpace().isValid() ? image.colorSpace() : QColorSpace(QColorSpace::SRgb);
}

// Standardized first, so a frame with a negative width or height still covers the same area.
QRectF qt(const Rect& r) {
    const Rect s = r.standardized();
    return {s.origin.x, s.origin.y, s.size.width, s.size.height};
}

// For each pixel index along an axis of `length` pixels, the index of its block; blocks of `block`
// pixels start at the axis's centre and run out both ways.
std::vector<int> blockIndexes(int length, double block, int& count) {
    std::vector<int> indexes(static_cast<size_t>(length));
    const double centre = length / 2.0;
    // Pixels are placed by their centres, and the first pixel's block number is subtracted so that
    // indexes start at 0. For 10 pixels and blocks of 4 the centre is 5 and the first number is
    // floor(-4.5 / 4) = -2, which gives blocks of 1, 4, 4 and 1 pixels: the cut ones lie evenly at
    // both ends.
    const int first = static_cast<int>(std::floor((0.5 - centre) / block));
    for (int i = 0; i < length; ++i)
        indexes[static_cast<size_t>(i)] = static_cast<int>(std::floor((i + 0.5 - centre) / block)) - first;
    // Indexes never fall along the axis, so the last one gives the count. An empty axis has no
    // last element to read.
    count = length > 0 ? indexes.back() + 1 : 0;
    return indexes;
}

// The width is in the painter's units, so it grows with the scale set in flatten.
QPen strokePen(const QColor& color, double width, Qt::PenCapStyle cap) {
    QPen pen(TextLook::drawableColor(color), width);
    pen.setCapStyle(cap);
    pen.setJoinStyle(Qt::RoundJoin);
    return pen;
}

void drawSequence(QPainter& painter, const Annotation::Sequence& bubble) {
    painter.save();
    const QPointF centre(bubble.center.x, bubble.center.y);
    painter.setBrush(TextLook::drawableColor(bubble.color));
    painter.setPen(QPen(Qt::white, 1.5));
    painter.drawEllipse(centre, bubble.radius, bubble.radius);

    const double size = bubble.radius * 1.1;
    const QFont font = TextLook::boldSystemFont(size);
    const QFontMetricsF metrics(font);
    const QString number = QString::number(bubble.number);
    const double w = metrics.horizontalAdvance(number), h = metrics.height();
    // Centre the measured box on the circle: the baseline sits a descent above the box's bottom.
    painter.translate(centre);
    // The text is measured in the font's own units, so the scale comes after the move to the
    // centre and applies to the offsets below as well as to the glyphs.
    painter.scale(TextLook::fontScale(size), TextLook::fontScale(size));
    painter.setFont(font);
    painter.setPen(Qt::white);
    // With a height of 14 and a descent of 3 the baseline lies 4 below the centre, as y runs down
    // here.
    painter.drawText(QPointF(-w / 2, h / 2 - metrics.descent()), number);
    painter.restore();
}

}  // namespace

SystemError AnnotationRenderer::flattenFailure() {
    return SystemError(QStringLiteral("pelvane"), -5, QStringLiteral("The annotations could not be drawn into the image."));
}

std::optional<QImage> AnnotationRenderer::pixellate(const QImage& image, double blockSize, const ImageAllocator& allocate) {
    // Blocks are at least 2 pixels wide; smaller sizes, zero and negative ones are raised to that.
    const double block = std::max(blockSize, 2.0);
    const int W = image.width(), H = image.height();
    // Averaging premultiplied values weights each colour by its alpha, so transparent pixels don't
    // tint a block.
    const QImage source = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    // A null image skips the allocator and ends in the failure branch below.
    QImage out = image.isNull() ? QImage() : allocateImage(allocate, image.size(), QImage::Format_ARGB32_Premultiplied);
    if (out.isNull() || source.isNull()) {
        rendererLog().error("pixellate produced no output");
        rendererLog().info("pixellate built image=0 block=%f size=%dx%d", blockSize, W, H);
        return std::nullopt;
    }
    out.setColorSpace(colorSpaceOf(image));

    int columns = 0, rows = 0;
    const std::vector<int> columnBlock = blockIndexes(W, block, columns);
    const std::vector<int> rowBlock = blockIndexes(H, block, rows);
    // Sums of one band of block rows at a time: 4 channels and a pixel count per block column.
    std::vector<uint64_t> sums(static_cast<size_t>(columns) * 5);
    std::vector<QRgb> averages(static_cast<size_t>(columns));
    int bandStart = 0;
    // Each band is read in full before it is written: the first loop adds up its rows and finds
    // where it ends, the second turns sums into averages, the third fills the same rows of the
    // output. Working by bands keeps the sums as small as one row of blocks.
    while (bandStart < H) {
        int bandEnd = bandStart;
        for (; bandEnd < H && rowBlock[static_cast<size_t>(bandEnd)] == rowBlock[static_cast<size_t>(bandStart)]; ++bandEnd) {
            const QRgb* line = reinterpret_cast<const QRgb*>(source.constScanLine(bandEnd));
            for (int x = 0; x < W; ++x) {
                uint64_t* s = &sums[static_cast<size_t>(columnBlock[static_cast<size_t>(x)]) * 5];
                const QRgb p = line[x];
                s[0] += qAlpha(p);
                s[1] += qRed(p);
                s[2] += qGreen(p);
                s[3] += qBlue(p);
                s[4] += 1;
            }
        }
        for (int c = 0; c < columns; ++c) {
            const uint64_t* s = &sums[static_cast<size_t>(c) * 5];
            // Adding half the count rounds to nearest: a sum of 7 over 4 pixels gives (7 + 2) / 4
            // = 2. All channels round alike, so no colour ends up above its alpha, as the
            // premultiplied format requires.
            const uint64_t n = std::max<uint64_t>(s[4], 1), half = n / 2;
            auto average = [&](int i) { return static_cast<int>((s[i] + half) / n); };
            averages[static_cast<size_t>(c)] = qRgba(average(1), average(2), average(3), average(0));
        }
        for (int row = bandStart; row < bandEnd; ++row) {
            // Rows are written as W 32-bit pixels, so an allocator has to honour the size and
            // format it was asked for.
            QRgb* line = reinterpret_cast<QRgb*>(out.scanLine(row));
            for (int x = 0; x < W; ++x) line[x] = averages[static_cast<size_t>(columnBlock[static_cast<size_t>(x)])];
        }
        // Without this the next band would average in the pixels of this one.
        std::fill(sums.begin(), sums.end(), 0);
        bandStart = bandEnd;
    }
    rendererLog().info("pixellate built image=1 block=%f size=%dx%d", blockSize, W, H);
    return out;
}

std::optional<QImage> AnnotationRenderer::flatten(const QImage& image, const std::vector<Annotation>& annotations,
                                                  double scale, const ImageAllocator& allocate) {
    // With nothing to draw the image goes back as it is, in its own format, even when it is null.
    if (annotations.empty()) return image;
    // Written as a negation so that a NaN scale fails too.
    if (image.isNull() || !(scale > 0) || !std::isfinite(scale)) {
        rendererLog().error("flatten failed: no image to draw into");
        return std::nullopt;
    }
    QImage canvas = allocateImage(allocate, image.size(), QImage::Format_ARGB32_Premultiplied);
    if (canvas.isNull()) {
        rendererLog().error("flatten failed: no bitmap for %dx%d", image.width(), image.height());
        return std::nullopt;
    }
    canvas.setColorSpace(colorSpaceOf(image));
    canvas.fill(Qt::transparent);

    // One pixellation at the coarsest block size serves every mosaic of the list.
    std::optional<QImage> pixellated;
    // Below zero means the list has no mosaic. A block size of 0 still counts as one, and
    // pixellate raises it.
    double largestBlock = -1;
    for (const Annotation& a : annotations)
        if (const auto* m = a.as<Annotation::Mosaic>()) largestBlock = std::max(largestBlock, m->blockSize);
    if (largestBlock >= 0) {
        // Block sizes are in image points and pixellate wants pixels: mosaics of 8 and 12 at scale
        // 2 share blocks of 24 pixels.
        pixellated = pixellate(image, largestBlock * scale, allocate);
        if (!pixellated) {
            rendererLog().error("mosaic skipped — pixellate image missing; nothing is output");
            return std::nullopt;
        }
    }

    QPainter painter(&canvas);
    if (!painter.isActive()) {
        rendererLog().error("flatten failed: cannot paint on the bitmap");
        return std::nullopt;
    }
    // Pixel for pixel, whatever device pixel ratio the capture carries.
    painter.drawImage(QRectF(0, 0, image.width(), image.height()), image, QRectF(0, 0, image.width(), image.height()));
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    // The capture had to be drawn before this, pixel for pixel. From here on point (100, 50) at
    // scale 2 lands on pixel (200, 100).
    painter.scale(scale, scale);  // user space: image points, origin top-left, y down

    for (const Annotation& a : annotations) {
        switch (a.kind()) {
        case Annotation::Kind::pencil:
        case Annotation::Kind::line:
        case Annotation::Kind::arrow:
        case Annotation::Kind::rect:
        case Annotation::Kind::ellipse: {
            // The width sits in a different part depending on the shape: a stroke, a shaft or, for
            // what remains, an outline.
            const double width = a.stroke() ? a.stroke()->width : a.shaft() ? a.shaft()->width : a.outline()->width;
            painter.strokePath(a.path(), strokePen(a.strokeColor(), width, Qt::RoundCap));
            break;
        }
        case Annotation::Kind::highlight:
            painter.save();
            // Multiplying only darkens, so black text stays black under the marker while white
            // takes its colour. The restore brings back normal drawing for the annotations that
            // follow.
            painter.setCompositionMode(QPainter::CompositionMode_Multiply);
            painter.strokePath(a.path(), strokePen(a.strokeColor(), a.stroke()->width, Qt::FlatCap));
            painter.restore();
            break;
        case Annotation::Kind::mosaic: {
            const Rect frame = a.as<Annotation::Mosaic>()->frame;
            rendererLog().info("mosaic rect=(%g, %g, %g, %g)", frame.origin.x, frame.origin.y, frame.size.width,
                               frame.size.height);
            painter.save();
            QPainterPath clip;
            clip.addRect(qt(frame));
            // The whole copy is drawn and clipped, so its blocks stay in place wherever the frame
            // lies and overlapping mosaics agree. Dividing its size by the scale cancels the
            // painter's: 2000 pixels at scale 2 are drawn 1000 points wide.
            painter.setClipPath(clip);
            // The pixellated copy is taken from the capture, never from the drawing so far.
            painter.drawImage(QRectF(0, 0, image.width() / scale, image.height() / scale), *pixellated);
            painter.restore();
            break;
        }
        case Annotation::Kind::sequence: drawSequence(painter, *a.as<Annotation::Sequence>()); break;
        case Annotation::Kind::text: {
            const auto& t = *a.as<Annotation::Text>();
            // The annotation supplies only the origin, so the box is measured from the text and
            // its options.
            const Size box = TextLook::boxSize(t.string, t.options);
            TextLook::draw(painter, t.string, t.options, t.color, Rect(t.origin, box));
            break;
        }
        }
    }
    painter.end();
    // Set only after painting: a painter on an image with a ratio would apply it on top of the
    // scale above.
    canvas.setDevicePixelRatio(image.devicePixelRatio());
    return canvas;
}

}  // namespace pelvane
