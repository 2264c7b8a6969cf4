// The real program's first start after an update: a version that crashes or hangs right after it claimed the
// single instance is rolled back by its own watcher, whatever became of the copy that switched to it; a start
// that ends because it was asked to is no failure.
#include "HalvorUpdates/FirstStartWatch.h"
#include "HalvorUpdates/InstallRoot.h"
#include "Support/ScriptRun.h"
#include "Support/WaitUntil.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

namespace {

using halvor::FirstStartWatch;
using halvor::InstallRoot;
using pelvane::test::readAll;
using pelvane::test::waitUntil;

// The parent of a process, from its stat line; 0 when it is gone.
qint64 parentOf(qint64 pid) {
    const QList<QByteArray> fields = readAll("/proc/" + QString::number(pid) + "/stat").split(')').last().trimmed().split(' ');
    return fields.size() > 1 ? fields[1].toLongLong() : 0;
}

bool isStopped(qint64 pid) {
    return QString::fromLatin1(readAll("/proc/" + QString::number(pid) + "/stat")).section(')', -1).trimmed().startsWith('T');
}

// Whether `signal` waits to be delivered to the process.
bool isPending(qint64 pid, int signal) {
    for (const QByteArray& line : readAll("/proc/" + QString::number(pid) + "/status").split('\n')) {
        if (!line.startsWith("ShdPnd:") && !line.startsWith("SigPnd:")) continue;
        if (line.mid(7).trimmed().toULongLong(nullptr, 16) & (1ULL << (signal - 1))) return true;
    }
    return false;
}

QList<qint64> processesOf(const QString& path) {
    QList<qint64> found;
    for (const QString& pid : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool number = false;
        const qint64 id = pid.toLongLong(&number);
        if (!number || QFileInfo("/proc/" + pid + "/exe").symLinkTarget() != path) continue;
        // An ended process not yet reaped is no copy.
        if (!QString::fromLatin1(readAll("/proc/" + pid + "/stat")).section(')', -1).trimmed().startsWith('Z')) found << id;
    }
    return found;
}

// How many descriptors the process holds open on the file: each wait for the install folder's lock holds one.
int openOn(const QString& file, qint64 pid) {
    const QString folder = "/proc/" + QString::number(pid) + "/fd";
    const QString target = QFileInfo(file).canonicalFilePath();
    int open = 0;
    for (const QString& fd : QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System)) {
        if (QFileInfo(folder + "/" + fd).symLinkTarget() == target) ++open;
    }
    return open;
}

void endAll(const QStringList& programs) {
    for (const QString& program : programs)
        for (const qint64 pid : processesOf(program)) ::kill(pid_t(pid), SIGTERM);
    if (waitUntil([&] { return processesOf(programs[0]).isEmpty() && processesOf(programs[1]).isEmpty(); }, 20000)) return;
    for (const QString& program : programs)
        for (const qint64 pid : processesOf(program)) ::kill(pid_t(pid), SIGKILL);
}

// A stopped process of the test's user, traced from now on: holdAt lets it go on until it enters a call of
// `call` (false when it ended first, or could not be traced), where it waits until the next holdAt or until it is
// released, or the hold goes. It runs on as it was.
class SyscallHold {
public:
    explicit SyscallHold(qint64 pid) : pid_(pid_t(pid)) {
        if (::ptrace(PTRACE_SEIZE, pid_, nullptr, reinterpret_cast<void*>(long(PTRACE_O_TRACESYSGOOD))) != 0) return;
        attached_ = true;
        ::ptrace(PTRACE_INTERRUPT, pid_, nullptr, nullptr);
        // Continued, so that it does not stop again once released.
        ::kill(pid_, SIGCONT);
    }
    SyscallHold(const SyscallHold&) = delete;
    SyscallHold& operator=(const SyscallHold&) = delete;
    ~SyscallHold() { release(); }
    bool seized() const { return attached_; }
    bool holdAt(long call) {
        bool first = !started_;
        started_ = true;
        while (attached_) {
            if (!first) ::ptrace(PTRACE_SYSCALL, pid_, nullptr, reinterpret_cast<void*>(deliver_));
            first = false;
            deliver_ = 0;
            int status = 0;
            const pid_t got = ::waitpid(pid_, &status, __WALL);
            if (got < 0 && errno == EINTR) {
                first = true;
                continue;
            }
            if (got != pid_ || !WIFSTOPPED(status)) {
                if (got == pid_) attached_ = false;  // it ended
                return false;
            }
            if (WSTOPSIG(status) == (SIGTRAP | 0x80)) {
                __ptrace_syscall_info info {};
                if (::ptrace(PTRACE_GET_SYSCALL_INFO, pid_, reinterpret_cast<void*>(sizeof info), &info) > 0 &&
                    info.op == PTRACE_SYSCALL_INFO_ENTRY && info.entry.nr == static_cast<unsigned long>(call)) {
                    return true;
                }
            } else if (status >> 16 == 0) {
                deliver_ = WSTOPSIG(status);  // a signal on its way, not a stop
            }
        }
        return false;
    }
    void release() {
        if (std::exchange(attached_, false)) ::ptrace(PTRACE_DETACH, pid_, nullptr, reinterpret_cast<void*>(deliver_));
    }

private:
    pid_t pid_;
    bool attached_ = false;
    bool started_ = false;
    long deliver_ = 0;
};

// Every notice sent to the notification server of the desktop's session bus, as dbus-monitor prints it.
class NoticeMonitor {
public:
    explicit NoticeMonitor(const QString& file) : file_(file) {
        monitor_.setStandardOutputFile(file_);
        monitor_.setStandardErrorFile(file_ + ".err");
        monitor_.start("dbus-monitor", {"--session", "type='method_call',interface='org.freedesktop.Notifications',member='Notify'"});
    }
    ~NoticeMonitor() {
        monitor_.terminate();
        monitor_.waitForFinished(5000);
    }
    // It prints the bus's greeting once it watches.
    bool watching() const { return !readAll(file_).isEmpty(); }
    // How many notices held `text`.
    int count(const QString& text) const { return QString::fromUtf8(readAll(file_)).count(text); }

private:
    QString file_;
    QProcess monitor_;
};

