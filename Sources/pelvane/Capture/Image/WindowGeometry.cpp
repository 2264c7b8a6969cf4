/*
 * Turns window rectangles given in root pixels into global points. Each query picks one screen for
 * the rectangle, then uses that screen's ratio and its two corners, native and Qt, to shift and
 * shrink it. ScreenSpace makes the last step from Qt's coordinates to global ones. The screen list
 * is a snapshot, so an object from current() does not follow later screen changes.
 */
#include "Capture/Image/WindowGeometry.h"

#include <QGuiApplication>
#include <QScreen>

namespace pelvane {

WindowGeometry::WindowGeometry(std::vector<NativeScreen> screens, ScreenSpace space)
    : screens_(std::move(screens)), space_(space) {}

WindowGeometry WindowGeometry::current() {
    std::vector<NativeScreen> screens;
    for (const QScreen* screen : QGuiApplication::screens()) {
        screens.push_back({ScreenSpace::pixelGeometry(screen), QRectF(screen->geometry()), screen->devicePixelRatio()});
    }
    return WindowGeometry(std::move(screens), ScreenSpace::current());
}

const NativeScreen* WindowGeometry::screenFor(const QRect& native) const {
    if (screens_.empty()) return nullptr;
    for (const NativeScreen& screen : screens_) {
        if (screen.native.contains(native.center())) return &screen;
    }
    const NativeScreen* best = &screens_.front();
    // A rectangle that touches no screen gives only empty overlaps of area 0, so the first screen
    // stays chosen.
    qint64 bestArea = 0;
    for (const NativeScreen& screen : screens_) {
        const QRect overlap = screen.native.intersected(native);
        const qint64 area = qint64(overlap.width()) * overlap.height();
        if (area > bestArea) {
            bestArea = area;
            best = &screen;
        }
    }
    return best;
}

double WindowGeometry::scale(const QRect& native) const {
    const NativeScreen* screen = screenFor(native);
    return screen && screen->scale > 0 ? screen->scale : 1;
}

Rect WindowGeometry::points(const QRect& native) const {
    const NativeScreen* screen = screenFor(native);
    const double s = scale(native);
    const QPointF origin = screen ? screen->qt.topLeft() : QPointF();
    const QPointF nativeOrigin = screen ? QPointF(screen->native.topLeft()) : QPointF();
    // On a 2x screen with both corners at (1920, 0), native (2120, 100) sized 800 × 600 becomes Qt
    // (2020, 50) sized 400 × 300.
    const QRectF qt(origin + (QPointF(native.topLeft()) - nativeOrigin) / s, QSizeF(native.size()) / s);
    return space_.fromQt(qt);
}

}  // namespace pelvane
