#include "Capture/Shared/CaptureService.h"

#include "Capture/Shared/Background.h"
#include "Models/AppError.h"
#include "Platform/DisplayGrabber.h"
#include "Platform/ScreenSpace.h"

#include <QCoreApplication>
#include <QScreen>

namespace pelvane {

CaptureService::CaptureService() : log_(appLog("CaptureService")) {}

QFuture<QImage> CaptureService::captureDisplay(uint32_t displayID) {
    const Log log = log_;
    return runInBackground([displayID, log] {
        DisplayGrabber grabber;
        QString why = QStringLiteral("no such display");
        QImage image;
        if (const auto monitor = grabber.monitor(displayID)) image = grabber.grab(monitor->rect, DisplayGrabber::Method::sharedMemory, &why);
        if (image.isNull()) {
            log.error("GetImage returned nothing for display %u: %s", displayID, qPrintable(why));
            throw AppError::captureFailed(SystemError(QStringLiteral("pelvane"), -100,
                                                      QStringLiteral("display grab failed (the X server returned no image)")));
        }
        return image;
    });
}

QFuture<QImage> CaptureService::captureDisplayHidingDesktopIcons(uint32_t displayID, double scale) {
    log_.debug("desktop icons share the desktop window on X11; capturing display %u whole", displayID);
    return captureDisplay(displayID);
}

uint32_t CaptureService::displayID(const QScreen* screen) {
    if (!screen) return 0;
    DisplayGrabber grabber;
    return grabber.idForName(screen->name());
}

QFuture<ScreenSnapshot> CaptureService::snapshot(QScreen* screen, bool hideDesktopIcons) {
    const DisplayInfo info = ScreenSpace::current().display(screen);
    const uint32_t id = displayID(screen);
    QFuture<QImage> image = hideDesktopIcons ? captureDisplayHidingDesktopIcons(id, info.scale) : captureDisplay(id);
    return image.then([id, info](const QImage& pixels) { return ScreenSnapshot{id, pixels, info.frame, info.scale}; });
}

}  // namespace pelvane