// A session bus of its own, with no notification server and none that it could start.
class QuietBus {
public:
    explicit QuietBus(const QString& folder) {
        QFile config(folder + "/quiet-bus.conf");
        if (config.open(QIODevice::WriteOnly)) {
            config.write("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                         "<busconfig><type>session</type><listen>unix:path=" + QFile::encodeName(folder) + "/quiet-bus</listen>"
                         "<auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                         "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
            config.close();
        }
        daemon_.start("dbus-daemon", {"--config-file=" + config.fileName(), "--nofork", "--print-address=1"});
        if (daemon_.waitForReadyRead(10000)) address = QString::fromUtf8(daemon_.readLine()).trimmed();
    }
    ~QuietBus() {
        daemon_.terminate();
        daemon_.waitForFinished(5000);
    }
    QString address;

private:
    QProcess daemon_;
};

class FirstStart : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The program without its debugging sections, as installed, copied into each version.
        stripped = new QTemporaryDir;
        const int code = QProcess::execute("strip", {"--strip-debug", "-o", stripped->filePath("pelvane"),
                                                     QString(PELVANE_BUILD_DIR) + "/Sources/pelvane/pelvane"});
        ASSERT_EQ(code, 0);
    }
    static void TearDownTestSuite() { delete stripped; }

    void SetUp() override {
        home = dir.filePath("home");
        root = home + "/.local/lib/pelvane";
        for (const char* version : {"1.0.0", "1.1.0"}) install(version);
        ASSERT_EQ(InstallRoot::swapCurrent(root, "1.0.0"), std::nullopt);
        env = pelvane::test::environmentAtHome(home);
    }
    void TearDown() override { endAll({program("1.0.0"), program("1.1.0")}); }

    void install(const QString& version) {
        const QString folder = root + "/" + version;
        ASSERT_TRUE(QDir().mkpath(folder + "/bin"));
        ASSERT_TRUE(QFile::copy(stripped->filePath("pelvane"), folder + "/bin/pelvane"));
        QFile::setPermissions(folder + "/bin/pelvane", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QFile file(folder + "/VERSION");
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(version.toUtf8() + "\n");
        file.close();
        // Updates set up, so that the updater starts; nothing is ever fetched.
        QFile values(folder + "/bin/bundle-info.json");
        ASSERT_TRUE(values.open(QIODevice::WriteOnly));
        values.write(R"({"UpdateFeedURL": "http://127.0.0.1:9/feed.json", "UpdatePublicKey": ")" +
                     QByteArray(32, '\x01').toBase64() + R"("})");
    }
    QString program(const QString& version) const { return root + "/" + version + "/bin/pelvane"; }

    // Starts the program through `current`, as the updater and the user do, writing into `log`; on another session
    // bus than the desktop's when `bus` names one; with SIGHUP ignored, as nohup starts it.
    qint64 start(const QString& log, const QString& afterClaim = {}, const QString& stopAt = {}, const QString& bus = {},
                 bool hangupIgnored = false) {
        QProcess process;
        QProcessEnvironment e = env;
        if (!bus.isEmpty()) e.insert("DBUS_SESSION_BUS_ADDRESS", bus);
        if (!afterClaim.isEmpty()) e.insert("PELVANE_TEST_AFTER_CLAIM", afterClaim);
        if (!stopAt.isEmpty()) e.insert("PELVANE_TEST_STOP_AT", stopAt);
        process.setProcessEnvironment(e);
        process.setProgram(root + "/current/bin/pelvane");
        if (hangupIgnored) {
            process.setProgram("sh");
            process.setArguments({"-c", "trap '' HUP; exec \"$0\"", root + "/current/bin/pelvane"});
        }
        process.setStandardOutputFile(log, QIODevice::Append);
        process.setStandardErrorFile(log, QIODevice::Append);
        qint64 pid = 0;
        return process.startDetached(&pid) ? pid : 0;
    }

    // The copy that switched to the new version: the real program, up and running.
    qint64 startOldCopy(const QString& bus = {}) {
        // Held as the old copy's updater holds the version it switches to, so that its cleanup leaves it.
        InstallRoot::Hold hold(root + "/1.1.0");
        QDir().mkpath(root + "/9.9.9.staging");
        const qint64 pid = start(dir.filePath("old.log"), {}, {}, bus);
        // Its updater started once its cleanup removed the leftover.
        EXPECT_TRUE(waitUntil([&] { return !QFileInfo::exists(root + "/9.9.9.staging"); }, 60000)) << readAll(dir.filePath("old.log")).toStdString();
        return pid;
    }

    QString told() const { return QString::fromUtf8(readAll(dir.filePath("old.log")) + readAll(dir.filePath("new.log"))); }

    // `start` is the only start of 1.1.0, registered as the one watched, and its watcher runs detached (until
    // then the start's own child, which forks the watcher and leaves, is the second process).
    bool watchedAlone(qint64 start) const {
        const auto record = FirstStartWatch(root).record();
        const QList<qint64> found = processesOf(program("1.1.0"));
        return record && record->pid == start && found.size() == 2 && found.contains(start) &&
               std::none_of(found.begin(), found.end(), [&](qint64 pid) { return parentOf(pid) == start; });
    }
    bool recordNames(qint64 start) const {
        const auto record = FirstStartWatch(root).record();
        return record && record->pid == start;
    }
    // Confirmed: the record is gone and `start` runs alone, without its watcher.
    bool confirmed(qint64 start) const {
        return !QFileInfo::exists(root + "/.first-start") && processesOf(program("1.1.0")) == QList<qint64>{start};
    }
    // Stops the watcher of `start` once `start` is watched alone, then waits until `start` is held where it was
    // told to stop; `watcher` is then the watcher's pid and `seen` runs from when it was seen.
    void stopTheWatcherOf(qint64 start, qint64& watcher, QElapsedTimer& seen) {
        ASSERT_TRUE(waitUntil([&] { return watchedAlone(start); }, 60000)) << told().toStdString();
        seen.start();
        QList<qint64> found = processesOf(program("1.1.0"));
        found.removeAll(start);
        ASSERT_EQ(found.size(), 1);
        watcher = found[0];
        ::kill(pid_t(watcher), SIGSTOP);
        ASSERT_TRUE(waitUntil([&] { return isStopped(start); }, 60000)) << told().toStdString();
    }
    // A watched start of 1.1.0 (`slow`) whose launch is done and whose updater's cleanup and confirmation wait for the
    // install root's lock, which the test holds (`lock`); its watcher is held as stopTheWatcherOf holds it.
    void startWaitingForTheLock(int limitMs, qint64& slow, qint64& watcher, QElapsedTimer& seen, int& lock) {
        ASSERT_NO_FATAL_FAILURE(switchAgain(limitMs));
        slow = start(dir.filePath("new.log"), {}, "1.1.0:claimed");
        ASSERT_GT(slow, 0);
        ASSERT_NO_FATAL_FAILURE(stopTheWatcherOf(slow, watcher, seen));
        lock = lockRoot();
        ASSERT_GE(lock, 0);
        ::kill(pid_t(slow), SIGCONT);
        ASSERT_TRUE(waitUntil([&] { return openOn(root + "/.lock", slow) == 2; }, 60000)) << told().toStdString();
    }
    // The install root's lock, taken as another copy does; -1 when it can't be had.
    int lockRoot() const {
        const int fd = ::open(QFile::encodeName(root + "/.lock").constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0 && ::flock(fd, LOCK_EX) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }
    // After a start of 1.1.0 that ended as asked: its record was handed back, nothing went back, and the next
    // start is watched and confirms. Ends every copy for the next row.
    void expectHandedBackAndTheNextStartConfirms() {
        const auto record = FirstStartWatch(root).record();
        ASSERT_TRUE(record.has_value()) << told().toStdString();
        EXPECT_FALSE(record->rolledBack);
        EXPECT_EQ(record->pid, 0);
        EXPECT_EQ(QFileInfo(root + "/current").symLinkTarget(), root + "/1.1.0");
        EXPECT_TRUE(processesOf(program("1.0.0")).isEmpty());

        const qint64 next = start(dir.filePath("new.log"));
        ASSERT_TRUE(waitUntil([&] { return confirmed(next); }, 90000)) << told().toStdString();
        EXPECT_EQ(QFileInfo(root + "/current").symLinkTarget(), root + "/1.1.0");
        EXPECT_TRUE(processesOf(program("1.0.0")).isEmpty());
        EXPECT_FALSE(told().contains("went back")) << told().toStdString();
        endAll({program("1.0.0"), program("1.1.0")});
        QDir(root + "/9.9.9.staging").removeRecursively();
    }
    void switchToNewVersion(int limitMs = 120000) {
        QString previous;
        ASSERT_EQ(InstallRoot(root).switchTo("1.1.0", "pelvane", "1.1.0 ab", limitMs, &previous), std::nullopt);
    }
    // Back at the version before, with the new one as it was installed; then switched to it again.
    void switchAgain(int limitMs = 120000) {
        endAll({program("1.0.0"), program("1.1.0")});
        ASSERT_TRUE(QDir().mkpath(root + "/1.1.0/bin")) << "removed by the cleanup of the version before";
        if (!QFileInfo::exists(program("1.1.0"))) install("1.1.0");
        ASSERT_EQ(InstallRoot::swapCurrent(root, "1.0.0"), std::nullopt);
        ASSERT_NO_FATAL_FAILURE(switchToNewVersion(limitMs));
        QFile::remove(dir.filePath("new.log"));
    }
    // The version before runs again, alone, and has told the user `error` once.
    void expectRolledBackAndTold(const QString& error) {
        ASSERT_TRUE(waitUntil([&] { return told().contains(error) && !QFileInfo::exists(root + "/.first-start"); }, 90000))
            << told().toStdString();
        EXPECT_EQ(QFileInfo(root + "/current").symLinkTarget(), root + "/1.0.0");
        EXPECT_TRUE(processesOf(program("1.1.0")).isEmpty());
        EXPECT_EQ(processesOf(program("1.0.0")).size(), 1);
        EXPECT_EQ(told().count(error), 1) << told().toStdString();
    }

    static inline QTemporaryDir* stripped = nullptr;
    QTemporaryDir dir;
    QString home;
    QString root;
    QProcessEnvironment env;
};

