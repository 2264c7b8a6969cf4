#include "Capture/Image/WindowCapture.h"

#include "Capture/Image/WindowGeometry.h"
#include "Capture/Shared/Background.h"
#include "Models/AppError.h"
#include "Platform/Log.h"
#include "Platform/WindowGrabber.h"

#include <QColorSpace>
#include <QPainter>

#include <cmath>
#include <vector>

namespace pelvane::WindowCapture {

namespace {

constexpr double maximumPadding = 128;

// Pixel sizes derived from points round half away from zero.
int pixels(double points) { return int(std::lround(points)); }

// One box blur of radius r along the rows, then one along the columns, of a float plane; what lies
// outside counts as 0. Both passes walk the plane row by row; `scratch` is a plane of the same size.
void boxBlur(std::vector<float>& plane, std::vector<float>& scratch, int width, int height, int radius) {
    if (radius <= 0) return;
    const float scale = 1.0f / float(2 * radius + 1);
    for (int y = 0; y < height; ++y) {
        const float* in = plane.data() + size_t(y) * size_t(width);
        float* out = scratch.data() + size_t(y) * size_t(width);
        float sum = 0;
        for (int x = 0; x < std::min(radius, width); ++x) sum += in[x];
        for (int x = 0; x < width; ++x) {
            if (x + radius < width) sum += in[x + radius];
            if (x - radius - 1 >= 0) sum -= in[x - radius - 1];
            out[x] = sum * scale;
        }
    }
    std::vector<float> sums(size_t(width), 0.0f);
    for (int y = 0; y < std::min(radius, height); ++y) {
        const float* row = scratch.data() + size_t(y) * size_t(width);
        for (int x = 0; x < width; ++x) sums[size_t(x)] += row[x];
    }
    for (int y = 0; y < height; ++y) {
        if (y + radius < height) {
            const float* add = scratch.data() + size_t(y + radius) * size_t(width);
            for (int x = 0; x < width; ++x) sums[size_t(x)] += add[x];
        }
        if (y - radius - 1 >= 0) {
            const float* drop = scratch.data() + size_t(y - radius - 1) * size_t(width);
            for (int x = 0; x < width; ++x) sums[size_t(x)] -= drop[x];
        }
        float* out = plane.data() + size_t(y) * size_t(width);
        for (int x = 0; x < width; ++x) out[x] = sums[size_t(x)] * scale;
    }
}

// Three box blurs approximate a Gaussian of the given deviation.
void gaussianBlur(std::vector<float>& plane, int width, int height, double sigma) {
    const int radius = int(std::lround((std::sqrt(4 * sigma * sigma + 1) - 1) / 2));
    std::vector<float> scratch(plane.size());
    for (int pass = 0; pass < 3; ++pass) boxBlur(plane, scratch, width, height, radius);
}

// Darkens the canvas with a blurred copy of the window's alpha, `drop` pixels lower: black shadow of
// `opacity`, drawn under everything that follows.
void drawShadow(QImage& canvas, const std::vector<float>& mask, int drop, double blur, double opacity) {
    const int width = canvas.width(), height = canvas.height();
    std::vector<float> plane = mask;
    gaussianBlur(plane, width, height, blur / 2);
    for (int y = 0; y < height; ++y) {
        const int source = y - drop;
        if (source < 0 || source >= height) continue;
        const float* in = plane.data() + size_t(source) * size_t(width);
        auto* out = reinterpret_cast<QRgb*>(canvas.scanLine(y));
        for (int x = 0; x < width; ++x) {
            // Coverage in 1/256 steps: black at that alpha over the pixel (premultiplied).
            const int a = int(std::clamp(in[x], 0.0f, 1.0f) * float(opacity) * 256.0f + 0.5f);
            if (a <= 0) continue;
            const uint32_t p = out[x], keep = uint32_t(256 - a);
            const uint32_t redBlue = ((p & 0x00ff00ffu) * keep >> 8) & 0x00ff00ffu;
            const uint32_t green = ((p & 0x0000ff00u) * keep >> 8) & 0x0000ff00u;
            const uint32_t alpha = std::min<uint32_t>(255, ((p >> 24) * keep + 255u * uint32_t(a)) >> 8);
            out[x] = (alpha << 24) | redBlue | green;
        }
    }
}

void drawWindow(QImage& canvas, const QImage& window, int p) {
    QPainter painter(&canvas);
    painter.drawImage(QPoint(p, p), window);
}

}  // namespace

double usablePadding(double padding) {
    if (!(padding > 0)) return 0;  // negative and NaN
    return std::min(padding, maximumPadding);
}

QImage compose(const QImage& window, double scale, const Options& options) {
    const double s = std::isfinite(scale) && scale > 0 ? scale : 1;
    const int p = pixels(usablePadding(options.padding) * s);
    if (p == 0 && !options.background && !options.shadow) return window;
    const int width = window.width() + 2 * p, height = window.height() + 2 * p;
    QImage canvas(width, height, QImage::Format_ARGB32_Premultiplied);
    if (canvas.isNull()) return QImage();
    canvas.setColorSpace(QColorSpace::SRgb);
    canvas.fill(options.background ? *options.background : QColor(Qt::transparent));
    if (options.shadow) {
        const QImage alpha = window.convertToFormat(QImage::Format_ARGB32_Premultiplied);
        std::vector<float> mask(size_t(width) * size_t(height), 0.0f);
        for (int y = 0; y < alpha.height(); ++y) {
            const auto* in = reinterpret_cast<const QRgb*>(alpha.constScanLine(y));
            float* out = mask.data() + size_t(y + p) * size_t(width) + size_t(p);
            for (int x = 0; x < alpha.width(); ++x) out[x] = float(qAlpha(in[x])) / 255.0f;
        }
        // Each shadowed draw lays its shadow and then the window itself, so a see-through window is
        // drawn three times in all: over the wide shadow, over the tight one, and once more plain.
        drawShadow(canvas, mask, pixels(22 * s), 56 * s, 0.42);
        drawWindow(canvas, window, p);
        drawShadow(canvas, mask, pixels(s), 3 * s, 0.28);
        drawWindow(canvas, window, p);
    }
    drawWindow(canvas, window, p);
    return canvas;
}

QFuture<Result> capture(uint32_t windowID, const Options& options) {
    // Screens are read here, on the caller's (main) thread; the grab runs on the pool.
    const WindowGeometry geometry = WindowGeometry::current();
    return runInBackground([windowID, options, geometry]() -> Result {
        const Log log = appLog("WindowCapture");
        WindowGrabber grabber;
        QRect frame;
        WindowGrabber::Failure failure = WindowGrabber::Failure::none;
        QString why;
        const QImage image = grabber.grab(windowID, &frame, &failure, &why);
        if (image.isNull()) {
            log.error("window %u grab failed: %s", windowID, qPrintable(why));
            if (failure == WindowGrabber::Failure::closed) {
                throw AppError::captureFailed(SystemError(QStringLiteral("pelvane"), -110,
                                                          QStringLiteral("That window closed before it could be captured.")));
            }
            throw AppError::captureFailed(
                SystemError(QStringLiteral("X11"), 1, QStringLiteral("The X server returned no image of the window.")));
        }
        const double s = geometry.scale(frame);
        log.info("window %u %ldx%ld @%f rect=%s", windowID, long(image.width()), long(image.height()), s,
                 qPrintable(QStringLiteral("{{%1, %2}, {%3, %4}}").arg(frame.x()).arg(frame.y()).arg(frame.width()).arg(frame.height())));
        QImage output = compose(image, s, options);
        if (output.isNull()) throw AppError::croppingFailed();
        return Result{std::move(output), s};
    });
}

}  // namespace pelvane::WindowCapture
