// Starts the real pelvane program on the test desktop, and on a bare display of its own.
#include "MediaProbe.h"
#include "Models/AppSettings.h"
#include "Platform/UserDefaults.h"
#include "Support/ProgramEnd.h"
#include "Support/TestEnvironment.h"
#include "Support/WaitUntil.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QRegularExpression>
#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <csignal>
#include <cstring>
#include <functional>
#include <sys/stat.h>

using namespace pelvane;
using pelvane::test::waitUntil;

namespace {

// How long the program gets, on a busy machine, to start, find a tray host and post its notices.
constexpr int aMinute = 60000;

// The program, its log as it comes, and a clean stop.
class Pelvane {
public:
    // `ignored`: a signal the program finds ignored as it starts, as under nohup; `blocked`: one it finds blocked,
    // as a launcher that forgot its mask leaves it. SIGHUP, SIGINT and SIGTERM are at their defaults and let
    // through otherwise, whatever this test inherited.
    explicit Pelvane(const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment(),
                     const QMap<QString, QString>& extra = {}, bool logging = true, int ignored = 0, int blocked = 0) {
        QProcessEnvironment e = env;
        if (logging) e.insert("QT_LOGGING_RULES", "pelvane.*.info=true");
        for (auto it = extra.begin(); it != extra.end(); ++it) e.insert(it.key(), it.value());
        process.setProcessEnvironment(e);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.setChildProcessModifier([ignored, blocked] {
            sigset_t mask;
            sigemptyset(&mask);
            for (int signal : {SIGHUP, SIGINT, SIGTERM}) {
                std::signal(signal, signal == ignored ? SIG_IGN : SIG_DFL);
                if (signal == blocked) sigaddset(&mask, signal);
            }
            ::sigprocmask(SIG_SETMASK, &mask, nullptr);
        });
        process.start(test::binaryDir() + "/Sources/pelvane/pelvane", {});
        process.waitForStarted(10000);
    }
    ~Pelvane() {
        if (process.state() == QProcess::NotRunning) return;
        process.kill();
        process.waitForFinished(10000);
    }
    // Waits up to a minute for `text` in the log; false if the program ended first or it never came.
    bool waitFor(const QByteArray& text) {
        for (QDeadlineTimer deadline(60000); !log.contains(text) && !deadline.hasExpired();) {
            if (process.state() == QProcess::NotRunning) break;
            process.waitForReadyRead(100);
            log += process.readAll();
        }
        log += process.readAll();
        return log.contains(text);
    }
    bool running() const { return process.state() == QProcess::Running; }
    bool terminate() {
        // Once it has ended, its id is 0: a kill of 0 would reach this test's own process group.
        if (process.processId() > 0) ::kill(static_cast<pid_t>(process.processId()), SIGTERM);
        const bool finished = process.waitForFinished(30000);
        log += process.readAll();
        return finished;
    }
    // Ended by its own exit with status 0, leaving no crash record.
    ::testing::AssertionResult endedByItsOwnExit(bool guiThreadHeldOnPurpose = false) {
        log += process.readAll();
        const QProcessEnvironment env = process.processEnvironment();
        return test::endedByItsOwnExit(process, env.value("XDG_DATA_HOME", env.value("HOME") + "/.local/share"), log,
                                       guiThreadHeldOnPurpose);
    }