TEST_F(FirstStart, AVersionThatCrashesOrHangsAfterItsClaimIsRolledBack) {
    struct Case {
        const char* name;
        const char* afterClaim;
        bool killOldCopy;
        const char* error;
        int limitMs;  // short only where the version hangs: a busy machine may start slowly
    };
    const char* stopped = "Version 1.1.0 stopped right after it started, so pelvane went back to version 1.0.0.";
    const char* hung = "Version 1.1.0 didn't finish starting within 3 seconds, so pelvane went back to version 1.0.0.";
    const Case cases[] = {
        {"crashes, the old copy quits on the claim", "1.1.0:crash", false, stopped, 120000},
        {"crashes, the old copy is killed", "1.1.0:crash", true, stopped, 120000},
        {"hangs, the old copy quits on the claim", "1.1.0:hang", false, hung, 3000},
        {"hangs, the old copy is killed", "1.1.0:hang", true, hung, 3000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(dir.filePath("old.log"));
        QFile::remove(dir.filePath("new.log"));
        const qint64 old = startOldCopy();
        ASSERT_GT(old, 0);
        QString previous;
        ASSERT_EQ(InstallRoot(root).switchTo("1.1.0", "pelvane", "1.1.0 ab", c.limitMs, &previous), std::nullopt);
        ASSERT_GT(start(dir.filePath("new.log"), c.afterClaim), 0);
        if (c.killOldCopy) ::kill(pid_t(old), SIGKILL);
        else EXPECT_TRUE(waitUntil([&] { return !processesOf(program("1.0.0")).contains(old); }, 60000)) << "the old copy quits on the claim";

        // The version before runs again and tells the user, once.
        ASSERT_TRUE(waitUntil([&] { return told().contains(c.error) && !QFileInfo::exists(root + "/.first-start"); }, 90000))
            << told().toStdString();
        EXPECT_EQ(QFileInfo(root + "/current").symLinkTarget(), root + "/1.0.0");
        EXPECT_TRUE(processesOf(program("1.1.0")).isEmpty());
        EXPECT_EQ(processesOf(program("1.0.0")).size(), 1);
        EXPECT_EQ(told().count(c.error), 1) << told().toStdString();
        endAll({program("1.0.0"), program("1.1.0")});
        ASSERT_TRUE(QDir().mkpath(root + "/1.1.0/bin")) << "removed by the cleanup of the version before";
        if (!QFileInfo::exists(program("1.1.0"))) install("1.1.0");
    }
}

// The version before runs on a session bus of its own, which no claim of the new version reaches: the new
// version's start still ends it, as a copy of the same program in the same install root.
TEST_F(FirstStart, AStartEndsTheVersionBeforeAlsoWhereItsClaimCannotReach) {
    QuietBus quiet(dir.path());
    ASSERT_FALSE(quiet.address.isEmpty());
    const qint64 old = startOldCopy(quiet.address);
    ASSERT_GT(old, 0);
    ASSERT_NO_FATAL_FAILURE(switchToNewVersion());
    const qint64 next = start(dir.filePath("new.log"));
    ASSERT_GT(next, 0);
    EXPECT_TRUE(waitUntil([&] { return !processesOf(program("1.0.0")).contains(old); }, 60000))
        << readAll(dir.filePath("old.log")).toStdString();
    EXPECT_TRUE(processesOf(program("1.1.0")).contains(next));
    endAll({program("1.0.0"), program("1.1.0")});
}

// A start that fails while its watcher is gone leaves the version unconfirmed, also when the lock is busy as it
// ends; the next start of that version puts the version before back before it claims anything, and that one
// tells the user.
TEST_F(FirstStart, TheNextStartRollsBackAnUnwatchedFailure) {
    const struct {
        const char* name;
        const char* afterClaim;
        int signal;
        bool lockHeld;  // another process holds the lock from before the failure until the start has ended
    } cases[] = {
        {"hangs, then is killed", "1.1.0:hang", SIGKILL, false},
        {"crashes while the lock is busy", "1.1.0:unconfirmed", SIGSEGV, true},
    };
    const char* error = "Version 1.1.0 stopped right after it started, so pelvane went back to version 1.0.0.";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(dir.filePath("new.log"));
        ASSERT_EQ(InstallRoot::swapCurrent(root, "1.0.0"), std::nullopt);
        ASSERT_NO_FATAL_FAILURE(switchToNewVersion());
        const qint64 failing = start(dir.filePath("new.log"), c.afterClaim);
        ASSERT_GT(failing, 0);
        // Killing the watcher's parent before it left would let the watcher go on. The watcher goes first: it
        // would act on the end of the start.
        ASSERT_TRUE(waitUntil([&] { return watchedAlone(failing); }, 60000));
        for (const qint64 pid : processesOf(program("1.1.0"))) {
            if (pid != failing) ::kill(pid_t(pid), SIGKILL);
        }
        ASSERT_TRUE(waitUntil([&] { return processesOf(program("1.1.0")) == QList<qint64>{failing}; }));
        const int lock = c.lockHeld ? lockRoot() : -1;
        ::kill(pid_t(failing), c.signal);
        const bool ended = waitUntil([&] { return processesOf(program("1.1.0")).isEmpty(); }, 60000);
        if (lock >= 0) ::close(lock);
        ASSERT_TRUE(ended);
        EXPECT_TRUE(recordNames(failing)) << "nothing hands a failure back";

        ASSERT_GT(start(dir.filePath("new.log")), 0);
        ASSERT_TRUE(waitUntil([&] { return told().contains(error) && !QFileInfo::exists(root + "/.first-start"); }, 90000))
            << told().toStdString();
        EXPECT_EQ(QFileInfo(root + "/current").symLinkTarget(), root + "/1.0.0");
        EXPECT_EQ(processesOf(program("1.0.0")).size(), 1);
        EXPECT_EQ(told().count(error), 1);
        endAll({program("1.0.0"), program("1.1.0")});
        ASSERT_TRUE(QDir().mkpath(root + "/1.1.0/bin")) << "removed by the cleanup of the version before";
        if (!QFileInfo::exists(program("1.1.0"))) install("1.1.0");
    }
}

