// Real pelvane processes on the test desktop's session bus.
#include "Halvor/SingleInstance.h"
#include "Models/AppSettings.h"
#include "Platform/GlobalHotkeys.h"
#include "pelvane/Support/Fakes.h"
#include "pelvane/Support/ShellFakes.h"
#include "Support/ProgramEnd.h"
#include "Support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDir>
#include <QFile>
#include <QDeadlineTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>
#include <functional>
#include <limits>
#include <unistd.h>
#include <utility>

using namespace pelvane;

namespace {

// One copy of the program and what it has logged so far.
struct Copy {
    QProcess process;
    QByteArray log;

    void start(QProcessEnvironment env = QProcessEnvironment::systemEnvironment()) {
        env.insert("QT_LOGGING_RULES", "pelvane.*.info=true");
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(test::binaryDir() + "/Sources/pelvane/pelvane", {});
    }
    bool running() const { return process.state() != QProcess::NotRunning; }
    void read() { log += process.readAll(); }
    // Hot-key ids the copy registered.
    QSet<QString> registered() const {
        QSet<QString> ids;
        static const QRegularExpression line("registered (\\d+) ");
        for (auto it = line.globalMatch(QString::fromUtf8(log)); it.hasNext();) ids.insert(it.next().captured(1));
        return ids;
    }
    void stop() {
        if (!running()) return;
        ::kill(static_cast<pid_t>(process.processId()), SIGTERM);
        if (!process.waitForFinished(30000)) process.kill();
        process.waitForFinished(5000);
    }
};

// Waits while `busy` holds, reading both copies, for up to a minute.
template <typename Busy>
void waitWhile(Copy& a, Copy& b, Busy busy) {
    for (int i = 0; i < 600 && busy(); ++i) {
        QTest::qWait(100);
        a.read();
        b.read();
    }
}

std::unique_ptr<QProcess> startPelvane() {
    auto app = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_LOGGING_RULES", "pelvane.*.info=true");
    app->setProcessEnvironment(env);
    app->setProcessChannelMode(QProcess::MergedChannels);
    app->start(test::binaryDir() + "/Sources/pelvane/pelvane", {});
    EXPECT_TRUE(app->waitForStarted(30000));
    QByteArray output;
    for (QDeadlineTimer deadline(60000); !output.contains("pelvane launched") && !deadline.hasExpired();) {
        app->waitForReadyRead(100);
        output += app->readAll();
    }
    EXPECT_TRUE(output.contains("pelvane launched")) << output.constData();
    return app;
}

// An environment as /proc shows it: NUL-terminated entries.
QByteArray environmentOf(const QByteArray& display, const QByteArray& bus) {
    return "HOME=/home/u" + QByteArray(1, '\0') + "DISPLAY=" + display + QByteArray(1, '\0') +
           "DBUS_SESSION_BUS_ADDRESS=" + bus + QByteArray(1, '\0');
}

// A process below a fake /proc: its executable link, its start time and, unless null, its environment.
void fakeProcess(const QString& proc, const QString& pid, const QString& target, int start, const QByteArray& environment) {
    QDir(proc).mkdir(pid);
    QFile::link(target, proc + "/" + pid + "/exe");
    QFile stat(proc + "/" + pid + "/stat");
    ASSERT_TRUE(stat.open(QIODevice::WriteOnly));
    // The command name may itself hold ") ".
    stat.write(pid.toUtf8() + " (pel) vane) S 1 1 1 0 -1 4194560 100 0 0 0 1 1 0 0 20 0 3 0 " + QByteArray::number(start) +
               " 1000 100\n");
    if (environment.isNull()) return;
    QFile file(proc + "/" + pid + "/environ");
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(environment);
}

}  // namespace

TEST(SingleInstanceDesktop, ASecondCopyMakesTheFirstQuit) {
    ASSERT_TRUE(test::hasDisplay()) << "needs the virtual desktop of make test";
    auto first = startPelvane();
    auto second = startPelvane();
    const QProcessEnvironment env = first->processEnvironment();
    const QString dataHome = env.value("XDG_DATA_HOME", env.value("HOME") + "/.local/share");
    EXPECT_TRUE(first->waitForFinished(30000)) << "the first copy kept running";
    EXPECT_TRUE(test::endedByItsOwnExit(*first, dataHome, first->readAll()));
    EXPECT_EQ(second->state(), QProcess::Running);
    ASSERT_GT(second->processId(), 0);
    ::kill(static_cast<pid_t>(second->processId()), SIGTERM);
    EXPECT_TRUE(second->waitForFinished(30000));
    EXPECT_TRUE(test::endedByItsOwnExit(*second, dataHome, second->readAll()));
}

