// The real program's first start after an update: a version that crashes or hangs right after it claimed the
// single instance is rolled back by its own watcher, whatever became of the copy that switched to it.
#include "HalvorUpdates/InstallRoot.h"
#include "Support/ScriptRun.h"
#include "Support/WaitUntil.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <csignal>

namespace {

using halvor::InstallRoot;
using pelvane::test::readAll;
using pelvane::test::waitUntil;

// The parent of a process, from its stat line; 0 when it is gone.
qint64 parentOf(qint64 pid) {
    const QList<QByteArray> fields = readAll("/proc/" + QString::number(pid) + "/stat").split(')').last().trimmed().split(' ');
    return fields.size() > 1 ? fields[1].toLongLong() : 0;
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

void endAll(const QStringList& programs) {
    for (const QString& program : programs)
        for (const qint64 pid : processesOf(program)) ::kill(pid_t(pid), SIGTERM);
    if (waitUntil([&] { return processesOf(programs[0]).isEmpty() && processesOf(programs[1]).isEmpty(); }, 20000)) return;
    for (const QString& program : programs)
        for (const qint64 pid : processesOf(program)) ::kill(pid_t(pid), SIGKILL);
}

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

    // Starts the program through `current`, as the updater and the user do, writing into `log`.
    qint64 start(const QString& log, const QString& afterClaim = {}) {
        QProcess process;
        QProcessEnvironment e = env;
        if (!afterClaim.isEmpty()) e.insert("PELVANE_TEST_AFTER_CLAIM", afterClaim);
        process.setProcessEnvironment(e);
        process.setProgram(root + "/current/bin/pelvane");
        process.setStandardOutputFile(log, QIODevice::Append);
        process.setStandardErrorFile(log, QIODevice::Append);
        qint64 pid = 0;
        return process.startDetached(&pid) ? pid : 0;
    }

    // The copy that switched to the new version: the real program, up and running.
    qint64 startOldCopy() {
        // Held as the old copy's updater holds the version it switches to, so that its cleanup leaves it.
        InstallRoot::Hold hold(root + "/1.1.0");
        QDir().mkpath(root + "/9.9.9.staging");
        const qint64 pid = start(dir.filePath("old.log"));
        // Its updater started once its cleanup removed the leftover.
        EXPECT_TRUE(waitUntil([&] { return !QFileInfo::exists(root + "/9.9.9.staging"); }, 60000)) << readAll(dir.filePath("old.log")).toStdString();
        return pid;
    }

    QString told() const { return QString::fromUtf8(readAll(dir.filePath("old.log")) + readAll(dir.filePath("new.log"))); }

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

// A start whose watcher was killed with it leaves the version unconfirmed; the next start of that version
// puts the version before back before it claims anything, and that one tells the user.
TEST_F(FirstStart, TheNextStartRollsBackAnUnwatchedFailure) {
    QString previous;
    ASSERT_EQ(InstallRoot(root).switchTo("1.1.0", "pelvane", "1.1.0 ab", 120000, &previous), std::nullopt);
    const qint64 hung = start(dir.filePath("new.log"), "1.1.0:hang");
    ASSERT_GT(hung, 0);
    // The start and its watcher, once the watcher is detached: until then the start's own child, which forks
    // the watcher and leaves, is the second process, and killing it would let the watcher go on.
    ASSERT_TRUE(waitUntil([&] {
        const auto record = InstallRoot(root).firstStart();
        const QList<qint64> found = processesOf(program("1.1.0"));
        return record && record->pid != 0 && found.size() == 2 &&
               std::none_of(found.begin(), found.end(), [&](qint64 pid) { return parentOf(pid) == hung; });
    }, 60000));
    for (const qint64 pid : processesOf(program("1.1.0"))) ::kill(pid_t(pid), SIGKILL);
    ASSERT_TRUE(waitUntil([&] { return processesOf(program("1.1.0")).isEmpty(); }));

    ASSERT_GT(start(dir.filePath("new.log")), 0);
    const char* error = "Version 1.1.0 stopped right after it started, so pelvane went back to version 1.0.0.";
    ASSERT_TRUE(waitUntil([&] { return told().contains(error) && !QFileInfo::exists(root + "/.first-start"); }, 90000))
        << told().toStdString();
    EXPECT_EQ(QFileInfo(root + "/current").symLinkTarget(), root + "/1.0.0");
    EXPECT_EQ(processesOf(program("1.0.0")).size(), 1);
    EXPECT_EQ(told().count(error), 1);
}

// A start that comes up confirms as soon as its launch is done; its watcher leaves and the version stays.
TEST_F(FirstStart, AVersionThatComesUpStays) {
    QString previous;
    ASSERT_EQ(InstallRoot(root).switchTo("1.1.0", "pelvane", "1.1.0 ab", 120000, &previous), std::nullopt);
    ASSERT_GT(start(dir.filePath("new.log")), 0);
    ASSERT_TRUE(waitUntil([&] { return !QFileInfo::exists(root + "/.first-start") && processesOf(program("1.1.0")).size() == 1; },
                          90000))
        << told().toStdString();
    EXPECT_EQ(QFileInfo(root + "/current").symLinkTarget(), root + "/1.1.0");
    EXPECT_FALSE(told().contains("went back")) << told().toStdString();
}

}  // namespace