// A switched-to version that crashes right after its claim, while the version before is no longer whole: going back
// fails and `current` stays. The copy that switched quits on the claim and no start comes up, so the watcher itself
// posts the notice; when it could not (no notification server), the next start tells it. Told once either way.
TEST_F(FirstStart, AFailedRollbackIsToldByItsWatcherOrElseByTheNextStart) {
    const QString failed = "Version 1.1.0 didn't come up, and going back to version 1.0.0 failed: its folder is missing or "
                           "incomplete. pelvane stays at version 1.1.0; to repair it, install pelvane again with “make install”.";
    NoticeMonitor notices(dir.filePath("notices.txt"));
    ASSERT_TRUE(waitUntil([&] { return notices.watching(); }, 10000));
    for (const bool serverThere : {true, false}) {
        SCOPED_TRACE(serverThere ? "the watcher posts the notice" : "no notification server for the watcher");
        QFile::remove(dir.filePath("old.log"));
        QFile::remove(dir.filePath("new.log"));
        std::optional<QuietBus> quiet;
        if (!serverThere) {
            quiet.emplace(dir.path());
            ASSERT_FALSE(quiet->address.isEmpty());
        }
        const QString bus = quiet ? quiet->address : QString();
        const int before = notices.count(failed);
        QDir(root + "/1.0.0").removeRecursively();
        ASSERT_NO_FATAL_FAILURE(install("1.0.0"));
        ASSERT_EQ(InstallRoot::swapCurrent(root, "1.0.0"), std::nullopt);
        const qint64 old = startOldCopy(bus);
        ASSERT_GT(old, 0);
        ASSERT_NO_FATAL_FAILURE(switchToNewVersion());
        ASSERT_TRUE(QFile::remove(root + "/1.0.0/VERSION"));
        ASSERT_GT(start(dir.filePath("new.log"), "1.1.0:crash", {}, bus), 0);
        EXPECT_TRUE(waitUntil([&] { return !processesOf(program("1.0.0")).contains(old); }, 60000)) << "the old copy quits on the claim";

        // Nothing runs any more; the record says what failed, for no start of the version is watched again.
        ASSERT_TRUE(waitUntil([&] {
            const auto record = FirstStartWatch(root).record();
            return record && record->backFailed && processesOf(program("1.0.0")).isEmpty() &&
                   processesOf(program("1.1.0")).isEmpty();
        }, 90000)) << told().toStdString();
        EXPECT_EQ(QFileInfo(root + "/current").symLinkTarget(), root + "/1.1.0");
        EXPECT_EQ(FirstStartWatch(root).record()->why, failed);
        EXPECT_EQ(FirstStartWatch(root).record()->failureTold, serverThere);
        EXPECT_EQ(notices.count(failed) - before, serverThere ? 1 : 0);

        // The next start comes up and takes the record; it posts the notice only when no one could.
        const qint64 next = start(dir.filePath("new.log"));
        ASSERT_GT(next, 0);
        ASSERT_TRUE(waitUntil([&] {
            return told().contains("Update error: " + failed) && !QFileInfo::exists(root + "/.first-start");
        }, 90000)) << told().toStdString();
        ASSERT_TRUE(waitUntil([&] { return notices.count(failed) - before == 1; }, 30000)) << notices.count(failed) - before;
        // A second notice would follow the page's error at once.
        QTest::qWait(3000);
        EXPECT_EQ(notices.count(failed) - before, 1) << "told once";
        endAll({program("1.0.0"), program("1.1.0")});
        // Nothing stays on screen for the desktop tests that come next.
        QProcess::execute("dunstctl", {"close-all"});
    }
}

