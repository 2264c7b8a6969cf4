// One full-screen grab of a 3840 × 2160 desktop: MIT-SHM against plain GetImage and QScreen::grabWindow.
// Starts a private Xvfb of that size, so it runs the same anywhere.
#include "Platform/DisplayGrabber.h"
#include "Support/Median.h"
#include "Support/PrivateDisplay.h"

#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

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
        const double plain = medianMs(rounds, [&] { return !grabber.grab(full, DisplayGrabber::Method::getImage).isNull(); });
        QScreen* screen = QGuiApplication::primaryScreen();
        const double qt = medianMs(rounds, [&] { return !screen->grabWindow(0).toImage().isNull(); });
        if (shm <= 0 || plain <= 0 || qt <= 0) {
            std::printf("display grab: failed\n");
            result = 1;
        } else {
            std::printf("xcb-shm GetImage      %8.2f ms\n", shm);
            std::printf("plain GetImage        %8.2f ms  (%.2fx the shm time)\n", plain, plain / shm);
            std::printf("QScreen::grabWindow   %8.2f ms  (%.2fx the shm time)\n", qt, qt / shm);
        }
    }
    return result;
}