    QProcess process;
    QByteArray log;
};

// The program keeps its settings, data and cache in the test's own home.
void keepHomeIn(QProcessEnvironment& env, const QTemporaryDir& home) {
    env.insert("XDG_CONFIG_HOME", home.filePath("config"));
    env.insert("XDG_DATA_HOME", home.filePath("data"));
    env.insert("XDG_CACHE_HOME", home.filePath("cache"));
}

// Makes the save folder `shots`, set in the settings in `home`, and the folder of recordings in progress.
bool makeFolders(const QTemporaryDir& home, const QString& shots, const QString& inProgress) {
    if (!QDir().mkpath(shots) || !QDir().mkpath(inProgress) ||
        !QFile::setPermissions(inProgress, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner))
        return false;
    UserDefaults defaults(home.filePath("config") + "/pelvane/settings.json");
    AppSettings settings(defaults, home.filePath("config") + "/autostart/pelvane.desktop");
    settings.setSaveDirectoryPath(shots);
    return true;
}

QString run(const QString& program, const QStringList& args, const QProcessEnvironment& env) {
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(program, args);
    p.waitForFinished(10000);
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

// A second X display with no window manager and no tray host, on the test desktop's session bus.
class BareDisplay {
public:
    BareDisplay() {
        xvfb.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        xvfb.start("Xvfb", {"-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"});
        for (int i = 0; i < 200 && !xvfb.canReadLine(); ++i) xvfb.waitForReadyRead(100);
        const QByteArray number = xvfb.readLine().trimmed();
        if (number.isEmpty()) return;
        env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", ":" + QString::fromLatin1(number));
        env.remove("QT_SCREEN_SCALE_FACTORS");
    }
    ~BareDisplay() {
        for (QProcess* p : {&tray, &xvfb}) {
            if (p->state() == QProcess::NotRunning) continue;
            p->terminate();
            if (!p->waitForFinished(10000)) p->kill();
            p->waitForFinished(5000);
        }
    }
    bool valid() const { return env.contains("DISPLAY"); }
    void startTray() {
        tray.setProcessEnvironment(env);
        tray.start("trayer", {"--edge", "bottom", "--align", "right", "--widthtype", "request", "--height", "24"});
    }

    QProcessEnvironment env;
    QProcess xvfb;
    QProcess tray;
};

// The notices sent on the session bus, where the test desktop's notification server shows them.
class NoticeMonitor {
public:
    NoticeMonitor() {
        monitor.setProcessChannelMode(QProcess::MergedChannels);
        monitor.start("dbus-monitor", {"--session", "interface='org.freedesktop.Notifications',member='Notify'"});
        // dbus-monitor names itself on the bus once it listens.
        listening = monitor.waitForStarted(10000) && waitUntil([&] {
            notices += monitor.readAll();
            return notices.contains("NameAcquired") || notices.contains("signal");
        }, aMinute);
    }
    ~NoticeMonitor() {
        monitor.terminate();
        if (!monitor.waitForFinished(10000)) monitor.kill();
        monitor.waitForFinished(5000);
    }
    bool waitFor(const QByteArray& text) {
        return waitUntil([&] {
            notices += monitor.readAll();
            return notices.contains(text);
        }, aMinute);
    }
    const QByteArray& all() {
        notices += monitor.readAll();
        return notices;
    }

    bool listening = false;

private:
    QProcess monitor;
    QByteArray notices;
};

}  // namespace

TEST(Launch, StartsAsATrayProgramAndQuitsCleanlyOnTerm) {
    ASSERT_TRUE(test::hasDisplay()) << "needs the virtual desktop of make test";
    Pelvane app;
    ASSERT_TRUE(app.waitFor("status item created")) << app.log.constData();
    EXPECT_FALSE(app.log.contains("no system tray host")) << app.log.constData();
    // The codec and text-recognition libraries are opened by their first use, not by the start.
    QFile maps(QString("/proc/%1/maps").arg(app.process.processId()));
    ASSERT_TRUE(maps.open(QIODevice::ReadOnly));
    const QByteArray mapped = maps.readAll();
    for (const char* library : {"/libavcodec.", "/libavformat.", "/libswscale.", "/libtesseract.", "/liblept."})
        EXPECT_FALSE(mapped.contains(library)) << library;
    ASSERT_TRUE(app.terminate());
    EXPECT_TRUE(app.endedByItsOwnExit());
    EXPECT_TRUE(app.log.contains("pelvane quit")) << app.log.constData();
    // Released at the end of the process, not before: that line is for an icon that vanishes early.
    EXPECT_FALSE(app.log.contains("icon will vanish")) << app.log.constData();
}

// A GUI thread held in a call that never returns cannot take up a session's SIGTERM: the program still ends
// within seconds, by its own exit with status 0, and says why.
TEST(Launch, ATerminationSignalEndsTheProgramWhileItsGUIThreadIsHeld) {
    ASSERT_TRUE(test::hasDisplay()) << "needs the virtual desktop of make test";
    QTemporaryDir home;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    keepHomeIn(env, home);
    Pelvane app(env, {{"PELVANE_TEST_HOLD_GUI_THREAD", "1"}});
    ASSERT_TRUE(app.waitFor("holding the GUI thread")) << app.log.constData();
    ::kill(static_cast<pid_t>(app.process.processId()), SIGTERM);
    ASSERT_TRUE(app.process.waitForFinished(aMinute)) << "the program kept running\n" << app.log.constData();
    EXPECT_TRUE(app.endedByItsOwnExit(true));
    EXPECT_TRUE(app.log.contains("pelvane quit without its GUI thread")) << app.log.constData();
}

// Started from a terminal in a session without a runtime folder, the program says nothing unless asked: not
// its own progress, not Qt's warning about the folder, not the media player's list of decoders it tried.
TEST(Launch, SaysNothingOnStderrUnlessAsked) {
    ASSERT_TRUE(test::hasDisplay()) << "needs the virtual desktop of make test";
    QTemporaryDir home;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("XDG_RUNTIME_DIR");
    env.remove("QT_LOGGING_RULES");
    keepHomeIn(env, home);
    Pelvane app(env, {}, false);
    // Up once its icon sits in the tray host's panel.
    EXPECT_TRUE(waitUntil([&] {
        const QString panel = run("xdotool", {"search", "--classname", "^panel$"}, env).section('\n', 0, 0);
        return !panel.isEmpty() && run("xwininfo", {"-id", panel, "-tree"}, env).contains("\"pelvane\"");
    }, aMinute));
    ASSERT_TRUE(app.terminate());
    EXPECT_TRUE(app.endedByItsOwnExit());
    EXPECT_TRUE(app.log.isEmpty()) << app.log.constData();
}

// Nor does a video opened to trim: the player's decoder asks for hardware this machine may not have, and FFmpeg
// may not say so on stderr. The program leaves the VDPAU library's search for a driver as it is: a driver it
// finds on the library search path is asked for a device, and where none opens, the library's own line is its
// to print.
TEST(Launch, OpensAVideoToTrimWithNoWordOfItsOwnOnStderr) {
    ASSERT_TRUE(test::hasDisplay()) << "needs the virtual desktop of make test";
    const QString drivers = test::binaryDir() + "/Tests/pelvane/App/vdpau";
    ASSERT_TRUE(QFile::exists(drivers + "/libvdpau_counting.so"));
    for (const bool driver : {false, true}) {
        SCOPED_TRACE(driver ? "a driver on the library search path" : "the machine's own drivers");
        QTemporaryDir home;
        const QString movie = home.filePath("clip.mp4");
        ASSERT_TRUE(test::writeMovie(QFile::encodeName(movie).toStdString(), {.width = 320, .height = 180}));
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove("QT_LOGGING_RULES");
        keepHomeIn(env, home);
        env.insert("PELVANE_TEST_TRIM", movie);
        const QString calls = home.filePath("driver-calls");
        if (driver) {
            env.insert("VDPAU_DRIVER", "counting");
            env.insert("LD_LIBRARY_PATH", drivers + ':' + env.value("LD_LIBRARY_PATH"));
            env.insert("COUNTING_DRIVER_CALLS", calls);
        }
        Pelvane app(env, {}, false);
        // The decoder is open once the video's first picture shows in the middle of the window's player.
        const auto pictureShown = [&] {
            const QString window = run("xdotool", {"search", "--name", "^Trim · clip\\.mp4$"}, env).section('\n', 0, 0);
            if (window.isEmpty()) return false;
            QMap<QString, int> geometry;
            for (const QString& line : run("xdotool", {"getwindowgeometry", "--shell", window}, env).split('\n'))
                geometry.insert(line.section('=', 0, 0), line.section('=', 1).toInt());
            const QPoint middle(geometry["X"] + geometry["WIDTH"] / 2, geometry["Y"] + geometry["HEIGHT"] * 2 / 5);
            for (QScreen* screen : QGuiApplication::screens()) {
                // Both in pixels of the root window on a monitor shown at 1x.
                if (screen->devicePixelRatio() != 1 || !screen->geometry().contains(middle)) continue;
                const QPoint at = middle - screen->geometry().topLeft();
                return qGray(screen->grabWindow(0, at.x(), at.y(), 1, 1).toImage().pixel(0, 0)) > 40;
            }
            return false;
        };
        EXPECT_TRUE(waitUntil(pictureShown, aMinute)) << "the video never showed";
        ASSERT_TRUE(app.terminate());
        EXPECT_TRUE(app.endedByItsOwnExit());
        if (driver) {
            QFile called(calls);
            EXPECT_TRUE(called.open(QIODevice::ReadOnly) && called.readAll().startsWith("device\n"))
                << "the player never asked the driver for a device";
            EXPECT_TRUE(app.log.isEmpty()) << app.log.constData();
        } else {
            QByteArrayList others = app.log.split('\n');
            others.removeIf([](const QByteArray& line) {
                return line.isEmpty() || line.startsWith("Failed to open VDPAU backend ");
            });
            EXPECT_TRUE(others.isEmpty()) << app.log.constData();
        }
    }
}

// Quitting while the trim window plays a video with sound, by a session's SIGTERM and by Ctrl+Q in the window:
// the player lets go of the sound server while the program still runs, and the program ends with status 0.
TEST(Launch, QuitsCleanlyWhileATrimWindowPlaysWithSound) {
    ASSERT_TRUE(test::hasDisplay()) << "needs the virtual desktop of make test";
    QTemporaryDir home;
    const QString movie = home.filePath("clip.mp4");
    ASSERT_TRUE(test::writeMovie(QFile::encodeName(movie).toStdString(),
                                 {.width = 320, .height = 180, .frames = 1800, .tone = true}));
    for (const bool bySignal : {true, false}) {
        SCOPED_TRACE(bySignal ? "SIGTERM" : "Ctrl+Q");
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        const QString data = home.filePath(bySignal ? "signal" : "key");
        env.insert("XDG_CONFIG_HOME", data + "/config");
        env.insert("XDG_DATA_HOME", data + "/data");
        env.insert("XDG_CACHE_HOME", data + "/cache");
        env.insert("PELVANE_TEST_TRIM", movie);
        Pelvane app(env);
        QString window;
        ASSERT_TRUE(waitUntil([&] {
            window = run("xdotool", {"search", "--onlyvisible", "--name", "^Trim · clip\\.mp4$"}, env).section('\n', 0, 0);
            return !window.isEmpty();
        }, aMinute)) << app.log.constData();
        const auto playing = [&] {
            const QString inputs = run("pactl", {"list", "sink-inputs"}, env);
            return inputs.contains(QString("application.process.id = \"%1\"").arg(app.process.processId()));
        };
        // Play sits at the left of the bar above the buttons, which shows once the video has been read.
        ASSERT_TRUE(waitUntil([&] {
            QMap<QString, int> geometry;
            for (const QString& line : run("xdotool", {"getwindowgeometry", "--shell", window}, env).split('\n'))
                geometry.insert(line.section('=', 0, 0), line.section('=', 1).toInt());
            run("xdotool", {"mousemove", "--window", window, "32", QString::number(geometry["HEIGHT"] - 70), "click", "1"},
                env);
            return waitUntil(playing, 5000);
        }, aMinute)) << "the video never played with sound\n" << app.log.constData();
        if (bySignal) {
            ::kill(static_cast<pid_t>(app.process.processId()), SIGTERM);
        } else {
            run("xdotool", {"windowactivate", "--sync", window}, env);
            run("xdotool", {"key", "ctrl+q"}, env);
        }
        ASSERT_TRUE(app.process.waitForFinished(aMinute)) << "the program kept running";
        app.log += app.process.readAll();
        EXPECT_TRUE(app.endedByItsOwnExit());
        EXPECT_TRUE(app.log.contains("pelvane quit")) << app.log.constData();
    }
}

// Quitting at many moments while the trim window's player starts to play a video with sound and the shown history
// decodes its preview: every quit ends the program by its own exit, with status 0 and no crash record. The sound
// output's connection to the sound server is busy then, which is when a library's teardown at the end of the
// process could abort.
TEST(Launch, QuittingWhileTheTrimPlayerAndTheHistoryPreviewStartEndsByItsOwnExit) {
    ASSERT_TRUE(test::hasDisplay()) << "needs the virtual desktop of make test";
    QTemporaryDir home;
    const QString shots = home.filePath("Shots");
    ASSERT_TRUE(QDir().mkpath(shots));
    {
        UserDefaults defaults(home.filePath("config") + "/pelvane/settings.json");
        AppSettings settings(defaults, home.filePath("config") + "/autostart/pelvane.desktop");
        settings.setSaveDirectoryPath(shots);
    }
    // Named as the program names its recordings, so that the history lists it.
    const QString movie = shots + "/pelvane-2026-01-01 at 10.00.00.mp4";
    ASSERT_TRUE(test::writeMovie(QFile::encodeName(movie).toStdString(),
                                 {.width = 320, .height = 180, .frames = 900, .tone = true}));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    keepHomeIn(env, home);
    env.insert("PELVANE_TEST_TRIM", movie);
    env.insert("PELVANE_SHOW_HISTORY", "1");
    const QString title = "^Trim · " + QRegularExpression::escape(QFileInfo(movie).fileName()) + "$";
    for (int round = 0; round < 18; ++round) {
        // The quit comes 0 to 170 ms after Play, or, every third round, 10 to 85 ms after the preview's decoding
        // began.
        const bool atPlay = round % 3 != 2;
        const int delay = atPlay ? round * 10 : round * 5;
        SCOPED_TRACE(QString("%1 ms after %2").arg(delay).arg(atPlay ? "Play" : "the preview began").toStdString());
        Pelvane app(env, {{"QT_LOGGING_RULES", "pelvane.*.info=true;pelvane.Thumbnails.debug=true"}});
        ASSERT_TRUE(app.waitFor("decoding the preview of " + QFile::encodeName(movie))) << app.log.constData();
        if (atPlay) {
            QString window;
            ASSERT_TRUE(waitUntil([&] {
                window = run("xdotool", {"search", "--onlyvisible", "--name", title}, env).section('\n', 0, 0);
                return !window.isEmpty();
            }, aMinute)) << app.log.constData();
            // Play sits at the left of the bar above the buttons, which shows once the video has been read; the
            // click comes until the player's sound reaches the server.
            ASSERT_TRUE(waitUntil([&] {
                QMap<QString, int> geometry;
                for (const QString& line : run("xdotool", {"getwindowgeometry", "--shell", window}, env).split('\n'))
                    geometry.insert(line.section('=', 0, 0), line.section('=', 1).toInt());
                run("xdotool",
                    {"mousemove", "--window", window, "32", QString::number(geometry["HEIGHT"] - 70), "click", "1"}, env);
                return waitUntil([&] {
                    return run("pactl", {"list", "sink-inputs"}, env)
                        .contains(QString("application.process.id = \"%1\"").arg(app.process.processId()));
                }, 1000);
            }, aMinute)) << "the video never played with sound\n" << app.log.constData();
        }
        QTest::qWait(delay);
        ASSERT_TRUE(app.terminate()) << "the program kept running\n" << app.log.constData();
        EXPECT_TRUE(app.endedByItsOwnExit());
        EXPECT_TRUE(app.log.contains("pelvane quit")) << app.log.constData();
        if (HasFailure()) break;
    }
}

// Files named as recordings that are of another kind (playlists, a concat list, a Matroska movie, a sound), in
// the save folder and in the folder of recordings in progress, with the history shown and the trim window asked
// for a live playlist, which FFmpeg left to guess would wait on for ever: the window shows and says the video
// can't be read, the previews give up, recovery keeps the leftovers as they are, and a quit ends the program by
// its own exit without leaving work behind.
TEST(Launch, FilesOfAnotherKindNamedAsRecordingsHoldNothingUp) {
    ASSERT_TRUE(test::hasDisplay()) << "needs the virtual desktop of make test";
    QTemporaryDir home;
    const QString shots = home.filePath("Shots");
    const QString inProgress = home.filePath("data") + "/pelvane/Recordings";
    ASSERT_TRUE(makeFolders(home, shots, inProgress));
    const std::vector<test::ForeignFile> saved =
        test::writeForeignFiles(QFile::encodeName(shots).toStdString(), "pelvane-2026-01-01 at 10.00.00 ");
    const std::vector<test::ForeignFile> left = test::writeForeignFiles(QFile::encodeName(inProgress).toStdString(), "");
    ASSERT_TRUE(test::writeMovie(QFile::encodeName(shots + "/pelvane-2026-01-01 at 09.00.00.mp4").toStdString(),
                                 {.width = 320, .height = 180}));
    // The playlist whose segment lies at a closed address: FFmpeg's playlist reader waits on it for ever.
    ASSERT_EQ(saved[1].kind, "network-playlist");
    const QString playlist = QFile::decodeName(saved[1].path.c_str());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    keepHomeIn(env, home);
    env.insert("PELVANE_TEST_TRIM", playlist);
    env.insert("PELVANE_SHOW_HISTORY", "1");
    Pelvane app(env, {{"QT_LOGGING_RULES", "pelvane.*.info=true;pelvane.Thumbnails.debug=true"}});
    const QString title = "^Trim · " + QRegularExpression::escape(QFileInfo(playlist).fileName()) + "$";
    EXPECT_TRUE(waitUntil([&] {
        return !run("xdotool", {"search", "--onlyvisible", "--name", title}, env).isEmpty();
    }, aMinute)) << "the trim window never showed\n" << app.log.constData();
    EXPECT_TRUE(app.waitFor(QFile::encodeName(playlist) + " couldn't be read as a video")) << app.log.constData();
    EXPECT_TRUE(app.waitFor("no preview can be made of ")) << app.log.constData();
    EXPECT_TRUE(waitUntil([&] {
        app.process.waitForReadyRead(100);
        app.log += app.process.readAll();
        return app.log.count("recovered the recording ") == qsizetype(left.size());
    }, aMinute)) << app.log.constData();
    ASSERT_TRUE(app.terminate()) << "the program kept running\n" << app.log.constData();
    EXPECT_TRUE(app.endedByItsOwnExit());
    EXPECT_TRUE(app.log.contains("pelvane quit")) << app.log.constData();
    EXPECT_FALSE(app.log.contains("without waiting")) << app.log.constData();
    // Every preview begun was given up, none left waiting.
    const QRegularExpression begun("decoding the preview of (.*)$", QRegularExpression::MultilineOption);
    for (auto it = begun.globalMatch(QString::fromUtf8(app.log)); it.hasNext();) {
        const QString path = it.next().captured(1);
        if (path.endsWith(" at 09.00.00.mp4")) continue;
        EXPECT_TRUE(app.log.contains("no preview can be made of " + path.toUtf8())) << path.toStdString();
    }
    // The leftovers went to the save folder as they were.
    const QStringList savedNames = QDir(shots).entryList({"*.mp4"}, QDir::Files);
    for (const test::ForeignFile& leftover : left) {
        SCOPED_TRACE(leftover.kind);
        EXPECT_FALSE(QFile::exists(QFile::decodeName(leftover.path.c_str())));
    }
    EXPECT_EQ(savedNames.size(), int(saved.size() + left.size() + 1)) << savedNames.join(", ").toStdString();
}

// A GIF to trim that is a FIFO: its open would wait for a writer that never comes, and the quit with it. The window
// says at once that the GIF can't be read, and a quit ends the program without leaving work behind.
TEST(Launch, AGIFToTrimThatIsAFifoIsSaidUnreadableAndHoldsUpNoQuit) {
    ASSERT_TRUE(test::hasDisplay()) << "needs the virtual desktop of make test";
    QTemporaryDir home;
    const QString fifo = home.filePath("pipe.gif");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    keepHomeIn(env, home);
    env.insert("PELVANE_TEST_TRIM", fifo);
    Pelvane app(env);
    EXPECT_TRUE(app.waitFor("reading " + QFile::encodeName(fifo) + " for trimming failed: The GIF couldn't be read."))
        << app.log.constData();
    ASSERT_TRUE(app.terminate()) << "the program kept running\n" << app.log.constData();
    EXPECT_TRUE(app.endedByItsOwnExit());
    EXPECT_TRUE(app.log.contains("pelvane quit")) << app.log.constData();
    EXPECT_FALSE(app.log.contains("without waiting")) << app.log.constData();
}

// A leftover recording of a crash whose every one of many `moov` boxes FFmpeg reports on, read by recovery and by
// the history at start: FFmpeg's lines go through the program's log from the start, so the program says nothing
// on stderr unless asked, and when asked says the line a few times with how often, never once a box.
TEST(Launch, FFmpegsLinesAboutALeftoverGoThroughTheLogFolded) {
    ASSERT_TRUE(test::hasDisplay()) << "needs the virtual desktop of make test";
    constexpr int boxes = 20000;
    for (const bool asked : {false, true}) {
        SCOPED_TRACE(asked ? "info asked for" : "no logging rules");
        QTemporaryDir home;
        const QString shots = home.filePath("Shots");
        const QString inProgress = home.filePath("data") + "/pelvane/Recordings";
        ASSERT_TRUE(makeFolders(home, shots, inProgress));
        const std::string leftover = QFile::encodeName(inProgress + "/leftover.mp4").toStdString();
        ASSERT_TRUE(test::writeMovie(leftover, {.width = 64, .height = 48, .frames = 10, .fragmented = true}));
        std::string bytes = test::fileBytes(leftover);
        const std::vector<test::BoxSpan> spans = test::wholeBoxes(bytes);
        const auto moov = std::find_if(spans.begin(), spans.end(), [](const test::BoxSpan& box) { return box.type == "moov"; });
        ASSERT_NE(moov, spans.end());
        std::string copies;
        for (int i = 0; i < boxes; ++i) copies += std::string("\0\0\0\x08moov", 8);
        bytes.insert(moov->end, copies);
        {
            QFile file(QFile::decodeName(leftover.c_str()));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            ASSERT_EQ(file.write(bytes.data(), qint64(bytes.size())), qint64(bytes.size()));
        }
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove("QT_LOGGING_RULES");
        keepHomeIn(env, home);
        env.insert("PELVANE_SHOW_HISTORY", "1");
        Pelvane app(env, {}, asked);
        // Recovered into the save folder, and listed there by the history, which reads it again.
        const auto saved = [&] { return QDir(shots).entryList({"*.mp4"}, QDir::Files); };
        EXPECT_TRUE(waitUntil([&] {
            app.process.waitForReadyRead(100);
            app.log += app.process.readAll();
            return saved().size() == 1 && !QFile::exists(QFile::decodeName(leftover.c_str()));
        }, aMinute)) << app.log.left(4000).constData();
        // The history's read of it comes after: a few seconds for it to be said, were it said.
        QTest::qWait(3000);
        ASSERT_TRUE(app.terminate()) << "the program kept running";
        EXPECT_TRUE(app.endedByItsOwnExit());
        const qsizetype said = app.log.count("Found duplicated MOOV Atom");
        if (!asked) {
            EXPECT_TRUE(app.log.isEmpty()) << app.log.left(4000).constData();
            continue;
        }
        EXPECT_TRUE(app.log.contains("recovered the recording ")) << app.log.left(4000).constData();
        EXPECT_GT(said, 0) << app.log.left(4000).constData();
        EXPECT_TRUE(app.log.contains("Found duplicated MOOV Atom. Skipped it (said 10000 times)"))
            << app.log.left(4000).constData();
        // Once, at each power of ten and in all, for each read of the file.
        EXPECT_LT(said, 100) << app.log.left(4000).constData();
    }
}

// A termination signal (a session's SIGTERM, Ctrl+C, a closed terminal) at any moment of the start, once the program
// runs its own code (it has made a thread): the program quits as asked, by its own exit with status 0, and is never
// ended by the signal. The moments are the start's own steps, told by how many threads it has made.
TEST(Launch, ATerminationSignalAtAnyMomentOfTheStartEndsItByItsOwnExit) {
    ASSERT_TRUE(test::hasDisplay()) << "needs the virtual desktop of make test";
    QTemporaryDir home;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    keepHomeIn(env, home);
    const int kinds[] = {SIGTERM, SIGINT, SIGHUP};
    for (int threads = 2; threads <= 13; ++threads) {
        const int signal = kinds[threads % 3];
        SCOPED_TRACE(QString("%1 at %2 threads").arg(strsignal(signal)).arg(threads).toStdString());
        Pelvane app(env);
        const QDir tasks(QString("/proc/%1/task").arg(app.process.processId()));
        // Read without letting the event loop run, so that the signal follows the count at once; a start that
        // is done with fewer threads is signalled once it is up.
        for (QDeadlineTimer deadline(aMinute); !deadline.hasExpired() && app.running();) {
            if (tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot).size() >= threads) break;
            if (app.log.contains("status item created")) break;
            if (app.process.bytesAvailable() > 0 || app.process.waitForReadyRead(0)) app.log += app.process.readAll();
        }
        ASSERT_TRUE(app.running()) << app.log.constData();
        ::kill(static_cast<pid_t>(app.process.processId()), signal);
        ASSERT_TRUE(app.process.waitForFinished(30000)) << "the program kept running\n" << app.log.constData();
        EXPECT_TRUE(app.endedByItsOwnExit());
        if (HasFailure()) break;
    }
}