// Going back fails while the record cannot be written either (as on a full disk): the record stays as the crashed
// start left it, with nothing in it that could tell, so the watcher's notice is the one that does, and every later
// start that tries again and fails tells it as well.
TEST_F(FirstStart, AFailedRollbackThatCannotBeRecordedIsStillTold) {
    const QString failed = "Version 1.1.0 didn't come up, and going back to version 1.0.0 failed: its folder is missing or "
                           "incomplete. pelvane stays at version 1.1.0; to repair it, install pelvane again with “make install”.";
    NoticeMonitor notices(dir.filePath("notices.txt"));
    ASSERT_TRUE(waitUntil([&] { return notices.watching(); }, 10000));
    ASSERT_NO_FATAL_FAILURE(switchToNewVersion());
    ASSERT_TRUE(QFile::remove(root + "/1.0.0/VERSION"));
    const qint64 first = start(dir.filePath("new.log"), "1.1.0:crash", "1.1.0:claimed");
    ASSERT_TRUE(waitUntil([&] { return recordNames(first) && isStopped(first); }, 60000)) << told().toStdString();
    // Nothing new in the install folder: its mode says so to a user, its immutable flag to root.
    const QByteArray rootPath = QFile::encodeName(root);
    ASSERT_EQ(::chmod(rootPath.constData(), 0500), 0);
    if (::getuid() == 0) QProcess::execute("chattr", {"+i", root});
    const auto writable = qScopeGuard([&] {
        if (::getuid() == 0) QProcess::execute("chattr", {"-i", root});
        ::chmod(rootPath.constData(), 0700);
    });
    if (QFile probe(root + "/probe"); probe.open(QIODevice::WriteOnly)) {
        probe.remove();
        ::kill(pid_t(first), SIGKILL);
        GTEST_SKIP() << "the install folder stays writable";
    }
    ::kill(pid_t(first), SIGCONT);

    ASSERT_TRUE(waitUntil([&] { return notices.count(failed) == 1; }, 60000)) << told().toStdString();
    ASSERT_TRUE(waitUntil([&] { return processesOf(program("1.1.0")).isEmpty(); }, 60000));
    EXPECT_EQ(QFileInfo(root + "/current").symLinkTarget(), root + "/1.1.0");
    ASSERT_TRUE(FirstStartWatch(root).record().has_value());
    EXPECT_FALSE(FirstStartWatch(root).record()->rolledBack) << "unwritten";

    ASSERT_GT(start(dir.filePath("new.log"), "1.1.0:crash"), 0);
    ASSERT_TRUE(waitUntil([&] { return notices.count(failed) == 2; }, 60000)) << told().toStdString();
    ASSERT_TRUE(waitUntil([&] { return processesOf(program("1.1.0")).isEmpty(); }, 60000));
    QProcess::execute("dunstctl", {"close-all"});
}

// A start that comes up confirms as soon as its launch is done; its watcher leaves and the version stays.
TEST_F(FirstStart, AVersionThatComesUpStays) {
    ASSERT_NO_FATAL_FAILURE(switchToNewVersion());
    const qint64 started = start(dir.filePath("new.log"));
    ASSERT_GT(started, 0);
    ASSERT_TRUE(waitUntil([&] { return confirmed(started); }, 90000)) << told().toStdString();
    EXPECT_EQ(QFileInfo(root + "/current").symLinkTarget(), root + "/1.1.0");
    EXPECT_FALSE(told().contains("went back")) << told().toStdString();
}

