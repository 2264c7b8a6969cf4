// One full-screen grab of a 3840 × 2160 desktop: MIT-SHM (a pooled segment, and a fresh one as the first
// grab of a capture has) against plain GetImage and QScreen::grabWindow, each an opaque RGB32 image. Starts
// a private Xvfb of that size, so it runs the same anywhere.
#include "Platform/DisplayGrabber.h"
#include "Support/Median.h"
#include "Support/PrivateDisplay.h"

#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>

#include <cstdio>

using namespace pelvane;

namespace {

constexpr int rounds = 15;

}  // namespace

int main(int argc, char** argv) {
    PrivateDisplay display;
    if (!display.isRunning()) {
        std::printf("display grab: skipped (no Xvfb)\n");
        return 0;
    }
    int result = 0;
    {
        QGuiApplication app(argc, argv);
        DisplayGrabber grabber;
        const QRect full = grabber.monitors().front().rect;
        std::printf("display grab of %dx%d, median of %d\n", full.width(), full.height(), rounds);
        const double shm = medianMs(rounds, [&] { return !grabber.grab(full, DisplayGrabber::Method::sharedMemory).isNull(); });
        const double fresh = medianMs(rounds, [&] {
            grabber.releaseFreeSegments();
            return !grabber.grab(full, DisplayGrabber::Method::sharedMemory).isNull();
        });
        const double plain = medianMs(rounds, [&] { return !grabber.grab(full, DisplayGrabber::Method::getImage).isNull(); });
        QScreen* screen = QGuiApplication::primaryScreen();
        const double qt = medianMs(rounds, [&] { return !screen->grabWindow(0).toImage().isNull(); });
        if (shm <= 0 || fresh <= 0 || plain <= 0 || qt <= 0) {
            std::printf("display grab: failed\n");
            result = 1;
        } else {
            std::printf("xcb-shm, pooled segment      %8.2f ms   plain GetImage %8.2f ms   ratio %.2fx (goal <= 12 ms, <= 0.50x)\n",
                        shm, plain, shm / plain);
            std::printf("xcb-shm, fresh segment       %8.2f ms   ratio %.2fx\n", fresh, fresh / plain);
            std::printf("QScreen::grabWindow          %8.2f ms   ratio %.2fx\n", qt, qt / plain);
        }
    }
    return result;
}
