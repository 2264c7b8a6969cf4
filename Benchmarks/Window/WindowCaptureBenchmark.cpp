// Window capture and the window picker on a private 3840 × 2160 Xvfb with Composite: a 1600 × 1000
// window grabbed alone, then set on a background with the default padding and shadow, and the time from
// starting a pick until every panel is on screen.
#include "Capture/Image/WindowCapture.h"
#include "Capture/Image/WindowPicker.h"
#include "Capture/Image/WindowPickerWindow.h"
#include "Models/AppSettings.h"
#include "Platform/UserDefaults.h"
#include "Support/Median.h"
#include "Support/PrivateDisplay.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

using namespace pelvane;

namespace {

// With 20 timings medianMs returns element 10 of the sorted list, the eleventh fastest, not a mean
// of the middle two.
constexpr int rounds = 20;

// Blocks until the capture is done. A failure stored in the future is thrown again by result(), so
// an exception and a null image both come back as false, which makes medianMs give -1.
bool captured(uint32_t window, const WindowCapture::Options& options) {
    QFuture<WindowCapture::Result> future = WindowCapture::capture(window, options);
    future.waitForFinished();
    try {
        return !future.result().image.isNull();
    } catch (...) {
        return false;
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Must come before QApplication: its constructor sets DISPLAY and QT_QPA_PLATFORM, which Qt
    // reads when the application object is built.
    PrivateDisplay display;
    if (!display.isRunning()) {
        std::printf("window capture: skipped (no Xvfb)\n");
        // A machine without Xvfb counts as skipped, not failed, so the exit code stays 0.
        return 0;
    }
    int result = 0;
    {
        // The inner block destroys the application and its windows before display goes out of
        // scope and terminates the X server they are connected to.
        QApplication app(argc, argv);
        QWidget window;
        window.setStyleSheet("background: #3366cc");
        window.setGeometry(200, 200, 1600, 1000);
        window.show();
        QElapsedTimer wait;
        wait.start();
        while (!window.windowHandle()->isExposed() && wait.elapsed() < 5000) app.processEvents(QEventLoop::AllEvents, 20);
        const auto id = uint32_t(window.winId());

        const double bare = medianMs(rounds, [&] { return captured(id, {std::nullopt, 0, false}); });
        const double framed = medianMs(rounds, [&] { return captured(id, {QColor(Qt::white), 48, true}); });

        QTemporaryDir dir;
        UserDefaults store(dir.filePath("settings.json"));
        AppSettings settings(store, dir.filePath("autostart.desktop"));
        WindowPicker picker(settings);
        const double pick = medianMs(rounds, [&] {
            picker.pick([](std::optional<WindowPicker::Target>, uint64_t) {});
            QElapsedTimer shown;
            shown.start();
            // An empty panel list counts as not shown yet; otherwise the wait could end before a
            // single panel exists.
            auto allExposed = [&] {
                for (WindowPickerWindow* panel : picker.windows())
                    if (!panel->windowHandle() || !panel->windowHandle()->isExposed()) return false;
                return !picker.windows().empty();
            };
            while (!allExposed() && shown.elapsed() < 5000) app.processEvents(QEventLoop::AllEvents, 5);
            // Asked again because the wait also ends after 5 s, and a timeout has to count as a
            // failed round.
            const bool ok = allExposed();
            picker.finish(std::nullopt, 0);
            app.processEvents();
            return ok;
        });

        // One failed round is enough to turn its whole figure into -1, which lands here.
        if (bare <= 0 || framed <= 0 || pick <= 0) {
            std::printf("window capture: failed\n");
            result = 1;
        } else {
            std::printf("window capture of 1600x1000 on 3840x2160, median of %d\n", rounds);
            std::printf("window alone                %8.2f ms\n", bare);
            std::printf("on background, 48 pt, shadow %7.2f ms\n", framed);
            std::printf("picker panels on screen     %8.2f ms\n", pick);
        }
    }
    return result;
}