// A first start that ends because it was asked to (a logout, Ctrl+C) before it confirmed is no failure of the
// version: nothing goes back, and the next start is watched in its place and confirms.
TEST_F(FirstStart, AStartEndedAsAskedBeforeItConfirmedIsNoFailure) {
    const struct {
        const char* name;
        bool launched;  // the signal comes once the launch is done, else while the program starts
    } cases[] = {{"while it starts", false}, {"once it runs", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(InstallRoot::swapCurrent(root, "1.0.0"), std::nullopt);
        ASSERT_NO_FATAL_FAILURE(switchToNewVersion());
        QDir().mkpath(root + "/9.9.9.staging");
        const qint64 first = start(dir.filePath("new.log"), "1.1.0:unconfirmed");
        ASSERT_TRUE(waitUntil([&] { return watchedAlone(first); }, 60000));
        // Its updater's cleanup ran: the launch is done.
        if (c.launched) {
            ASSERT_TRUE(waitUntil([&] { return !QFileInfo::exists(root + "/9.9.9.staging"); }, 60000));
        }
        ::kill(pid_t(first), SIGTERM);
        ASSERT_TRUE(waitUntil([&] { return processesOf(program("1.1.0")).isEmpty(); }, 60000));
        ASSERT_NO_FATAL_FAILURE(expectHandedBackAndTheNextStartConfirms());
    }
}

// A start asked to end is no failure whatever its confirmation waits for and whether its watcher still runs:
// nothing goes back, the record names no start that ended, and the next start is watched and confirms.
TEST_F(FirstStart, AStartEndedAsAskedIsNoFailureWhateverItsConfirmationAndWatcher) {
    enum class Lock {
        free,
        fromItsClaim,  // another process takes the lock once the start registered, until the start ended
        atItsEnd,      // another process takes the lock before the start is asked to end, until it ended
    };
    const struct {
        const char* name;
        const char* afterClaim;
        Lock lock;
        bool watcherKilled;
    } cases[] = {
        {"its confirmation waits for the lock", "1.1.0:stop", Lock::fromItsClaim, false},
        {"its confirmation waits for the lock, its watcher killed", "1.1.0:stop", Lock::fromItsClaim, true},
        {"unconfirmed, its watcher killed", "1.1.0:unconfirmed", Lock::free, true},
        {"unconfirmed, its watcher killed, the lock busy until it ended", "1.1.0:unconfirmed", Lock::atItsEnd, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(InstallRoot::swapCurrent(root, "1.0.0"), std::nullopt);
        ASSERT_NO_FATAL_FAILURE(switchToNewVersion());
        QDir().mkpath(root + "/9.9.9.staging");
        const qint64 first = start(dir.filePath("new.log"), c.afterClaim);
        ASSERT_TRUE(waitUntil([&] { return watchedAlone(first); }, 60000));
        int lock = -1;
        if (c.lock == Lock::fromItsClaim) {
            // Stopped right after its claim; its updater's cleanup and its confirmation then wait for the lock.
            ASSERT_TRUE(waitUntil([&] { return isStopped(first); }, 60000)) << told().toStdString();
            lock = lockRoot();
            ASSERT_GE(lock, 0);
            ::kill(pid_t(first), SIGCONT);
            ASSERT_TRUE(waitUntil([&] { return openOn(root + "/.lock", first) == 2; }, 60000)) << told().toStdString();
        } else {
            ASSERT_TRUE(waitUntil([&] { return !QFileInfo::exists(root + "/9.9.9.staging"); }, 60000));
        }
        if (c.watcherKilled) {
            for (const qint64 pid : processesOf(program("1.1.0"))) {
                if (pid != first) ::kill(pid_t(pid), SIGKILL);
            }
            ASSERT_TRUE(waitUntil([&] { return processesOf(program("1.1.0")) == QList<qint64>{first}; }));
        }
        if (c.lock == Lock::atItsEnd) {
            lock = lockRoot();
            ASSERT_GE(lock, 0);
        }
        ::kill(pid_t(first), SIGTERM);
        const bool ended = waitUntil([&] { return !processesOf(program("1.1.0")).contains(first); }, 60000);
        if (lock >= 0) ::close(lock);
        ASSERT_TRUE(ended) << "it ends while the lock is busy";
        // Its watcher, if any, leaves.
        ASSERT_TRUE(waitUntil([&] { return processesOf(program("1.1.0")).isEmpty(); }, 60000)) << told().toStdString();
        ASSERT_NO_FATAL_FAILURE(expectHandedBackAndTheNextStartConfirms());
    }
}

// Two first starts of one version on one display (a login's autostart and a click): the older quits on the
// newer one's claim, which is no failure, also when the older registered last and the record names it.
TEST_F(FirstStart, TheOlderOfTwoFirstStartsHandsOverToTheNewer) {
    qint64 older = 0;
    qint64 newer = 0;
    // Neither registers while the lock is held. The older start is held until the newer one registered and
    // its watcher left it; then the newer one is held until the older one registered in turn. The older never
    // confirms by itself, the newer stops itself right after its claim. On a busy machine the newer may claim
    // before it is held, which ends the older before it registers: then the two start again.
    const auto startBoth = [&] {
        ASSERT_EQ(InstallRoot::swapCurrent(root, "1.0.0"), std::nullopt);
        ASSERT_NO_FATAL_FAILURE(switchToNewVersion());
        const int lock = lockRoot();
        ASSERT_GE(lock, 0);
        older = start(dir.filePath("old.log"), "1.1.0:unconfirmed");
        ASSERT_GT(older, 0);
        ::kill(pid_t(older), SIGSTOP);
        newer = start(dir.filePath("new.log"), "1.1.0:stop");
        ::close(lock);
        ASSERT_TRUE(waitUntil([&] {
            const QList<qint64> found = processesOf(program("1.1.0"));
            return recordNames(newer) && found.size() == 3 &&
                   std::none_of(found.begin(), found.end(), [&](qint64 pid) { return parentOf(pid) == newer; });
        }, 60000));
        ::kill(pid_t(newer), SIGSTOP);
        ::kill(pid_t(older), SIGCONT);
        ASSERT_TRUE(waitUntil([&] { return recordNames(older) || !processesOf(program("1.1.0")).contains(older); }, 60000));
    };
    for (int attempt = 0; attempt < 3; ++attempt) {
        ASSERT_NO_FATAL_FAILURE(startBoth());
        if (recordNames(older)) break;
        for (const qint64 pid : processesOf(program("1.1.0"))) {
            if (pid != newer) ::kill(pid_t(pid), SIGKILL);
        }
        ::kill(pid_t(newer), SIGKILL);
        ASSERT_TRUE(waitUntil([&] { return processesOf(program("1.1.0")).isEmpty(); }));
    }
    ASSERT_TRUE(recordNames(older)) << "the older start registers last";
    ::kill(pid_t(newer), SIGCONT);
    // The older one quits on the claim, and its watcher leaves.
    ASSERT_TRUE(waitUntil([&] {
        const QList<qint64> found = processesOf(program("1.1.0"));
        return isStopped(newer) && found.size() == 2 && !found.contains(older);
    }, 90000)) << told().toStdString();
    ::kill(pid_t(newer), SIGCONT);
    ASSERT_TRUE(waitUntil([&] { return confirmed(newer); }, 90000)) << told().toStdString();
    EXPECT_EQ(QFileInfo(root + "/current").symLinkTarget(), root + "/1.1.0");
    EXPECT_TRUE(processesOf(program("1.0.0")).isEmpty());
    EXPECT_FALSE(told().contains("went back")) << told().toStdString();
}

// Telling a watcher that is gone never ends the program: a start whose watcher was killed confirms and runs on.
TEST_F(FirstStart, AStartWhoseWatcherIsGoneConfirmsAndRunsOn) {
    ASSERT_NO_FATAL_FAILURE(switchToNewVersion());
    // A child of the test, so that how it ends is known. It stops itself right after its claim.
    QProcess process;
    QProcessEnvironment e = env;
    e.insert("PELVANE_TEST_AFTER_CLAIM", "1.1.0:stop");
    process.setProcessEnvironment(e);
    process.setStandardOutputFile(dir.filePath("new.log"));
    process.setStandardErrorFile(dir.filePath("new.log"), QIODevice::Append);
    process.start(root + "/current/bin/pelvane", {});
    ASSERT_TRUE(process.waitForStarted());
    const qint64 pid = process.processId();
    ASSERT_TRUE(waitUntil([&] { return isStopped(pid); }, 60000)) << told().toStdString();
    ASSERT_TRUE(recordNames(pid)) << "not confirmed yet";
    for (const qint64 other : processesOf(program("1.1.0"))) {
        if (other != pid) ::kill(pid_t(other), SIGKILL);
    }
    ASSERT_TRUE(waitUntil([&] { return processesOf(program("1.1.0")) == QList<qint64>{pid}; }));
    ::kill(pid_t(pid), SIGCONT);
    ASSERT_TRUE(waitUntil([&] { return !QFileInfo::exists(root + "/.first-start"); }, 60000)) << told().toStdString();
    if (process.state() != QProcess::NotRunning) {
        ::kill(pid_t(pid), SIGTERM);
        ASSERT_TRUE(process.waitForFinished(60000));
    }
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit) << told().toStdString();
    EXPECT_EQ(process.exitCode(), 0);
}

// A start waits for the install folder's lock a few seconds at most: held by something else, it goes on,
// changes nothing there and says why. It confirms once the lock is free, so that it is not taken for a hang.
TEST_F(FirstStart, AHeldLockDelaysAStartOnlyBriefly) {
    ASSERT_NO_FATAL_FAILURE(switchToNewVersion());
    const int lock = lockRoot();
    ASSERT_GE(lock, 0);
    const qint64 started = start(dir.filePath("new.log"));
    ASSERT_GT(started, 0);
    const bool said = waitUntil([&] { return told().contains("This start goes on without changing the folder."); }, 60000);
    const auto record = FirstStartWatch(root).record();
    const QList<qint64> running = processesOf(program("1.1.0"));
    ::close(lock);
    ASSERT_TRUE(said) << told().toStdString();
    EXPECT_EQ(running, QList<qint64>{started}) << "it runs, unwatched";
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->pid, 0) << "nothing changed in the folder";
    EXPECT_TRUE(waitUntil([&] { return confirmed(started); }, 60000)) << told().toStdString();
    EXPECT_EQ(QFileInfo(root + "/current").symLinkTarget(), root + "/1.1.0");
}

