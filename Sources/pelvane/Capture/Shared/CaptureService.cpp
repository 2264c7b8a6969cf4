#include "Capture/Shared/CaptureService.h"

#include "Capture/Shared/Background.h"
#include "Models/AppError.h"
#include "Platform/DisplayGrabber.h"
#include "Platform/ScreenSpace.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QHash>
#include <QMutex>
#include <QScreen>
#include <QThreadPool>

#include <algorithm>
#include <malloc.h>
#include <mutex>

namespace pelvane {

// Idle grabbers, one per display: a grab takes its display's (or makes one) and puts it back when done. Its
// kept segment fits that display, and the grabs of one capture's displays, which run side by side or one
// after another as the pool allows, never share a grabber and so never make a fresh segment for each other.
struct CaptureService::Grabbers {
    struct Idle {
        uint32_t display = 0;
        std::unique_ptr<DisplayGrabber> grabber;
    };
    QMutex mutex;
    std::vector<Idle> idle;

    std::unique_ptr<DisplayGrabber> take(uint32_t display) {
        {
            QMutexLocker lock(&mutex);
            std::erase_if(idle, [](const Idle& i) { return !i.grabber->isConnected(); });
            const auto chosen = std::find_if(idle.begin(), idle.end(), [display](const Idle& i) { return i.display == display; });
            if (chosen != idle.end()) {
                std::unique_ptr<DisplayGrabber> grabber = std::move(chosen->grabber);
                idle.erase(chosen);
                return grabber;
            }
        }
        return std::make_unique<DisplayGrabber>();
    }

    void giveBack(uint32_t display, std::unique_ptr<DisplayGrabber> grabber) {
        QMutexLocker lock(&mutex);
        idle.push_back({display, std::move(grabber)});
    }
};

namespace {

// A capture's large buffers (the composed image, encoder strips) come and go on pool threads. After the
// first large block is freed glibc raises its thresholds so far that such buffers stay in the threads'
// arenas, and a thread arena's free top is never given back, not even by malloc_trim: after a few dozen
// captures that is over a hundred megabytes held while idle. Fixed thresholds keep large blocks in
// mappings of their own, unmapped as soon as they are freed.
void giveLargeBlocksBack() {
    static std::once_flag once;
    std::call_once(once, [] { mallopt(M_MMAP_THRESHOLD, 1 << 20); });
}

}  // namespace

CaptureService::CaptureService() : log_(appLog("CaptureService")), grabbers_(std::make_shared<Grabbers>()) {
    giveLargeBlocksBack();
}

CaptureService::~CaptureService() = default;

void CaptureService::releaseBuffers() {
    {
        // Each connection keeps one free segment for its next grab (a fresh one costs a page fault per
        // 4 KiB on both sides, on the hotkey's path); the rest go. A segment an image still holds goes
        // back to its pool with the image.
        QMutexLocker lock(&grabbers_->mutex);
        while (grabbers_->idle.size() > size_t(std::max(1, int(QGuiApplication::screens().size()))))
            grabbers_->idle.erase(grabbers_->idle.begin());
        for (const auto& i : grabbers_->idle) i.grabber->releaseFreeSegments(1);
    }
    // Trimming takes a moment and does not need the GUI thread.
    QThreadPool::globalInstance()->start([] { malloc_trim(0); });
}

QFuture<QImage> CaptureService::captureDisplay(uint32_t displayID) {
    const Log log = log_;
    return runInBackground([displayID, log, grabbers = grabbers_] {
        std::unique_ptr<DisplayGrabber> grabber = grabbers->take(displayID);
        QString why = QStringLiteral("no such display");
        QImage image;
        if (const auto monitor = grabber->monitor(displayID))
            image = grabber->grab(monitor->rect, DisplayGrabber::Method::sharedMemory, &why);
        grabbers->giveBack(displayID, std::move(grabber));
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
    // An atom never changes while its server runs; asking costs a connection.
    static QMutex mutex;
    static QHash<QString, uint32_t> known;
    const QString key = QString::fromLocal8Bit(qgetenv("DISPLAY")) + QLatin1Char('\n') + screen->name();
    QMutexLocker lock(&mutex);
    if (const auto it = known.constFind(key); it != known.constEnd()) return *it;
    DisplayGrabber grabber;
    const uint32_t id = grabber.idForName(screen->name());
    if (id != 0) known.insert(key, id);
    return id;
}

QFuture<ScreenSnapshot> CaptureService::snapshot(QScreen* screen, bool hideDesktopIcons) {
    const DisplayInfo info = ScreenSpace::current().display(screen);
    const uint32_t id = displayID(screen);
    QFuture<QImage> image = hideDesktopIcons ? captureDisplayHidingDesktopIcons(id, info.scale) : captureDisplay(id);
    return image.then([id, info](const QImage& pixels) { return ScreenSnapshot{id, pixels, info.frame, info.scale, {}}; });
}

}  // namespace pelvane