// Both copies hear each other's claim; the older one holds the hot keys until it has quit.
TEST(SingleInstanceDesktop, OfTwoCopiesStartedTogetherTheNewerSurvivesWithEveryHotkey) {
    ASSERT_TRUE(test::hasDisplay()) << "needs the virtual desktop of make test";
    auto probe = X11GlobalHotkeys::create();
    ASSERT_TRUE(probe);
    test::TempSettings defaults;
    const AppSettings& s = defaults.settings;
    const Hotkey keys[] = {s.hotkeyRegion(), s.hotkeyAllDisplays(), s.hotkeyText(), s.hotkeyWindow(),
                           s.hotkeyHistory(), s.hotkeyGIF(), s.hotkeyVideo()};

    for (int pair = 0; pair < 20; ++pair) {
        SCOPED_TRACE(pair);
        Copy older, newer;
        older.start();
        newer.start();
        // Launches within one clock tick are told apart by process id, which can wrap around between the two;
        // then the program takes the older copy for the newer, consistently, and that one stays.
        const auto pid = [](Copy& copy) {
            return copy.process.waitForStarted(30000) ? static_cast<pid_t>(copy.process.processId()) : pid_t(0);
        };
        const pid_t olderPid = pid(older), newerPid = pid(newer);
        const auto olderTick = halvor::SingleInstance::startTime("/proc", olderPid);
        const auto newerTick = halvor::SingleInstance::startTime("/proc", newerPid);
        const bool wrapped = olderTick && newerTick && *olderTick == *newerTick && olderPid > newerPid;
        Copy& leaving = wrapped ? newer : older;
        Copy& staying = wrapped ? older : newer;
        waitWhile(older, newer, [&] { return older.running() && newer.running(); });
        EXPECT_FALSE(leaving.running()) << "the older copy kept running";
        // The survivor settles its hot keys (retrying those the other copy still held).
        waitWhile(older, newer, [&] {
            return staying.running() && staying.registered().size() < 7 &&
                   !staying.log.contains("could not grab the keys of hot key");
        });
        ASSERT_TRUE(staying.running()) << "no copy survived\n" << older.log.constData() << "\n" << newer.log.constData();
        EXPECT_EQ(staying.registered().size(), 7) << staying.log.constData();
        // Another client cannot take any of them: the survivor holds every one.
        for (const Hotkey& key : keys) {
            const int status = probe->grab(99, key.keyCode, key.modifierFlagsRaw);
            EXPECT_EQ(status, 10) << "not held: " << qPrintable(key.displayString());
            if (status == 0) probe->ungrab(99);
        }
        EXPECT_TRUE(staying.running());
        newer.stop();
        older.stop();
    }
}

// A claim of this user's that names an earlier launch leaves the running copy alone; a later one ends it.
TEST(SingleInstanceDesktop, OnlyAClaimOfANewerLaunchMakesTheCopyQuit) {
    ASSERT_TRUE(test::hasDisplay()) << "needs the virtual desktop of make test";
    Copy app, none;
    app.start();
    waitWhile(app, none, [&] { return app.running() && app.registered().size() < 7; });
    ASSERT_TRUE(app.running()) << app.log.constData();
    const auto claim = [](const QString& token, qulonglong launch) {
        QDBusMessage message = QDBusMessage::createSignal("/com/tallowin/pelvane/SingleInstance",
                                                          "com.tallowin.pelvane.singleInstance", "claim");
        message << token << QVariant::fromValue(launch);
        return QDBusConnection::sessionBus().send(message);
    };
    ASSERT_TRUE(claim("1", 1));
    waitWhile(app, none, [&] { return app.running() && !app.log.contains("an older copy (1) claimed"); });
    EXPECT_TRUE(app.running()) << "quit for an older launch\n" << app.log.constData();
    ASSERT_TRUE(claim("2", std::numeric_limits<qulonglong>::max()));
    waitWhile(app, none, [&] { return app.running(); });
    EXPECT_FALSE(app.running());
    EXPECT_TRUE(app.log.contains("a newer copy (2) claimed; quitting")) << app.log.constData();
    app.stop();
}