// A start that found the lock busy and never registered, asked to end while the lock is still busy, leaves its
// note: the copy that launched it reads that it ended as asked, not that it failed. Also when it is asked while
// it still waits for the lock.
TEST_F(FirstStart, AnUnregisteredStartEndedAsAskedLeavesItsNote) {
    ASSERT_NO_FATAL_FAILURE(switchToNewVersion());
    for (const bool waiting : {false, true}) {
        SCOPED_TRACE(waiting ? "asked while it waits for the lock" : "asked once it went on");
        QFile::remove(dir.filePath("new.log"));
        const int lock = lockRoot();
        ASSERT_GE(lock, 0);
        const qint64 started = start(dir.filePath("new.log"));
        ASSERT_GT(started, 0);
        const bool ready = waitUntil([&] {
            return waiting ? openOn(root + "/.lock", started) > 0
                           : told().contains("This start goes on without changing the folder.");
        }, 60000);
        const auto since = FirstStartWatch::processStart(started);
        ::kill(pid_t(started), SIGTERM);
        const bool ended = waitUntil([&] { return !processesOf(program("1.1.0")).contains(started); }, 60000);
        ::close(lock);
        ASSERT_TRUE(ready && ended) << told().toStdString();
        ASSERT_TRUE(since.has_value());
        const auto record = FirstStartWatch(root).record();
        ASSERT_TRUE(record.has_value());
        EXPECT_EQ(record->pid, 0) << "it never registered";
        EXPECT_EQ(readAll(root + QString("/.first-start.%1.ended-as-asked").arg(started)),
                  QString("1.1.0 %1 %2\n").arg(started).arg(*since).toUtf8());
    }
}

// Where a start can be held for a signal, from its registration with its watcher to the end of its launch.
const char* const startMoments[] = {"watched", "started", "claimed", "launched"};

// A first start asked to end (a logout, Ctrl+C, a closed terminal) before its launch was done never confirms the
// version: it hands the record back, so the next start is watched, and one that crashes is rolled back.
TEST_F(FirstStart, AStartEndedAsAskedBeforeItsLaunchWasDoneIsNotConfirmed) {
    const struct {
        const char* name;
        int signal;
    } signalsSent[] = {{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"SIGHUP", SIGHUP}};
    const QString crashed = "Version 1.1.0 stopped right after it started, so pelvane went back to version 1.0.0.";
    for (const char* moment : startMoments) {
        for (const auto& sent : signalsSent) {
            SCOPED_TRACE(std::string(sent.name) + " once " + moment);
            ASSERT_NO_FATAL_FAILURE(switchAgain());
            const qint64 first = start(dir.filePath("new.log"), {}, QString("1.1.0:") + moment);
            ASSERT_GT(first, 0);
            ASSERT_TRUE(waitUntil([&] { return isStopped(first) && watchedAlone(first); }, 60000)) << told().toStdString();
            // To its main thread, which is held at the moment: the signal is caught there before it goes on.
            ::syscall(SYS_tgkill, pid_t(first), pid_t(first), sent.signal);
            ::kill(pid_t(first), SIGCONT);
            ASSERT_TRUE(waitUntil([&] { return processesOf(program("1.1.0")).isEmpty(); }, 60000)) << told().toStdString();
            const auto record = FirstStartWatch(root).record();
            const bool handedBack = record && !record->rolledBack && record->pid == 0;
            EXPECT_TRUE(handedBack) << "the record is handed back, not confirmed";
            EXPECT_EQ(QFileInfo(root + "/current").symLinkTarget(), root + "/1.1.0");
            // Confirmed, the next start would stay on a version that crashes.
            if (!handedBack) continue;

            ASSERT_GT(start(dir.filePath("new.log"), "1.1.0:crash"), 0);
            ASSERT_NO_FATAL_FAILURE(expectRolledBackAndTold(crashed));
        }
    }
}

// A first start that found SIGHUP ignored (started by nohup, or by a launcher that ignores it) keeps it ignored
// wherever it is, also while only its watch handles the signals: a closed terminal neither ends it nor counts as
// an end as asked, and it confirms once its launch is done.
TEST_F(FirstStart, ASignalIgnoredAtTheStartStaysIgnoredWhileTheStartIsWatched) {
    for (const char* moment : startMoments) {
        SCOPED_TRACE(std::string("SIGHUP once ") + moment);
        ASSERT_NO_FATAL_FAILURE(switchAgain());
        const qint64 first = start(dir.filePath("new.log"), {}, QString("1.1.0:") + moment, {}, true);
        ASSERT_GT(first, 0);
        ASSERT_TRUE(waitUntil([&] { return isStopped(first) && watchedAlone(first); }, 60000)) << told().toStdString();
        ::syscall(SYS_tgkill, pid_t(first), pid_t(first), SIGHUP);
        ::kill(pid_t(first), SIGCONT);
        ASSERT_TRUE(waitUntil([&] { return confirmed(first); }, 90000)) << told().toStdString();
        EXPECT_EQ(QFileInfo(root + "/current").symLinkTarget(), root + "/1.1.0");
    }
}

