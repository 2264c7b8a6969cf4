#include "Annotation/AnnotationRenderer.h"

#include "Annotation/TextLook.h"
#include "Annotation/ImageBuffer.h"
#include "Platform/Parallel.h"
#include "Platform/Log.h"

#include <QColorSpace>
#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <atomic>
#include <barrier>
#include <cmath>
#include <cstring>
#include <thread>

namespace pelvane {

namespace {

const Log& rendererLog() {
    static const Log log = appLog("AnnotationRenderer");
    return log;
}

QImage allocateImage(const AnnotationRenderer::ImageAllocator& allocate, QSize size, QImage::Format format) {
    return allocate ? allocate(size, format) : largeImage(size, format);
}

// The source's colour space, or sRGB when it has none.
QColorSpace colorSpaceOf(const QImage& image) {
    return image.colorSpace().isValid() ? image.colorSpace() : QColorSpace(QColorSpace::SRgb);
}

QRectF qt(const Rect& r) {
    const Rect s = r.standardized();
    return {s.origin.x, s.origin.y, s.size.width, s.size.height};
}

// For each pixel index along an axis of `length` pixels, the index of its block; blocks of `block`
// pixels start at the axis's centre and run out both ways.
std::vector<int> blockIndexes(int length, double block, int& count) {
    std::vector<int> indexes(static_cast<size_t>(length));
    const double centre = length / 2.0;
    const int first = static_cast<int>(std::floor((0.5 - centre) / block));
    for (int i = 0; i < length; ++i)
        indexes[static_cast<size_t>(i)] = static_cast<int>(std::floor((i + 0.5 - centre) / block)) - first;
    count = length > 0 ? indexes.back() + 1 : 0;
    return indexes;
}

QPen strokePen(const QColor& color, double width, Qt::PenCapStyle cap) {
    QPen pen(TextLook::drawableColor(color), width);
    pen.setCapStyle(cap);
    pen.setJoinStyle(Qt::RoundJoin);
    return pen;
}

// A bubble's number: its font, at the whole pixel size scaled by `scale`, and its measured box.
struct BubbleNumber {
    QFont font;
    double scale;
    QString text;
    double width, height, descent;  // before `scale`
};

BubbleNumber bubbleNumber(const Annotation::Sequence& bubble) {
    const double size = bubble.radius * 1.1;
    BubbleNumber number{TextLook::boldSystemFont(size), TextLook::fontScale(size), QString::number(bubble.number), 0, 0, 0};
    const QFontMetricsF metrics(number.font);
    number.width = metrics.horizontalAdvance(number.text);
    number.height = metrics.height();
    number.descent = metrics.descent();
    return number;
}

void drawSequence(QPainter& painter, const Annotation::Sequence& bubble) {
    painter.save();
    const QPointF centre(bubble.center.x, bubble.center.y);
    painter.setBrush(TextLook::drawableColor(bubble.color));
    painter.setPen(QPen(Qt::white, 1.5));
    painter.drawEllipse(centre, bubble.radius, bubble.radius);

    const BubbleNumber number = bubbleNumber(bubble);
    // Centre the measured box on the circle: the baseline sits a descent above the box's bottom.
    painter.translate(centre);
    painter.scale(number.scale, number.scale);
    painter.setFont(number.font);
    painter.setPen(Qt::white);
    painter.drawText(QPointF(-number.width / 2, number.height / 2 - number.descent), number.text);
    painter.restore();
}

}  // namespace

SystemError AnnotationRenderer::flattenFailure() {
    return SystemError(QStringLiteral("pelvane"), -5, QStringLiteral("The annotations could not be drawn into the image."));
}

namespace {

// Averages the blocks of `block` pixels of an image of `size` (the grid aligned on its centre) over
// `area`, whose edges lie on block edges or the image's, into `out` (the area's size, premultiplied).
// `source` holds the image's pixels from `origin` on.
void pixellateArea(const QImage& source, QPoint origin, QSize size, double block, const QRect& area, QImage& out) {
    int columns = 0, rows = 0;
    const std::vector<int> columnBlock = blockIndexes(size.width(), block, columns);
    const std::vector<int> rowBlock = blockIndexes(size.height(), block, rows);
    const int x0 = area.left(), x1 = area.left() + area.width(), y1 = area.top() + area.height();
    // Where each block column starts inside the area, and where the last one ends.
    std::vector<int> starts{x0};
    for (int x = x0 + 1; x < x1; ++x)
        if (columnBlock[size_t(x)] != columnBlock[size_t(x - 1)]) starts.push_back(x);
    const size_t used = starts.size();
    starts.push_back(x1);
    const QRgb fill = source.format() == QImage::Format_RGB32 ? 0xff000000u : 0u;
    // Sums of one band of block rows at a time: 4 channels per block column.
    std::vector<uint64_t> sums(used * 4);
    const size_t rowBytes = size_t(area.width()) * sizeof(QRgb);
    int bandStart = area.top();
    while (bandStart < y1) {
        int bandEnd = bandStart;
        for (; bandEnd < y1 && rowBlock[size_t(bandEnd)] == rowBlock[size_t(bandStart)]; ++bandEnd) {
            const QRgb* line = reinterpret_cast<const QRgb*>(source.constScanLine(bandEnd - origin.y())) - origin.x();
            for (size_t c = 0; c < used; ++c) {
                uint32_t a = 0, r = 0, g = 0, b = 0;
                for (int x = starts[c]; x < starts[c + 1]; ++x) {
                    const QRgb p = line[x] | fill;
                    a += p >> 24;
                    r += (p >> 16) & 0xff;
                    g += (p >> 8) & 0xff;
                    b += p & 0xff;
                }
                uint64_t* s = &sums[c * 4];
                s[0] += a, s[1] += r, s[2] += g, s[3] += b;
            }
        }
        // The band's first row gets the averages; the others are copies of it.
        QRgb* first = reinterpret_cast<QRgb*>(out.scanLine(bandStart - area.top()));
        for (size_t c = 0; c < used; ++c) {
            const uint64_t* s = &sums[c * 4];
            const uint64_t n = std::max<uint64_t>(uint64_t(starts[c + 1] - starts[c]) * uint64_t(bandEnd - bandStart), 1);
            const uint64_t half = n / 2;
            auto average = [&](int i) { return static_cast<int>((s[i] + half) / n); };
            std::fill(first + (starts[c] - x0), first + (starts[c + 1] - x0), qRgba(average(1), average(2), average(3), average(0)));
        }
        for (int row = bandStart + 1; row < bandEnd; ++row) std::memcpy(out.scanLine(row - area.top()), first, rowBytes);
        std::fill(sums.begin(), sums.end(), 0);
        bandStart = bandEnd;
    }
}

// The image itself when its pixels read as premultiplied ARGB, else a converted copy of `area` only;
// `origin` is where the result starts in the image.
QImage readable(const QImage& image, const QRect& area, QPoint& origin) {
    origin = QPoint(0, 0);
    if (image.format() == QImage::Format_ARGB32_Premultiplied || image.format() == QImage::Format_RGB32) return image;
    origin = area.topLeft();
    return image.copy(area).convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

// The smallest rectangle of whole blocks that covers `wanted` (pixels), inside the image.
QRect blockArea(QSize size, double block, const QRectF& wanted) {
    int count = 0;
    const QRect inside = wanted.toAlignedRect().adjusted(-1, -1, 1, 1).intersected(QRect(QPoint(0, 0), size));
    if (inside.isEmpty()) return {};
    const std::vector<int> columns = blockIndexes(size.width(), block, count);
    const std::vector<int> rows = blockIndexes(size.height(), block, count);
    int left = inside.left(), right = inside.right(), top = inside.top(), bottom = inside.bottom();
    while (left > 0 && columns[size_t(left - 1)] == columns[size_t(inside.left())]) --left;
    while (right + 1 < size.width() && columns[size_t(right + 1)] == columns[size_t(inside.right())]) ++right;
    while (top > 0 && rows[size_t(top - 1)] == rows[size_t(inside.top())]) --top;
    while (bottom + 1 < size.height() && rows[size_t(bottom + 1)] == rows[size_t(inside.bottom())]) ++bottom;
    return QRect(QPoint(left, top), QPoint(right, bottom));
}

}  // namespace

std::optional<QImage> AnnotationRenderer::pixellate(const QImage& image, double blockSize, const ImageAllocator& allocate) {
    const double block = std::max(blockSize, 2.0);
    const int W = image.width(), H = image.height();
    const QRect area(0, 0, W, H);
    QPoint origin;
    const QImage source = readable(image, area, origin);
    QImage out = image.isNull() ? QImage() : allocateImage(allocate, image.size(), QImage::Format_ARGB32_Premultiplied);
    if (out.isNull() || source.isNull()) {
        rendererLog().error("pixellate produced no output");
        rendererLog().info("pixellate built image=0 block=%f size=%dx%d", blockSize, W, H);
        return std::nullopt;
    }
    out.setColorSpace(colorSpaceOf(image));
    pixellateArea(source, origin, image.size(), block, area, out);
    rendererLog().info("pixellate built image=1 block=%f size=%dx%d", blockSize, W, H);
    return out;
}

std::optional<QImage> AnnotationRenderer::flatten(const QImage& image, const std::vector<Annotation>& annotations,
                                                  double scale, const ImageAllocator& allocate) {
    if (annotations.empty()) return image;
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

    // One block size, the coarsest of the list, serves every mosaic; each mosaic pixellates only the
    // blocks under its own frame, from the capture.
    double largestBlock = -1;
    for (const Annotation& a : annotations)
        if (const auto* m = a.as<Annotation::Mosaic>()) largestBlock = std::max(largestBlock, m->blockSize);
    const double block = std::max(largestBlock * scale, 2.0);
    // Every mosaic is made ready before anything is drawn: a redaction that fails leaves no image at all.
    // The blocks of each are worked out when its turn comes, into one buffer that all of them share.
    struct Mosaic {
        QRect area;
        QPoint origin;
        QImage source;
    };
    std::vector<Mosaic> mosaics;
    QSize largestArea(0, 0);
    for (const Annotation& a : annotations) {
        const auto* m = a.as<Annotation::Mosaic>();
        if (!m) continue;
        Mosaic mosaic;
        mosaic.area = blockArea(image.size(), block, QRectF(qt(m->frame).topLeft() * scale, qt(m->frame).size() * scale));
        if (!mosaic.area.isEmpty()) {
            mosaic.source = readable(image, mosaic.area, mosaic.origin);
            largestArea = largestArea.expandedTo(mosaic.area.size());
        }
        mosaics.push_back(std::move(mosaic));
    }
    const bool sourcesReady = std::all_of(mosaics.begin(), mosaics.end(),
                                          [](const Mosaic& m) { return m.area.isEmpty() || !m.source.isNull(); });
    // The annotations are drawn on a few threads, each working out its mosaics' blocks in a buffer of its own.
    const int threads = annotations.size() < 2 ? 1 : parallelParts(canvas.height(), 256);
    std::vector<QImage> blocks(static_cast<size_t>(threads));
    bool blocksReady = true;
    if (!largestArea.isEmpty() && sourcesReady)
        for (QImage& buffer : blocks)
            blocksReady = blocksReady &&
                          !(buffer = allocateImage(allocate, largestArea, QImage::Format_ARGB32_Premultiplied)).isNull();
    if (!sourcesReady || !blocksReady) {
        rendererLog().error("pixellate produced no output");
        rendererLog().info("pixellate built image=0 block=%f size=%dx%d", largestBlock * scale, image.width(),
                           image.height());
        rendererLog().error("mosaic skipped — pixellate image missing; nothing is output");
        return std::nullopt;
    }
    if (!mosaics.empty())
        rendererLog().info("pixellate built image=1 block=%f size=%dx%d", largestBlock * scale, image.width(),
                           image.height());

    // The capture's pixels, on a few threads; the painters then draw only what each annotation touches.
    uchar* const bits = canvas.bits();
    const bool plainCopy = image.format() == QImage::Format_ARGB32_Premultiplied || image.format() == QImage::Format_RGB32;
    inParallel(image.height(), 256, [&](int from, int to) {
        if (plainCopy) {
            // Premultiplied ARGB as it is; RGB32 with its unused byte made opaque, as drawing it would.
            const QRgb fill = image.format() == QImage::Format_RGB32 ? 0xff000000u : 0u;
            const size_t rowBytes = size_t(image.width()) * sizeof(QRgb);
            for (int y = from; y < to; ++y) {
                auto* out = reinterpret_cast<QRgb*>(bits + qsizetype(y) * canvas.bytesPerLine());
                std::memcpy(out, image.constScanLine(y), rowBytes);
                if (fill)
                    for (int x = 0; x < image.width(); ++x) out[x] |= fill;
            }
            return;
        }
        // A view of the canvas's rows: painting into it writes the canvas itself.
        QImage rows(bits + qsizetype(from) * canvas.bytesPerLine(), canvas.width(), to - from, canvas.bytesPerLine(),
                    canvas.format());
        QPainter copy(&rows);
        copy.setCompositionMode(QPainter::CompositionMode_Source);
        copy.drawImage(QRectF(0, 0, image.width(), to - from), image, QRectF(0, from, image.width(), to - from));
    });

    // Where each annotation may put paint, in canvas pixels; generous, since only overlaps are read from it.
    std::vector<QRectF> reach;
    reach.reserve(annotations.size());
    std::vector<int> mosaicOf(annotations.size(), -1);
    for (size_t i = 0, mosaic = 0; i < annotations.size(); ++i) {
        const Annotation& a = annotations[i];
        QRectF area;
        switch (a.kind()) {
        case Annotation::Kind::text: {
            const auto& t = *a.as<Annotation::Text>();
            const Size box = TextLook::boxSize(t.string, t.options, t.wrapWidth);
            area = QRectF(t.origin.x, t.origin.y, box.width, box.height)
                       .adjusted(-t.options.size, -t.options.size, t.options.size, t.options.size);
            break;
        }
        case Annotation::Kind::sequence: {
            // The disc, and the number, which outgrows it from four digits on.
            const auto& q = *a.as<Annotation::Sequence>();
            const BubbleNumber number = bubbleNumber(q);
            const QSizeF box(number.width * number.scale, number.height * number.scale);
            area = QRectF(q.center.x - q.radius, q.center.y - q.radius, 2 * q.radius, 2 * q.radius)
                       .united(QRectF(QPointF(q.center.x - box.width() / 2, q.center.y - box.height() / 2), box))
                       .adjusted(-2, -2, 2, 2);
            break;
        }
        case Annotation::Kind::mosaic:
            mosaicOf[i] = int(mosaic++);
            area = qt(a.as<Annotation::Mosaic>()->frame);
            break;
        default: {
            const double width = a.kind() == Annotation::Kind::highlight ? a.stroke()->width : a.lineWidth();
            area = a.path().boundingRect().adjusted(-width, -width, width, width);
            break;
        }
        }
        reach.push_back(QRectF(area.topLeft() * scale, area.size() * scale).adjusted(-3, -3, 3, 3));
    }
    // Each annotation goes one round after the last earlier one it may overlap. Annotations of one round
    // touch no pixel in common, so a round is drawn on all threads at once, and every pixel sees its
    // annotations in the list's order: the same pixels as one painter drawing the list.
    std::vector<std::vector<size_t>> rounds;
    std::vector<size_t> roundOf(annotations.size(), 0);
    for (size_t i = 0; i < annotations.size(); ++i) {
        size_t round = 0;
        for (size_t j = 0; j < i; ++j)
            if (roundOf[j] + 1 > round && reach[j].intersects(reach[i])) round = roundOf[j] + 1;
        roundOf[i] = round;
        if (rounds.size() <= round) rounds.resize(round + 1);
        rounds[round].push_back(i);
    }

    const auto draw = [&](QPainter& painter, size_t i, QImage& buffer) {
        const Annotation& a = annotations[i];
        switch (a.kind()) {
        case Annotation::Kind::pencil:
        case Annotation::Kind::line:
        case Annotation::Kind::arrow:
        case Annotation::Kind::rect:
        case Annotation::Kind::ellipse: {
            painter.strokePath(a.path(), strokePen(a.strokeColor(), a.lineWidth(), Qt::RoundCap));
            break;
        }
        case Annotation::Kind::highlight:
            painter.save();
            painter.setCompositionMode(QPainter::CompositionMode_Multiply);
            painter.strokePath(a.path(), strokePen(a.strokeColor(), a.stroke()->width, Qt::FlatCap));
            painter.restore();
            break;
        case Annotation::Kind::mosaic: {
            const Rect frame = a.as<Annotation::Mosaic>()->frame;
            const Mosaic& m = mosaics[size_t(mosaicOf[i])];
            rendererLog().info("mosaic rect=(%g, %g, %g, %g)", frame.origin.x, frame.origin.y, frame.size.width,
                               frame.size.height);
            if (m.area.isEmpty()) break;
            // The thread's buffer seen as one image of the area's size, rows packed.
            QImage pixels(buffer.bits(), m.area.width(), m.area.height(), qsizetype(m.area.width()) * 4,
                          QImage::Format_ARGB32_Premultiplied);
            pixellateArea(m.source, m.origin, image.size(), block, m.area, pixels);
            painter.save();
            QPainterPath clip;
            clip.addRect(qt(frame));
            painter.setClipPath(clip);
            // The clip stays in pixels; the blocks go back pixel for pixel where they were taken.
            painter.setTransform(QTransform());
            painter.drawImage(m.area.topLeft(), pixels);
            painter.restore();
            break;
        }
        case Annotation::Kind::sequence: drawSequence(painter, *a.as<Annotation::Sequence>()); break;
        case Annotation::Kind::text: {
            const auto& t = *a.as<Annotation::Text>();
            const Size box = TextLook::boxSize(t.string, t.options, t.wrapWidth);
            TextLook::draw(painter, t.string, t.options, t.color, Rect(t.origin, box), t.wrapWidth);
            break;
        }
        }
    };

    std::barrier roundDone(threads);
    std::vector<std::atomic<size_t>> taken(rounds.size());
    for (auto& next : taken) next = 0;
    std::atomic<bool> painted{true};
    const auto work = [&](int thread) {
        // A painter of its own over the whole canvas: the same device, transform and (no) clip for every thread.
        QImage view(bits, canvas.width(), canvas.height(), canvas.bytesPerLine(), canvas.format());
        QPainter painter(&view);
        if (!painter.isActive()) painted = false;
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::TextAntialiasing);
        painter.scale(scale, scale);  // user space: image points, origin top-left, y down
        for (size_t round = 0; round < rounds.size(); ++round) {
            for (size_t k; (k = taken[round]++) < rounds[round].size();)
                if (painter.isActive()) draw(painter, rounds[round][k], blocks[size_t(thread)]);
            roundDone.arrive_and_wait();
        }
    };
    std::vector<std::thread> helpers;
    for (int thread = 1; thread < threads; ++thread) helpers.emplace_back(work, thread);
    work(0);
    for (std::thread& helper : helpers) helper.join();
    if (!painted) {
        rendererLog().error("flatten failed: cannot paint on the bitmap");
        return std::nullopt;
    }
    canvas.setDevicePixelRatio(image.devicePixelRatio());
    return canvas;
}

}  // namespace pelvane
