// The area capture on a 3840 × 2160 desktop: hotkey to overlay on screen beside Flameshot's `gui` (when
// Debian's flameshot is installed), the stages in between, one window capture, and the memory held after
// 50 whole-screen captures. Starts a private Xvfb, so it runs the same anywhere.
//
// The first hotkey after a long quiet while (five minutes by default; PELVANE_BENCH_QUIET_SECONDS sets it) shows
// what goes cold between a user's captures. Memory is counted with the default settings, shutter sound on.
//
// Both overlays are timed until a pixel of the screen, read from the X server, shows the veil: ours from the
// keypress (an xdotool already running presses our hotkey), Flameshot's from starting `flameshot gui`, the
// command its hotkey runs.
#include "Capture/Image/RegionSelector.h"
#include "Capture/Image/SelectionCanvas.h"
#include "Capture/Image/SelectorView.h"
#include "Capture/CaptureCoordinator.h"
#include "Capture/Shared/CaptureService.h"
#include "Models/AppEvents.h"
#include "Models/AppSettings.h"
#include "Platform/DisplayGrabber.h"
#include "Platform/GlobalHotkeys.h"
#include "Platform/ScreenSpace.h"
#include "Platform/UserDefaults.h"
#include "Services/HotkeyManager.h"
#include "Services/ShutterSound.h"
#include "Support/BusyScreen.h"
#include "Support/PrivateDisplay.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QProcess>
#include <QScreen>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>
#include <QTest>
#include <QWidget>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <cstdio>
#include <sys/resource.h>
#include <thread>
#include <vector>

using namespace pelvane;

namespace {

constexpr int rounds = 20;
constexpr int memoryCaptures = 50;
// The coordinator gives back the overlay it keeps for the next capture after 10 s without one.
constexpr int quietMs = 12000;
constexpr int quietRounds = 3;
// Away from the hint pill and the size chip.
const QRect probe(200, 1600, 1, 1);

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? -1 : values[values.size() / 2];
}

double msSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

class NoHistory : public HistoryPanelControl {
public:
    void show() override {}
    void hide() override {}
    bool isVisible() const override { return false; }
};

// Runs the event loop until `done`, as the program's own loop runs: QTest::qWaitFor sleeps 10 ms between
// rounds of events, which would delay the hotkey's event and the paint by as much.
bool waitFor(const std::function<bool()>& done, int ms) {
    if (done()) return true;
    QEventLoop loop;
    QTimer poll;
    poll.setInterval(1);
    QElapsedTimer clock;
    clock.start();
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done() || clock.elapsed() > ms) loop.quit();
    });
    poll.start();
    loop.exec();
    return done();
}

QRgb probePixel() {
    DisplayGrabber g;
    const QImage now = g.grab(probe, DisplayGrabber::Method::getImage);
    return now.isNull() ? 0 : now.pixel(0, 0);
}

