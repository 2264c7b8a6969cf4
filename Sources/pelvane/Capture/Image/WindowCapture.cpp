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

// One box blur of radius r along rows (step 1) or columns (step = width) of a float plane; what lies
// outside counts as 0.
void boxBlur(std::vector<float>& plane, int width, int height, int radius, bool rows) {
    if (radius <= 0) return;
    const int lines = rows ? height : width;
    const int length = rows ? width : height;
    const size_t step = rows ? 1 : size_t(width);
    std::vector<double> prefix(size_t(length) + 1);
    const double scale = 1.0 / (2 * radius + 1);
    for (int line = 0; line < lines; ++line) {
        float* start = plane.data() + (rows ? size_t(line) * size_t(width) : size_t(line));
        prefix[0] = 0;
        for (int i = 0; i < length; ++i) prefix[size_t(i) + 1] = prefix[size_t(i)] + start[size_t(i) * step];
        for (int i = 0; i < length; ++i) {
            const int lo = std::max(0, i - radius), hi = std::min(length, i + radius + 1);
            start[size_t(i) * step] = float((prefix[size_t(hi)] - prefix[size_t(lo)]) * scale);
        }
    }
}

// Three box blurs approximate a Gaussian of the given deviation.
void gaussianBlur(std::vector<float>& plane, int width, int height, double sigma) {
    const int radius = int(std::lround((std::sqrt(4 * sigma * sigma + 1) - 1) / 2));
    for (int pass = 0; pass < 3; ++pass) {
        boxBlur(plane, width, height, radius, true);
        boxBlur(plane, width, height, radius, false);
    }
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
            const double a = std::clamp(double(in[x]), 0.0, 1.0) * opacity;
            if (a <= 0) continue;
            const QRgb p = out[x];
            const double keep = 1 - a;
            out[x] = qRgba(int(std::lround(qRed(p) * keep)), int(std::lround(qGreen(p) * keep)),
                           int(std::lround(qBlue(p) * keep)), int(std::lround(qAlpha(p) * keep + 255 * a)));
        }
    }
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
        drawShadow(canvas, mask, pixels(22 * s), 56 * s, 0.42);
        drawShadow(canvas, mask, pixels(s), 3 * s, 0.28);
    }
    QPainter painter(&canvas);
    painter.drawImage(QPoint(p, p), window);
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
