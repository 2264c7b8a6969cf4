// Latency on a 3840 × 2160 desktop: from the area hotkey's event to the overlay mapped and painted, and
// one window capture with padding and shadow. Starts a private Xvfb, so it runs the same anywhere.
#include "Capture/Image/RegionSelector.h"
#include "Capture/Image/SelectorView.h"
#include "Capture/Shared/CaptureCoordinator.h"
#include "Models/AppEvents.h"
#include "Models/AppSettings.h"
#include "Platform/GlobalHotkeys.h"
#include "Platform/UserDefaults.h"
#include "Services/HotkeyManager.h"
#include "Support/BusyScreen.h"
#include "Support/PrivateDisplay.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QWidget>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace pelvane;

namespace {

constexpr int rounds = 20;

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? -1 : values[values.size() / 2];
}

class NoHistory : public HistoryPanelControl {
public:
    void show() override {}
    void hide() override {}
    bool isVisible() const override { return false; }
};

}  // namespace

int main(int argc, char** argv) {
    PrivateDisplay display;
    if (!display.isRunning()) {
        std::printf("overlay latency: skipped (no Xvfb)\n");
        return 0;
    }
    int result = 0;
    {
        QApplication app(argc, argv);
        QTemporaryDir dir;
        UserDefaults store(dir.filePath("settings.json"));
        AppSettings settings(store, dir.filePath("autostart.desktop"));
        settings.setSaveDirectoryPath(dir.filePath("Shots"));
        CaptureCoordinator::Collaborators c;
        c.addFileToHistory = [](const QString&) {};
        c.shutter = [] {};
        c.post = [](const QString&, const QString&, double, const Notifier::Action&) {};
        c.error = [](const std::exception& e) { std::printf("error: %s\n", e.what()); };
        c.diary = [](const QString&) {};
        CaptureCoordinator coordinator(settings, std::move(c));
        auto backend = X11GlobalHotkeys::create();
        NoHistory history;
        HotkeyManager hotkeys(coordinator, settings, history, backend.get());
        hotkeys.registerHotkeys();

        QElapsedTimer clock;
        QObject::connect(&AppEvents::shared(), &AppEvents::hotkeyWillFire, [&] { clock.start(); });
        std::vector<double> overlay;
        // Timed from the key sent as well: a busy GUI thread delays the hotkey's own event too. The same
        // rounds right after a 4K save show what the save leaves on the GUI thread.
        const QImage saved = busyScreen();
        std::vector<double> sentToPainted, afterSave;
        for (int i = 0; i < 2 * rounds; ++i) {
            const bool afterASave = i >= rounds;
            QFuture<void> save = afterASave ? coordinator.dispatch(EditorAction::save(), saved, 1) : QFuture<void>();
            QElapsedTimer sent;
            sent.start();
            QProcess::execute("xdotool", {"key", "ctrl+shift+2"});
            const bool shown = QTest::qWaitFor(
                [&] {
                    RegionSelector* selector = coordinator.regionSelector();
                    if (!selector || selector->windows().empty()) return false;
                    for (SelectorView* view : selector->windows())
                        if (!view->hasPainted()) return false;
                    return true;
                },
                5000);
            if (!shown) break;
            if (!afterASave) overlay.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e6);
            (afterASave ? afterSave : sentToPainted).push_back(static_cast<double>(sent.nsecsElapsed()) / 1e6);
            emit AppEvents::shared().overlayEscape();
            if (!QTest::qWaitFor([&] { return coordinator.regionSelector() == nullptr; }, 5000)) break;
            if (afterASave && !QTest::qWaitFor([&] { return save.isFinished(); }, 60000)) break;
            QTest::qWait(20);
        }

        QWidget window;
        window.setGeometry(400, 300, 1200, 800);
        window.setStyleSheet("background: #3a7");
        window.show();
        (void)QTest::qWaitForWindowExposed(&window);
        QTest::qWait(300);
        std::vector<double> capture;
        for (int i = 0; i < rounds; ++i) {
            QElapsedTimer started;
            started.start();
            QFuture<WindowTestCapture> future =
                coordinator.testWindowCapture(static_cast<uint32_t>(window.winId()), {QColor(Qt::white), 48, true});
            if (!QTest::qWaitFor([&] { return future.isFinished(); }, 5000) || future.resultCount() == 0) break;
            capture.push_back(static_cast<double>(started.nsecsElapsed()) / 1e6);
        }

        if (overlay.size() < rounds || afterSave.size() < rounds || capture.size() < rounds) {
            std::printf("overlay latency: failed (%zu overlays, %zu window captures)\n", overlay.size(), capture.size());
            result = 1;
        } else {
            std::printf("3840x2160 desktop, median of %d\n", rounds);
            std::printf("hotkey to overlay painted      %8.2f ms (goal 100 ms)\n", median(overlay));
            std::printf("key sent to overlay painted    %8.2f ms\n", median(sentToPainted));
            std::printf("  right after a 4K save        %8.2f ms  (%.2fx, goal 1.5x)\n", median(afterSave),
                        median(afterSave) / median(sentToPainted));
            std::printf("window capture 1200x800 padded %8.2f ms\n", median(capture));
        }
    }
    return result;
}