// Watches one pixel of the screen on a thread of its own (the GUI thread must stay free to paint) and
// notes when it first differs from `reference` (the bare desktop's colour there), or with `untilEqual`
// when it shows it again.
class PixelWatch {
public:
    explicit PixelWatch(QRgb reference, bool untilEqual = false) {
        thread_ = std::thread([this, reference, untilEqual] {
            DisplayGrabber g;
            const auto start = std::chrono::steady_clock::now();
            while (!stop_ && msSince(start) < 10000) {
                const QImage now = g.grab(probe, DisplayGrabber::Method::getImage);
                if (!now.isNull() && (now.pixel(0, 0) == reference) == untilEqual) {
                    seen_ = std::chrono::steady_clock::now();
                    done_ = true;
                    return;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    }
    ~PixelWatch() {
        stop_ = true;
        thread_.join();
    }
    bool wait(int ms = 10000) {
        return waitFor([&] { return done_.load(); }, ms);
    }
    double msFrom(std::chrono::steady_clock::time_point start) const {
        return done_ ? std::chrono::duration<double, std::milli>(seen_ - start).count() : -1;
    }

private:
    std::thread thread_;
    std::atomic<bool> stop_{false}, done_{false};
    std::chrono::steady_clock::time_point seen_;
};

long statusKiB(const QByteArray& key, qint64 pid = 0) {
    QFile status(pid ? QString("/proc/%1/status").arg(pid) : QString("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(key)) return line.mid(key.size()).trimmed().split(' ').front().toLong();
    return -1;
}

long residentKiB(qint64 pid = 0) { return statusKiB("VmRSS:", pid); }

// Which of the named libraries this process has mapped.
QStringList mappedOf(const QStringList& names) {
    QFile maps("/proc/self/maps");
    if (!maps.open(QIODevice::ReadOnly)) return {};
    const QByteArray text = maps.readAll();
    QStringList found;
    for (const QString& name : names)
        if (text.contains(name.toUtf8())) found << name;
    return found;
}

struct Faults {
    long minor = 0, major = 0;
    static Faults now() {
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        return {usage.ru_minflt, usage.ru_majflt};
    }
};

bool overlayPainted(CaptureCoordinator& coordinator) {
    RegionSelector* selector = coordinator.regionSelector();
    if (!selector || selector->windows().empty()) return false;
    for (SelectorView* view : selector->windows())
        if (!view->hasPainted()) return false;
    return true;
}

bool selectionArmed(CaptureCoordinator& coordinator) {
    RegionSelector* selector = coordinator.regionSelector();
    if (!selector) return false;
    for (SelectorView* view : selector->windows())
        if (view->isArmed()) return true;
    return false;
}

void xdotool(const QStringList& args) { QProcess::execute("xdotool", args); }

// Presses our hotkey through an xdotool that is already running and reads its commands from stdin, so a
// figure counts from the keypress and not from starting a process, which no user's keypress has.
class HotkeyPresser {
public:
    HotkeyPresser() {
        xdotool_.start("xdotool", {"-"});
        xdotool_.waitForStarted(5000);
    }
    ~HotkeyPresser() {
        xdotool_.closeWriteChannel();
        if (!xdotool_.waitForFinished(3000)) xdotool_.kill();
    }
    std::chrono::steady_clock::time_point press() {
        const auto at = std::chrono::steady_clock::now();
        xdotool_.write("key --delay 0 ctrl+shift+2\n");
        xdotool_.waitForBytesWritten(1000);
        return at;
    }

private:
    QProcess xdotool_;
};

struct FlameshotFigures {
    double gui = -1;
    long daemonKiB = -1;
};

// Flameshot's daemon on the same desktop, its help texts off; `gui` is timed like our hotkey.
FlameshotFigures measureFlameshot(const QString& configHome, QRgb desktop) {
    FlameshotFigures figures;
    const QString program = QStandardPaths::findExecutable("flameshot");
    if (program.isEmpty()) return figures;
    QDir(configHome).mkpath("flameshot");
    QFile config(configHome + "/flameshot/flameshot.ini");
    if (config.open(QIODevice::WriteOnly))
        config.write("[General]\nshowHelp=false\nshowStartupLaunchMessage=false\nshowDesktopNotification=false\n"
                     "startupLaunch=false\ncheckForUpdates=false\n");
    config.close();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_CONFIG_HOME", configHome);
    env.remove("QT_SCREEN_SCALE_FACTORS");
    QProcess daemon;
    daemon.setProcessEnvironment(env);
    daemon.start(program, {});
    if (!daemon.waitForStarted(5000)) return figures;
    QTest::qWait(2500);

    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        PixelWatch watch(desktop);
        const auto start = std::chrono::steady_clock::now();
        QProcess gui;
        gui.setProcessEnvironment(env);
        gui.start(program, {"gui"});
        const bool seen = watch.wait();
        if (seen) times.push_back(watch.msFrom(start));
        QTest::qWait(150);
        PixelWatch back(desktop, true);
        xdotool({"key", "Escape"});
        back.wait(5000);
        gui.waitForFinished(5000);
        if (!seen) break;
        QTest::qWait(100);
    }
    if (times.size() == size_t(rounds)) figures.gui = median(times);
    figures.daemonKiB = residentKiB(daemon.processId());
    daemon.terminate();
    if (!daemon.waitForFinished(3000)) daemon.kill();
    return figures;
}

}  // namespace

int main(int argc, char** argv) {
    PrivateDisplay display;
    if (!display.isRunning()) {
        std::printf("overlay latency: skipped (no Xvfb)\n");
        return 0;
    }
    int result = 0;
    {
        // As the program does: Qt Multimedia on its FFmpeg back end, chosen before its first object.
        qputenv("QT_MEDIA_BACKEND", "ffmpeg");
        QApplication app(argc, argv);
        // The program's own log would bury the figures; its errors still show.
        QLoggingCategory::setFilterRules(QStringLiteral("pelvane.*.debug=false\npelvane.*.info=false"));
        QProcess::execute("xsetroot", {"-solid", "#3a70c0"});
        const QRgb desktop = probePixel();
        QTemporaryDir dir;
        QDir().mkpath(dir.filePath("Shots"));
        UserDefaults store(dir.filePath("settings.json"));
        AppSettings settings(store, dir.filePath("autostart.desktop"));
        // Areas are saved from the overlay, as the default settings have it.
        settings.setEditMode(EditMode::onScreen);
        int saved = 0;
        CaptureCoordinator::Collaborators c;
        c.output.saveFolder = [&] { return AppSettings::SaveDirectoryAccess{dir.filePath("Shots"), [] {}}; };
        c.post = [](const QString&, const QString&, double, const Notifier::Action&) {};
        c.error = [](const std::exception& e) { std::printf("error: %s\n", e.what()); };
        ShutterSound shutter(settings, ShutterSound::systemCandidates(), &ShutterSound::makeSystemPlayer);
        c.shutter = [&] { shutter.playSound(); };
        c.addFileToHistory = [&](const QString& file) {
            ++saved;
            QFile::remove(file);
        };
        c.diary = [](const QString&) {};
        CaptureCoordinator coordinator(settings, std::move(c));
        auto backend = X11GlobalHotkeys::create();
        NoHistory history;
        HotkeyManager hotkeys(coordinator, settings, history, backend.get());
        hotkeys.registerHotkeys();
        QTest::qWait(500);
        xdotool({"mousemove", "1000", "800"});
        const long startKiB = residentKiB();

        // Hotkey to overlay: from the keypress, and from our hotkey event, to the veil on screen.
        HotkeyPresser presser;
        std::chrono::steady_clock::time_point hotkeyAt, paintedAt;
        QObject::connect(&AppEvents::shared(), &AppEvents::hotkeyWillFire, [&] { hotkeyAt = std::chrono::steady_clock::now(); });
        std::vector<double> fromKeypress, fromHotkey, toPainted;
        for (int i = 0; i < rounds; ++i) {
            PixelWatch watch(desktop);
            const auto start = presser.press();
            if (!waitFor([&] { return overlayPainted(coordinator); }, 5000)) break;
            paintedAt = std::chrono::steady_clock::now();
            if (!watch.wait()) break;
            fromKeypress.push_back(watch.msFrom(start));
            fromHotkey.push_back(watch.msFrom(hotkeyAt));
            toPainted.push_back(std::chrono::duration<double, std::milli>(paintedAt - hotkeyAt).count());
            PixelWatch back(desktop, true);
            emit AppEvents::shared().overlayEscape();
            if (!waitFor([&] { return coordinator.regionSelector() == nullptr; }, 5000)) break;
            back.wait(5000);
            QTest::qWait(50);
        }

        // The same rounds right after a 4K save show what the save leaves on the GUI thread.
        std::vector<double> afterSave, afterSaveFromHotkey;
        {
            const QImage busy = busyScreen();
            for (int i = 0; i < rounds; ++i) {
                QFuture<void> save = coordinator.dispatch(EditorAction::save(), busy, 1);
                PixelWatch watch(desktop);
                const auto start = presser.press();
                if (!waitFor([&] { return overlayPainted(coordinator); }, 5000)) break;
                if (!watch.wait()) break;
                afterSave.push_back(watch.msFrom(start));
                afterSaveFromHotkey.push_back(watch.msFrom(hotkeyAt));
                PixelWatch back(desktop, true);
                emit AppEvents::shared().overlayEscape();
                if (!waitFor([&] { return coordinator.regionSelector() == nullptr; }, 5000)) break;
                back.wait(5000);
                if (!waitFor([&] { return save.isFinished(); }, 60000)) break;
                QTest::qWait(50);
            }
        }

        // The stages one by one, on the display under the pointer.
        // Their service and windows go before the memory is counted.
        std::vector<double> grabKept, grabFresh, load, mapPaint, onScreen;
        {
            QScreen* screen = QGuiApplication::primaryScreen();
            CaptureService service;
            const uint32_t id = CaptureService::displayID(screen);
            SelectorWindowPool pool;
            pool.prepare();
            for (int i = 0; i < rounds; ++i) {
                service.releaseBuffers();
                QTest::qWait(30);
                auto t = std::chrono::steady_clock::now();
                // The segment kept from the last capture, then a fresh one while the first image is held.
                QFuture<QImage> first = service.captureDisplay(id);
                first.waitForFinished();
                grabKept.push_back(msSince(t));
                t = std::chrono::steady_clock::now();
                QFuture<QImage> second = service.captureDisplay(id);
                second.waitForFinished();
                grabFresh.push_back(msSince(t));
                second = {};

                // The window shows the kept segment's image, as a hotkey's capture has it.
                const ScreenSnapshot snapshot{id, first.result(), ScreenSpace::current().display(screen).frame, 1,
                                               ScreenSpace::current().desktopFrame(screen)};
                first = {};
                SelectionCanvas canvas({snapshot}, CaptureIntent::image, EditMode::afterCapture, settings, {});
                SelectorView* view = pool.take(screen);
                t = std::chrono::steady_clock::now();
                view->load(snapshot, canvas, CaptureIntent::image, {QColor(0, 0, 0, 90), Qt::white});
                load.push_back(msSince(t));
                PixelWatch watch(desktop);
                t = std::chrono::steady_clock::now();
                view->show();
                view->raise();
                if (!waitFor([&] { return view->hasPainted(); }, 5000) || !watch.wait()) break;
                mapPaint.push_back(msSince(t));
                onScreen.push_back(watch.msFrom(t));
                PixelWatch back(desktop, true);
                view->unload();
                pool.giveBack(view);
                back.wait(5000);
            }
            service.releaseBuffers();
        }

        // One window capture with padding and shadow.
        std::vector<double> capture;
        {
            QWidget window;
            window.setGeometry(400, 300, 1200, 800);
            window.setStyleSheet("background: #3a7");
            window.show();
            (void)QTest::qWaitForWindowExposed(&window);
            QTest::qWait(300);
            for (int i = 0; i < rounds; ++i) {
                QElapsedTimer started;
                started.start();
                QFuture<WindowTestCapture> future =
                    coordinator.testWindowCapture(static_cast<uint32_t>(window.winId()), {QColor(Qt::white), 48, true});
                if (!waitFor([&] { return future.isFinished(); }, 5000) || future.resultCount() == 0) break;
                capture.push_back(static_cast<double>(started.nsecsElapsed()) / 1e6);
            }
        }

        // Memory: whole-screen captures saved as PNG, then idle.
        const int savedBefore = saved;
        for (int i = 0; i < memoryCaptures; ++i) {
            xdotool({"mousemove", "1000", "800"});
            xdotool({"key", "ctrl+shift+2"});
            if (!waitFor([&] { return overlayPainted(coordinator); }, 5000)) break;
            xdotool({"mousemove", "0", "0"});
            xdotool({"mousedown", "1"});
            xdotool({"mousemove", "2000", "1000"});
            xdotool({"mousemove", "3839", "2159"});
            xdotool({"mouseup", "1"});
            if (!waitFor([&] { return selectionArmed(coordinator); }, 5000)) break;
            xdotool({"key", "ctrl+s"});
            if (!waitFor([&] { return saved == savedBefore + i + 1; }, 20000)) break;
        }
        QTest::qWait(1500);
        const long soonKiB = residentKiB();
        QTest::qWait(quietMs);
        const long idleKiB = residentKiB();

        // A hotkey after a quiet while, as most of a user's are, and one after a long quiet while.
        const int longQuietSeconds = qEnvironmentVariableIsSet("PELVANE_BENCH_QUIET_SECONDS")
                                         ? qEnvironmentVariableIntValue("PELVANE_BENCH_QUIET_SECONDS")
                                         : 300;
        std::vector<double> afterQuiet, quietToPainted;
        double afterLongQuiet = -1, longQuietToPainted = -1;
        Faults longQuietFaults;
        for (int i = 0; i <= quietRounds; ++i) {
            const bool longQuiet = i == quietRounds;
            if (longQuiet) {
                std::printf("(waiting %d s without a capture)\n", longQuietSeconds);
                std::fflush(stdout);
                QTest::qWait(longQuietSeconds * 1000);
            } else if (i > 0) {
                QTest::qWait(quietMs);
            }
            const Faults faultsBefore = Faults::now();
            PixelWatch watch(desktop);
            const auto start = presser.press();
            if (!waitFor([&] { return overlayPainted(coordinator); }, 5000)) break;
            paintedAt = std::chrono::steady_clock::now();
            if (!watch.wait()) break;
            if (longQuiet) {
                afterLongQuiet = watch.msFrom(start);
                longQuietToPainted = std::chrono::duration<double, std::milli>(paintedAt - hotkeyAt).count();
                const Faults after = Faults::now();
                longQuietFaults = {after.minor - faultsBefore.minor, after.major - faultsBefore.major};
            } else {
                afterQuiet.push_back(watch.msFrom(start));
                quietToPainted.push_back(std::chrono::duration<double, std::milli>(paintedAt - hotkeyAt).count());
            }
            PixelWatch back(desktop, true);
            emit AppEvents::shared().overlayEscape();
            if (!waitFor([&] { return coordinator.regionSelector() == nullptr; }, 5000)) break;
            back.wait(5000);
        }

        const long anonKiB = statusKiB("RssAnon:"), fileKiB = statusKiB("RssFile:"), shmemKiB = statusKiB("RssShmem:");
        const QStringList mediaLibraries =
            mappedOf({"libavcodec", "libavformat", "libffmpegmediaplugin", "libQt6Multimedia", "libpulse"});

        const FlameshotFigures flameshot = measureFlameshot(dir.filePath("flameshot-config"), desktop);

        if (fromKeypress.size() < rounds || afterSave.size() < rounds || mapPaint.size() < rounds || capture.size() < rounds ||
            saved - savedBefore < memoryCaptures || afterQuiet.size() < quietRounds || afterLongQuiet < 0) {
            std::printf("overlay latency: failed (%zu overlays, %zu after a save, %zu stage rounds, %zu window captures, "
                        "%d of %d saves, %zu after a quiet while)\n",
                        fromKeypress.size(), afterSave.size(), mapPaint.size(), capture.size(), saved - savedBefore,
                        memoryCaptures, afterQuiet.size());
            result = 1;
        } else {
            const double ours = median(fromKeypress);
            std::printf("3840x2160 desktop, median of %d\n", rounds);
            if (flameshot.gui > 0)
                std::printf("hotkey to overlay on screen    %8.2f ms   Flameshot gui %8.2f ms   ratio %.2fx (goal <= 60 ms, <= 0.30x)\n",
                            ours, flameshot.gui, ours / flameshot.gui);
            else
                std::printf("hotkey to overlay on screen    %8.2f ms   Flameshot gui: not installed (goal <= 60 ms)\n", ours);
            std::printf("  right after a 4K save        %8.2f ms   ratio %.2fx (from our hotkey event %.2f ms)\n",
                        median(afterSave), median(afterSave) / ours, median(afterSaveFromHotkey));
            std::printf("  after a quiet while          %8.2f ms   ratio %.2fx (median of %d: %.0f, %.0f, %.0f ms; painted "
                        "in the process at %.2f ms)\n",
                        median(afterQuiet), median(afterQuiet) / ours, quietRounds, afterQuiet[0], afterQuiet[1],
                        afterQuiet[2], median(quietToPainted));
            std::printf("  after %d s without a capture %8.2f ms   ratio %.2fx (painted in the process at %.2f ms; %ld minor, "
                        "%ld major page faults; goal <= 60 ms)\n",
                        longQuietSeconds, afterLongQuiet, afterLongQuiet / ours, longQuietToPainted,
                        longQuietFaults.minor, longQuietFaults.major);
            std::printf("  from our hotkey event        %8.2f ms (painted in the process at %.2f ms)\n", median(fromHotkey),
                        median(toPainted));
            std::printf("  stage: grab, kept segment    %8.2f ms (a fresh segment: %.2f ms)\n", median(grabKept),
                        median(grabFresh));
            std::printf("  stage: load the window       %8.2f ms\n", median(load));
            std::printf("  stage: map + veil + paint    %8.2f ms (on screen at %.2f ms)\n", median(mapPaint),
                        median(onScreen));
            std::printf("window capture 1200x800 padded %8.2f ms\n", median(capture));
            std::printf("resident memory: %.1f MB at start, %.1f MB 1.5 s after %d captures, %.1f MB idle (+%.1f MB; "
                        "goal <= 120 MB)",
                        startKiB / 1024.0, soonKiB / 1024.0, memoryCaptures, idleKiB / 1024.0,
                        (idleKiB - startKiB) / 1024.0);
            if (flameshot.daemonKiB > 0)
                std::printf("   Flameshot daemon %.1f MB, ratio %.2fx\n", flameshot.daemonKiB / 1024.0,
                            double(idleKiB) / flameshot.daemonKiB);
            else
                std::printf("\n");
            std::printf("  idle: anonymous %.1f MB, files %.1f MB, shared memory %.1f MB; shutter sound %s; mapped: %s\n",
                        anonKiB / 1024.0, fileKiB / 1024.0, shmemKiB / 1024.0,
                        qEnvironmentVariableIsEmpty("PULSE_SERVER") ? "silent (no audio server)" : "on",
                        mediaLibraries.isEmpty() ? "no media libraries" : qPrintable(mediaLibraries.join(", ")));
        }
    }
    return result;
}
