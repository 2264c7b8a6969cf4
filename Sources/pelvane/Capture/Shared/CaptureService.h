#pragma once

#include "Capture/Shared/ScreenSnapshot.h"
#include "Platform/Log.h"

#include <QFuture>
#include <QImage>
#include <cstdint>
#include <memory>

class QScreen;

namespace pelvane {

// What the capture flows need of the display grabber. Futures fail with AppError.
class CaptureServicing {
public:
    virtual ~CaptureServicing() = default;
    // The whole display as it is on screen, desktop icons included.
    virtual QFuture<QImage> captureDisplay(uint32_t displayID) = 0;
    // The display without desktop icons, `scale` pixels per point.
    virtual QFuture<QImage> captureDisplayHidingDesktopIcons(uint32_t displayID, double scale) = 0;
    // A capture has ended: buffers beyond what the next grab needs go back to the system.
    virtual void releaseBuffers() {}
};

// Grabs displays from the X server on the thread pool, each running grab on a connection of its own;
// connections and their shared-memory segments are kept for the next grab. A display id is the atom of
// the RandR monitor's name, which is also the name of its QScreen.
class CaptureService : public CaptureServicing {
public:
    CaptureService();
    ~CaptureService() override;

    QFuture<QImage> captureDisplay(uint32_t displayID) override;
    // On X11 desktop icons are drawn into the same desktop window as the wallpaper and can't be left out,
    // so this is always the full grab.
    QFuture<QImage> captureDisplayHidingDesktopIcons(uint32_t displayID, double scale) override;

    // The id of the display a screen shows; 0 when the server knows no such monitor.
    static uint32_t displayID(const QScreen* screen);

    // One frozen snapshot of the screen: frame and scale from Qt (read now, on the main thread), the
    // image from the grabber.
    QFuture<ScreenSnapshot> snapshot(QScreen* screen, bool hideDesktopIcons);

    // Keeps one connection per screen with one free segment each for the next capture, gives back the
    // rest, and returns the allocator's free memory to the system.
    void releaseBuffers() override;

private:
    struct Grabbers;
    Log log_;
    std::shared_ptr<Grabbers> grabbers_;
};

}  // namespace pelvane