// A first start that has not come up by its watcher's deadline is rolled back, also when it was held anywhere in its
// start until its watcher asked it to end, and then goes on: the launch it may finish then confirms nothing.
TEST_F(FirstStart, AStartTooSlowForItsWatcherIsRolledBackWhereverItWas) {
    const int limitMs = 3000;
    const QString tooSlow = "Version 1.1.0 didn't finish starting within 3 seconds, so pelvane went back to version 1.0.0.";
    for (const char* moment : startMoments) {
        SCOPED_TRACE(moment);
        ASSERT_NO_FATAL_FAILURE(switchAgain(limitMs));
        const qint64 slow = start(dir.filePath("new.log"), {}, QString("1.1.0:") + moment);
        ASSERT_GT(slow, 0);
        // The watcher is held from as soon as it is seen until the start is held and the watcher's time is up.
        qint64 watcher = 0;
        QElapsedTimer seen;
        ASSERT_NO_FATAL_FAILURE(stopTheWatcherOf(slow, watcher, seen));
        ASSERT_TRUE(waitUntil([&] { return seen.hasExpired(limitMs); }, limitMs + 1000));
        ::kill(pid_t(watcher), SIGCONT);
        ASSERT_TRUE(waitUntil([&] { return isPending(slow, SIGTERM); }, 60000)) << "the watcher asks the start to end";
        ::kill(pid_t(slow), SIGCONT);
        ASSERT_TRUE(waitUntil([&] { return processesOf(program("1.1.0")).isEmpty(); }, 60000)) << told().toStdString();
        EXPECT_EQ(QFileInfo(root + "/current").symLinkTarget(), root + "/1.0.0") << "not confirmed";
        if (QFileInfo(root + "/current").symLinkTarget() != root + "/1.0.0") continue;
        ASSERT_NO_FATAL_FAILURE(expectRolledBackAndTold(tooSlow));
    }
}

// A start whose confirmation waits for the install folder's lock past its watcher's deadline confirms nothing once
// the watcher asked it to end: it is rolled back, whether the lock is free or still busy when the watcher decides.
TEST_F(FirstStart, AConfirmationAfterTheWatchersDeadlineConfirmsNothing) {
    const int limitMs = 3000;
    const QString tooSlow = "Version 1.1.0 didn't finish starting within 3 seconds, so pelvane went back to version 1.0.0.";
    for (const bool busy : {false, true}) {
        SCOPED_TRACE(busy ? "the lock busy when the watcher decides" : "the lock free when the watcher decides");
        // The watcher is held from as soon as it is seen until its time is up, the start where it waits for the lock.
        qint64 slow = 0, watcher = 0;
        QElapsedTimer seen;
        int lock = -1;
        ASSERT_NO_FATAL_FAILURE(startWaitingForTheLock(limitMs, slow, watcher, seen, lock));
        ::kill(pid_t(slow), SIGSTOP);
        ASSERT_TRUE(waitUntil([&] { return isStopped(slow); }, 60000));
        if (!busy) {
            ::close(lock);
            lock = -1;
        }
        ASSERT_TRUE(waitUntil([&] { return seen.hasExpired(limitMs); }, limitMs + 1000));
        ::kill(pid_t(watcher), SIGCONT);
        const bool asked = waitUntil([&] { return isPending(slow, SIGTERM); }, 60000);
        if (lock >= 0) ::close(lock);
        ASSERT_TRUE(asked) << "the watcher asks the start to end";
        ::kill(pid_t(slow), SIGCONT);
        ASSERT_TRUE(waitUntil([&] { return processesOf(program("1.1.0")).isEmpty(); }, 60000)) << told().toStdString();
        EXPECT_EQ(QFileInfo(root + "/current").symLinkTarget(), root + "/1.0.0") << "not confirmed";
        if (QFileInfo(root + "/current").symLinkTarget() != root + "/1.0.0") continue;
        ASSERT_NO_FATAL_FAILURE(expectRolledBackAndTold(tooSlow));
    }
}

// A start whose confirmation took the install folder's lock before its watcher, past its deadline, said that it gave
// up on it keeps the version and runs on, also when the lock is busy again when the watcher would decide: the watcher
// ends only a start that confirmed nothing. The lock is busy until the watcher is about to say so, and the watcher is
// held there until the confirmation is done.
TEST_F(FirstStart, AStartThatConfirmedBeforeItsWatcherGaveUpRunsOn) {
    const int limitMs = 3000;
    for (const bool busyAgain : {false, true}) {
        SCOPED_TRACE(busyAgain ? "the lock busy again once the start confirmed" : "the lock free once the start confirmed");
        qint64 slow = 0, watcher = 0;
        QElapsedTimer seen;
        int lock = -1;
        const auto unlock = qScopeGuard([&lock] {
            if (lock >= 0) ::close(std::exchange(lock, -1));
        });
        ASSERT_NO_FATAL_FAILURE(startWaitingForTheLock(limitMs, slow, watcher, seen, lock));
        ASSERT_TRUE(waitUntil([&] { return seen.hasExpired(limitMs); }, limitMs + 1000));
        SyscallHold hold(watcher);
        if (!hold.seized()) {
            ::kill(pid_t(watcher), SIGCONT);
            GTEST_SKIP() << "the watcher cannot be traced here";
        }
        // Its first word to the start is that it gave up.
        ASSERT_TRUE(hold.holdAt(SYS_sendto)) << told().toStdString();
        ::close(std::exchange(lock, -1));
        ASSERT_TRUE(waitUntil([&] { return !QFileInfo::exists(root + "/.first-start"); }, 60000)) << "confirmed";
        // As another copy takes it to install, or the start's own cleanup.
        if (busyAgain) lock = lockRoot();
        EXPECT_FALSE(hold.holdAt(SYS_kill)) << "the watcher asks a start that confirmed to end";
        hold.release();
        if (lock >= 0) ::close(std::exchange(lock, -1));
        ASSERT_TRUE(waitUntil([&] { return !processesOf(program("1.1.0")).contains(watcher); }, 60000)) << told().toStdString();
        EXPECT_TRUE(confirmed(slow)) << "the start runs on";
        EXPECT_EQ(QFileInfo(root + "/current").symLinkTarget(), root + "/1.1.0");
        EXPECT_FALSE(told().contains("went back")) << told().toStdString();
    }
}

}  // namespace
