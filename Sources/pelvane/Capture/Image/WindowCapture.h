#pragma once

#include <QColor>
#include <QFuture>
#include <QImage>
#include <cstdint>
#include <optional>

namespace pelvane {

// The picture of one window on its own, at its full pixel size, optionally set on a background with
// padding and a drop shadow.
namespace WindowCapture {

struct Options {
    std::optional<QColor> background;  // absent: transparent
    double padding = 48;               // points on every side
    bool shadow = true;
    bool operator==(const Options&) const = default;
};

struct Result {
    QImage image;
    // Pixels per point: the device pixel ratio Qt gives the screen that holds the window's centre. The
    // image keeps the window's native X pixels (see WindowGeometry).
    double scale = 1;
};

// Called on the main thread (it reads the screens there); the grab and the composing run on the thread
// pool. The image is the window as the user sees it, title bar and borders included (see WindowGrabber).
// Failures reach the future as AppError: captureFailed (the window closed, or the server gave no image)
// or croppingFailed (the output could not be made).
QFuture<Result> capture(uint32_t windowID, const Options& options);

// The padding actually used, in points: the stored value is not validated, so anything negative or NaN
// counts as 0 and anything above the settings page's maximum (128) as 128.
double usablePadding(double padding);

// Sets a window image (scale pixels per point) on its background with padding and shadows. Returns
// `window` itself when there is nothing to add; a null image when the output bitmap can't be made.
QImage compose(const QImage& window, double scale, const Options& options);

}  // namespace WindowCapture

}  // namespace pelvane