// On a bus that admits every user, only a claim whose sender the bus knows to be of our user ends the copy: one
// of another user does not, nor one whose sender left before it could be checked.
TEST(SingleInstanceDesktop, OnlyAClaimTheBusKnowsToBeOfOurUserCounts) {
    ASSERT_TRUE(test::hasDisplay()) << "needs the virtual desktop of make test";
    if (::getuid() != 0) GTEST_SKIP() << "sending as another user needs root";
    test::PrivateBus bus(test::PrivateBus::Admits::everyUser);
    ASSERT_FALSE(bus.address().isEmpty());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DBUS_SESSION_BUS_ADDRESS", bus.address());
    Copy app, none;
    app.start(env);
    waitWhile(app, none, [&] { return app.running() && app.registered().size() < 7; });
    ASSERT_TRUE(app.running()) << app.log.constData();
    const pid_t pid = static_cast<pid_t>(app.process.processId());
    const QStringList asNobody{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    const struct {
        const char* name;
        QStringList user;  // how the sender runs: as another user, or as ours
        bool leaves;       // whether it has left the bus before the copy asks about it
        const char* logged;
        bool quits;
    } cases[] = {
        {"another user, still on the bus", asNobody, false, "a claim was dropped: another user sent it", false},
        {"another user, gone before the check", asNobody, true, "a claim was dropped: its sender's user is unknown", false},
        {"our user, gone before the check", {}, true, "a claim was dropped: its sender's user is unknown", false},
        {"our user, still on the bus", {}, false, "a newer copy (5) claimed; quitting", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(app.running());
        const qsizetype before = app.log.count(c.logged);
        QProcess sender;
        QProcessEnvironment senderEnv = QProcessEnvironment::systemEnvironment();
        QStringList command = c.user;
        if (c.leaves) {
            // Held while the claim is sent, so that the sender has left before the copy asks about it.
            ASSERT_EQ(::kill(pid, SIGSTOP), 0);
            command << "dbus-send" << "--bus=" + bus.address() << "--type=signal" << "/com/tallowin/pelvane/SingleInstance"
                    << "com.tallowin.pelvane.singleInstance.claim" << "string:3"
                    << "uint64:" + QString::number(std::numeric_limits<qulonglong>::max());
        } else {
            senderEnv.insert("PELVANE_CLAIM_PEER_BUS", bus.address());
            senderEnv.insert("QT_QPA_PLATFORM", "offscreen");
            command << QCoreApplication::applicationFilePath() << "--gtest_filter=ClaimPeer.*";
        }
        sender.setProcessEnvironment(senderEnv);
        sender.start(command[0], command.mid(1));
        if (c.leaves) {
            const bool sent = sender.waitForFinished(30000) && sender.exitStatus() == QProcess::NormalExit && sender.exitCode() == 0;
            ::kill(pid, SIGCONT);
            ASSERT_TRUE(sent) << sender.readAllStandardError().constData();
        }
        waitWhile(app, none, [&] { return app.running() && app.log.count(c.logged) == before; });
        EXPECT_GT(app.log.count(c.logged), before) << app.log.constData();
        if (c.quits) waitWhile(app, none, [&] { return app.running(); });
        else QTest::qWait(500);
        EXPECT_EQ(app.running(), !c.quits) << app.log.constData();
        if (c.leaves) continue;
        // The peer leaves the bus once its input closes.
        sender.closeWriteChannel();
        EXPECT_TRUE(sender.waitForFinished(30000));
        EXPECT_EQ(sender.exitCode(), 0) << sender.readAllStandardOutput().constData() << sender.readAllStandardError().constData();
    }
    EXPECT_FALSE(app.log.contains("a newer copy (3)")) << app.log.constData();
    app.stop();
}

// Not a test of its own: a claimant that stays on the bus until its input closes.
TEST(ClaimPeer, ClaimsAndStaysOnTheBus) {
    const QString address = qEnvironmentVariable("PELVANE_CLAIM_PEER_BUS");
    if (address.isEmpty()) GTEST_SKIP() << "runs as the claimant of the single-instance tests";
    {
        QDBusConnection bus = QDBusConnection::connectToBus(address, "claimant");
        ASSERT_TRUE(bus.isConnected()) << qPrintable(bus.lastError().message());
        QDBusMessage claim = QDBusMessage::createSignal("/com/tallowin/pelvane/SingleInstance",
                                                        "com.tallowin.pelvane.singleInstance", "claim");
        claim << QString("5") << QVariant::fromValue(std::numeric_limits<qulonglong>::max());
        ASSERT_TRUE(bus.send(claim));
        QFile input;
        ASSERT_TRUE(input.open(stdin, QIODevice::ReadOnly));
        input.readAll();
    }
    QDBusConnection::disconnectFromBus("claimant");
}

TEST(SingleInstance, ALaunchIsNewerByStartTimeThenByProcessId) {
    const struct {
        unsigned long long launch;
        pid_t pid;
        unsigned long long otherLaunch;
        pid_t otherPid;
        bool newer;
    } cases[] = {
        {200, 10, 100, 20, true},   // later start, lower pid
        {100, 20, 200, 10, false},  // earlier start, higher pid
        {100, 21, 100, 20, true},   // the same tick: the higher pid
        {100, 20, 100, 21, false},
        {100, 20, 100, 20, false},  // itself
    };
    for (const auto& c : cases)
        EXPECT_EQ(halvor::SingleInstance::isNewer(c.launch, c.pid, c.otherLaunch, c.otherPid), c.newer)
            << c.launch << "/" << c.pid << " vs " << c.otherLaunch << "/" << c.otherPid;
}
TEST(SingleInstance, RunningCopiesMatchTheExecutableUserAndSessionOnly) {
    // A /proc of symbolic links: ours (1), another copy (2), a copy replaced on disk (3), another program
    // (4), a copy started after ours (5), copies on another display and bus (6), on the same display with
    // another bus (7), on another display with the same bus (8), and one whose environment is unreadable (9).
    QTemporaryDir proc;
    const QString exe = "/opt/pelvane/bin/pelvane";
    const QByteArray here = environmentOf(":5", "unix:path=/run/a");
    const auto fake = [&](const QString& pid, const QString& target, int start, const QByteArray& environment) {
        fakeProcess(proc.path(), pid, target, start, environment);
    };
    fake("1", exe, 500, here);
    fake("2", exe, 400, here);
    fake("3", exe + " (deleted)", 300, here);
    fake("4", "/usr/bin/other", 200, here);
    fake("5", exe, 600, here);
    fake("6", exe, 100, environmentOf(":6", "unix:path=/run/b"));
    fake("7", exe, 100, environmentOf(":5.0", "unix:path=/run/b"));
    fake("8", exe, 100, environmentOf(":6", "unix:path=/run/a"));
    fake("9", exe, 100, QByteArray());
    const halvor::SingleInstance::Session session{":5", "unix:path=/run/a"};
    EXPECT_EQ(halvor::SingleInstance::startTime(proc.path(), 5), 600u);
    auto copies = halvor::SingleInstance::runningCopies(proc.path(), exe, ::getuid(), 1, session);
    std::sort(copies.begin(), copies.end());
    EXPECT_EQ(copies, (std::vector<pid_t>{2, 3, 7, 8}));
    EXPECT_TRUE(halvor::SingleInstance::runningCopies(proc.path(), exe, ::getuid() + 1, 1, session).empty());
    // Without readable start times every other copy of the session is asked.
    QFile::remove(proc.filePath("1/stat"));
    EXPECT_EQ(halvor::SingleInstance::runningCopies(proc.path(), exe, ::getuid(), 1, session).size(), 5u);
    // This process's own environment reads back as its session.
    const auto own = halvor::SingleInstance::Session::of("/proc", ::getpid());
    ASSERT_TRUE(own);
    EXPECT_EQ(own->display, qEnvironmentVariable("DISPLAY"));
    EXPECT_EQ(own->bus, qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS"));
}

// In an install root every version's program is a copy, whichever version started it; nothing outside the
// root's version folders is.
TEST(SingleInstance, RunningCopiesInAnInstallRootAreThoseOfEveryVersion) {
    QTemporaryDir proc, root;
    ASSERT_TRUE(QFile::link("1.1.0", root.filePath("current")));
    const QString exe = root.filePath("1.1.0/bin/pelvane");
    const QByteArray here = environmentOf(":5", "unix:path=/run/a");
    const struct {
        const char* target;
        bool copy;
    } cases[] = {
        {"1.0.0/bin/pelvane", true},
        {"0.9 beta/bin/pelvane", true},
        {"1.1.0/bin/pelvane", true},
        {"1.0.0/bin/other", false},
        {"1.0.0/lib/pelvane", false},
        {"1.0.0/bin/sub/pelvane", false},
        {"bin/pelvane", false},
        {"../elsewhere/bin/pelvane", false},
    };
    int pid = 2;
    for (const auto& c : cases) fakeProcess(proc.path(), QString::number(pid++), root.filePath(c.target), 100, here);
    fakeProcess(proc.path(), "1", exe, 500, here);
    const halvor::SingleInstance::Session session{":5", "unix:path=/run/a"};
    const auto copies = halvor::SingleInstance::runningCopies(proc.path(), exe, ::getuid(), 1, session, root.path());
    pid = 2;
    for (const auto& c : cases) {
        EXPECT_EQ(std::find(copies.begin(), copies.end(), pid_t(pid++)) != copies.end(), c.copy) << c.target;
    }
    // Without the root only the executable itself.
    EXPECT_EQ(halvor::SingleInstance::runningCopies(proc.path(), exe, ::getuid(), 1, session), std::vector<pid_t>{4});
}

// A copy on a second desktop (its own display and session bus) keeps running when one starts on this one.
TEST(SingleInstanceDesktop, ACopyOnAnotherDesktopIsLeftRunning) {
    ASSERT_TRUE(test::hasDisplay()) << "needs the virtual desktop of make test";
    // The second desktop keeps its folders in a temporary folder of its own, which must be empty once it stops,
    // and leaves nothing in the home folder of whoever started it.
    QTemporaryDir dir, home;
    const QString envFile = dir.filePath("other-desktop.env");
    const QString script = test::sourceDir() + "/scripts/test-desktop";
    const auto desktop = [&](const QString& verb) {
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("TMPDIR", dir.path());
        env.insert("HOME", home.path());
        for (const char* name : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"}) env.remove(name);
        process.setProcessEnvironment(env);
        process.start("bash", {script, verb, envFile});
        return process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    };
    ASSERT_EQ(desktop("start"), 0);
    struct Stop {
        std::function<int(const QString&)> desktop;
        QString path, home;
        bool stopped = false;
        void now() {
            if (std::exchange(stopped, true)) return;
            EXPECT_EQ(desktop("stop"), 0);
            const auto empty = [](const QString& folder) {
                return QDir(folder).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
            };
            EXPECT_TRUE(empty(path)) << "the stopped desktop left files behind";
            EXPECT_TRUE(empty(home)) << "the desktop wrote into the home folder";
        }
        ~Stop() { now(); }
    } stop{desktop, dir.path(), home.path()};
    QFile file(envFile);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QProcessEnvironment other = QProcessEnvironment::systemEnvironment();
    static const QRegularExpression line("^export (\\w+)='([^']*)'$");
    for (const QString& text : QString::fromUtf8(file.readAll()).split('\n'))
        if (const auto match = line.match(text); match.hasMatch()) other.insert(match.captured(1), match.captured(2));
    ASSERT_NE(other.value("DISPLAY"), qEnvironmentVariable("DISPLAY"));

    QProcess elsewhere;
    other.insert("QT_LOGGING_RULES", "pelvane.*.info=true");
    elsewhere.setProcessEnvironment(other);
    elsewhere.setProcessChannelMode(QProcess::MergedChannels);
    elsewhere.start(test::binaryDir() + "/Sources/pelvane/pelvane", {});
    ASSERT_TRUE(elsewhere.waitForStarted(30000));
    QByteArray output;
    for (QDeadlineTimer deadline(60000); !output.contains("pelvane launched") && !deadline.hasExpired();) {
        elsewhere.waitForReadyRead(100);
        output += elsewhere.readAll();
    }
    ASSERT_TRUE(output.contains("pelvane launched")) << output.constData();

    auto here = startPelvane();
    QTest::qWait(2000);
    EXPECT_EQ(elsewhere.state(), QProcess::Running) << "the copy on the other desktop quit";
    EXPECT_EQ(here->state(), QProcess::Running);
    for (QProcess* process : {&elsewhere, here.get()}) {
        if (process->state() == QProcess::NotRunning) continue;
        ::kill(static_cast<pid_t>(process->processId()), SIGTERM);
        if (!process->waitForFinished(30000)) process->kill();
    }
    stop.now();
}
