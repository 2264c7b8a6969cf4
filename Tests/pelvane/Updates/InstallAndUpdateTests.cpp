/*
 * Takes one build through its whole update path with real processes: it is installed into a
 * temporary home, packed again under a higher version, and offered to the installed copy by a
 * loopback server. Each step feeds the next: the install needs the new public key and the feed
 * address, the server needs the packed release, and the program starts only once its settings are
 * written. The reopened copy is not started by the test, so it is found through /proc, which ties
 * the test to Linux.
 */
#include "Support/ScriptRun.h"
#include "Support/LoopbackHttpServer.h"
#include "Support/WaitUntil.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <csignal>

namespace {

using pelvane::test::LoopbackHttpServer;
using pelvane::test::waitUntil;

using pelvane::test::readAll;
using pelvane::test::run;
using pelvane::test::ScriptRun;

// Processes of this user running the executable at `path`.
QList<qint64> processesOf(const QString& path) {
    QList<qint64> found;
    // Entries such as "self" or "sys" don't parse as a number and are passed over.
    for (const QString& pid : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool number = false;
        const qint64 id = pid.toLongLong(&number);
        // The kernel's exe link names the real file, so `path` must hold no symlinks: a copy
        // started through bin/pelvane is found under its version's folder.
        if (number && QFileInfo("/proc/" + pid + "/exe").symLinkTarget() == path) found << id;
    }
    return found;
}

}  // namespace

TEST(InstallAndUpdate, AnInstalledCopyUpdatesItselfFromAReleasedFeed) {
    QTemporaryDir dir;
    LoopbackHttpServer server;
    ASSERT_TRUE(server.listen());
    const QString home = dir.filePath("home");
    const QString prefix = home + "/.local";
    const QString root = prefix + "/lib/pelvane";
    const QString build = PELVANE_BUILD_DIR;
    // A line "CMAKE_PROJECT_VERSION:STATIC=0.6.5" gives "0.6.5": the first section drops all up to
    // the key's end, the second cuts at the line break. Without the key the result is empty.
    const QString running = QString::fromUtf8(readAll(build + "/CMakeCache.txt")).section("CMAKE_PROJECT_VERSION:STATIC=", 1).section('\n', 0, 0);
    ASSERT_FALSE(running.isEmpty());

    // The publisher's key, an install of this build that takes updates from the loopback feed.
    const ScriptRun key = run("release", {"--new-key", dir.filePath("release.pem")});
    ASSERT_EQ(key.code, 0) << key.err.toStdString();
    QProcessEnvironment installEnv = QProcessEnvironment::systemEnvironment();
    installEnv.insert("PREFIX", prefix);
    installEnv.insert("UPDATE_FEED_URL", server.url("/feed.json").toString());
    installEnv.insert("UPDATE_PUBLIC_KEY", QString::fromLatin1(key.out.trimmed()));
    const ScriptRun install = run("install", {build}, installEnv);
    ASSERT_EQ(install.code, 0) << install.err.toStdString();
    // Two links in a row: bin/pelvane leads through `current` to the version's folder, so an
    // update has to move only `current`.
    EXPECT_EQ(QFileInfo(root + "/current").symLinkTarget(), root + "/" + running);
    EXPECT_EQ(QFileInfo(prefix + "/bin/pelvane").symLinkTarget(), root + "/current/bin/pelvane");
    EXPECT_TRUE(readAll(prefix + "/share/applications/pelvane.desktop").contains("Exec=" + (root + "/current/bin/pelvane").toUtf8()));
    EXPECT_TRUE(QFileInfo::exists(prefix + "/share/icons/hicolor/scalable/apps/pelvane.svg"));

    // The same build released as a newer version.
    const QString next = "99.1.0";
    const QString published = dir.filePath("published");
    const ScriptRun release = run("release", {"--key", dir.filePath("release.pem"), "--out", published, "--no-build", "--build-dir",
                                        build, "--version", next, "--notes", "A test release."});
    ASSERT_EQ(release.code, 0) << release.err.toStdString();
    // Queued in the order the copy asks: feed, then archive. A further request gets 404 and breaks
    // the count of two below.
    server.enqueue(LoopbackHttpServer::Answer::reply(200, readAll(published + "/feed.json")));
    server.enqueue(LoopbackHttpServer::Answer::reply(200, readAll(published + "/pelvane-" + next + ".tar.gz")));
    server.setDefaultAnswer(LoopbackHttpServer::Answer::reply(404));

    // The user allowed checking and installing on their own; the first check comes a minute after start.
    QDir().mkpath(home + "/.config/pelvane");
    QFile settings(home + "/.config/pelvane/settings.json");
    ASSERT_TRUE(settings.open(QIODevice::WriteOnly));
    settings.write(R"({"updateEngine.automaticChecks": true, "updateEngine.automaticDownloads": true})");
    settings.close();
    QProcessEnvironment env = pelvane::test::environmentAtHome(home);
    QProcess first;
    first.setProcessEnvironment(env);
    // Into a file that outlives the first copy: the reopened one inherits it and keeps writing.
    const QString log = dir.filePath("pelvane.log");
    first.setStandardOutputFile(log);
    first.setStandardErrorFile(log, QIODevice::Append);
    first.start(prefix + "/bin/pelvane", {});
    ASSERT_TRUE(first.waitForStarted());

    // It checks, downloads, verifies, installs, reopens as the new version and quits.
    const QString nextProgram = root + "/" + next + "/bin/pelvane";
    // Both halves matter: the first copy may end without a successor, and both run for a while
    // during the handover. The limit of 150 seconds includes the minute before the first check.
    const bool updated = waitUntil([&] { return first.state() == QProcess::NotRunning && !processesOf(nextProgram).isEmpty(); }, 150000);
    const QList<qint64> reopened = processesOf(nextProgram);
    // A failed ASSERT_TRUE leaves the test at once, so a copy still running is ended before it.
    if (first.state() != QProcess::NotRunning) first.kill();
    ASSERT_TRUE(updated) << readAll(log).toStdString();
    EXPECT_EQ(server.requests().size(), 2);
    EXPECT_EQ(QFileInfo(root + "/current").symLinkTarget(), root + "/" + next);
    EXPECT_EQ(readAll(root + "/" + next + "/VERSION"), next.toUtf8() + "\n");
    EXPECT_EQ(readAll(root + "/" + next + "/bin/bundle-info.json"), readAll(root + "/" + running + "/bin/bundle-info.json"));
    EXPECT_TRUE(QFileInfo(root + "/" + running + "/bin/pelvane").isFile()) << "the version before stays";

    // The new version confirmed that it came up once its launch was done; its watcher left.
    EXPECT_TRUE(waitUntil([&] { return !QFileInfo::exists(root + "/.first-start") && processesOf(nextProgram).size() == 1; },
                          30000))
        << readAll(log).toStdString();
    // Looked at again now that the first start is settled: the link must not have gone back to the
    // version before.
    EXPECT_EQ(QFileInfo(root + "/current").symLinkTarget(), root + "/" + next);
    for (const qint64 pid : reopened) ::kill(pid_t(pid), SIGTERM);
    // Waits for the end so that no copy still runs from the temporary directory when it is
    // removed.
    EXPECT_TRUE(waitUntil([&] { return processesOf(nextProgram).isEmpty(); }, 30000));
}