// The signals the process ignores and those it catches, from its status: bit n-1 for signal n.
bool signalIn(qint64 pid, const char* field, int signal) {
    QFile status(QString("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly)) return false;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(field)) return line.mid(qstrlen(field)).trimmed().toULongLong(nullptr, 16) & (1ULL << (signal - 1));
    return false;
}

// Started with SIGHUP or SIGINT ignored (by nohup, a launcher, or as a background job of a script), the program
// keeps it ignored and outlives the terminal that closes; SIGTERM still quits it cleanly. (At their defaults, both
// quit it cleanly: see the test above.)
TEST(Launch, ASignalIgnoredAtTheStartStaysIgnored) {
    ASSERT_TRUE(test::hasDisplay()) << "needs the virtual desktop of make test";
    QTemporaryDir home;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    keepHomeIn(env, home);
    for (const int ignored : {SIGHUP, SIGINT}) {
        SCOPED_TRACE(strsignal(ignored));
        Pelvane app(env, {}, true, ignored);
        ASSERT_TRUE(app.waitFor("status item created")) << app.log.constData();
        const qint64 pid = app.process.processId();
        EXPECT_TRUE(signalIn(pid, "SigIgn:", ignored));
        EXPECT_FALSE(signalIn(pid, "SigCgt:", ignored));
        EXPECT_TRUE(signalIn(pid, "SigCgt:", SIGTERM));
        ::kill(pid_t(pid), ignored);
        // Time for a quit, were one coming.
        ASSERT_FALSE(app.process.waitForFinished(3000)) << "ended by an ignored signal\n" << app.log.constData();
        app.log += app.process.readAll();
        EXPECT_FALSE(app.log.contains("quitting")) << app.log.constData();
        ASSERT_TRUE(app.terminate()) << "the program kept running\n" << app.log.constData();
        EXPECT_TRUE(app.endedByItsOwnExit());
    }
}

// SIGTERM quits the program cleanly also when it started with SIGTERM ignored or blocked.
TEST(Launch, ASIGTERMIgnoredOrBlockedAtTheStartStillQuitsCleanly) {
    ASSERT_TRUE(test::hasDisplay()) << "needs the virtual desktop of make test";
    QTemporaryDir home;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    keepHomeIn(env, home);
    for (const bool ignored : {true, false}) {
        SCOPED_TRACE(ignored ? "ignored" : "blocked");
        Pelvane app(env, {}, true, ignored ? SIGTERM : 0, ignored ? 0 : SIGTERM);
        ASSERT_TRUE(app.waitFor("status item created")) << app.log.constData();
        ASSERT_TRUE(app.terminate()) << "SIGTERM did not end it\n" << app.log.constData();
        EXPECT_TRUE(app.endedByItsOwnExit());
    }
}

// A crash record the last run left: a signal that came after its quit had saved and closed everything is no crash
// to report, and the next start neither announces nor keeps it; one that came before is announced.
TEST(Launch, ASignalAfterACleanQuitIsNotAnnouncedAndOneBeforeItIs) {
    ASSERT_TRUE(test::hasDisplay()) << "needs the virtual desktop of make test";
    for (const bool afterQuit : {true, false}) {
        SCOPED_TRACE(afterQuit ? "after a clean quit" : "before the quit was done");
        QTemporaryDir home;
        const QString reports = home.filePath("data/com.tallowin.pelvane/Reports");
        ASSERT_TRUE(QDir().mkpath(reports + "/pending"));
        for (const QString& folder : {home.filePath("data/com.tallowin.pelvane"), reports, reports + "/pending"})
            QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        QFile record(reports + "/pending/4242-1.crash");
        ASSERT_TRUE(record.open(QIODevice::WriteOnly));
        record.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        record.write(QString("signal=6\ncode=-6\naddress=0x0\ntime=%1\npid=4242\ntid=4242\nversion=1.0\nbuild=1\n%2"
                             "frames:\n/usr/lib/libpulse.so.0(+0x1234) [0x7f0000001234]\nimages:\n")
                         .arg(QDateTime::currentSecsSinceEpoch())
                         .arg(afterQuit ? "afterCleanQuit=1\n" : "")
                         .toUtf8());
        record.close();
        NoticeMonitor notices;
        ASSERT_TRUE(notices.listening);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        keepHomeIn(env, home);
        Pelvane app(env);
        ASSERT_TRUE(app.waitFor("status item created")) << app.log.constData();
        if (afterQuit) {
            ASSERT_TRUE(app.waitFor("the last run ended by SIGABRT after a clean quit")) << app.log.constData();
            // Time for a notice, were one coming.
            QTest::qWait(3000);
            EXPECT_FALSE(notices.all().contains("quit unexpectedly")) << notices.all().constData();
            EXPECT_TRUE(QDir(reports + "/crashes").entryList(QDir::Files).isEmpty());
        } else {
            EXPECT_TRUE(notices.waitFor("quit unexpectedly")) << notices.all().constData() << app.log.constData();
            EXPECT_EQ(QDir(reports + "/crashes").entryList(QDir::Files).size(), 1);
        }
        ASSERT_TRUE(app.terminate());
        EXPECT_TRUE(app.endedByItsOwnExit());
    }
}

TEST(Launch, WithoutATrayHostItSaysSoOnceAndDocksInAHostThatComesLater) {
    ASSERT_TRUE(test::hasDisplay()) << "needs the virtual desktop of make test";
    BareDisplay bare;
    ASSERT_TRUE(bare.valid()) << "Xvfb did not start";
    NoticeMonitor notices;
    ASSERT_TRUE(notices.listening);

    Pelvane app(bare.env);
    ASSERT_TRUE(app.waitFor("no system tray host")) << app.log.constData();
    EXPECT_TRUE(notices.waitFor("pelvane is running without a tray icon")) << notices.all().constData();

    bare.startTray();
    ASSERT_TRUE(app.waitFor("a system tray host appeared")) << app.log.constData();
    // The icon is embedded: the tray host's window now has a child of pelvane's.
    QString panel;
    ASSERT_TRUE(waitUntil([&] {
        panel = run("xdotool", {"search", "--classname", "^panel$"}, bare.env).section('\n', 0, 0);
        return !panel.isEmpty();
    }, aMinute));
    EXPECT_TRUE(waitUntil([&] { return run("xwininfo", {"-id", panel, "-tree"}, bare.env).contains("\"pelvane\""); }, aMinute))
        << qPrintable(run("xwininfo", {"-id", panel, "-tree"}, bare.env));

    ASSERT_TRUE(app.terminate());
    EXPECT_EQ(app.log.count("no system tray host"), 1) << app.log.constData();
    EXPECT_EQ(notices.all().count("pelvane is running without a tray icon"), 1) << notices.all().constData();
}

// Off X11 nothing can be captured: the start says how to reach an X11 session, on screen and on stderr, and
// nothing about hotkeys or a tray; where no X display can be reached at all, it says so too rather than abort.
TEST(Launch, OffX11ItSaysHowToReachAnX11Session) {
    ASSERT_TRUE(test::hasDisplay()) << "needs the virtual desktop of make test";
    const struct {
        const char* name;
        const char* variable;
        const char* value;  // none: the variable is unset
    } cases[] = {
        {"another platform", "QT_QPA_PLATFORM", "offscreen"},
        {"no X display", "DISPLAY", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NoticeMonitor notices;
        ASSERT_TRUE(notices.listening);
        QTemporaryDir home;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove("QT_LOGGING_RULES");
        if (c.value)
            env.insert(c.variable, c.value);
        else
            env.remove(c.variable);
        keepHomeIn(env, home);
        const QByteArray instruction = "Log in to an X11 session, or start pelvane with QT_QPA_PLATFORM=xcb to run "
                                       "it under XWayland.";
        Pelvane app(env, {}, false);
        ASSERT_TRUE(app.waitFor(instruction)) << app.log.constData();
        EXPECT_TRUE(notices.waitFor(instruction)) << notices.all().constData();
        ASSERT_TRUE(app.terminate());
        EXPECT_TRUE(app.endedByItsOwnExit());
        EXPECT_EQ(notices.all().count("pelvane needs an X11 session"), 1) << notices.all().constData();
        for (const char* elsewhere : {"tray icon", "pelvane is ready", "hotkeys to capture"})
            EXPECT_FALSE(notices.all().contains(elsewhere)) << elsewhere;
        // Qt's own lines say which platform failed; of ours there is the one.
        QByteArrayList ours = app.log.trimmed().split('\n');
        ours.removeIf([](const QByteArray& line) { return line.startsWith("qt.qpa."); });
        ASSERT_EQ(ours.size(), 1) << app.log.constData();
        EXPECT_TRUE(ours[0].contains("pelvane needs an X11 session: pelvane captures")) << app.log.constData();
        // Nor is the start taken for a crash, to be reported at the next one.
        EXPECT_FALSE(QDirIterator(home.path(), {"*.crash"}, QDir::Files, QDirIterator::Subdirectories).hasNext());
    }
}
