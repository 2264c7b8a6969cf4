/*
 * Exercises platform services against the real file system, environment, threads and event loop.
 * Folder and bundle lookups are compared with what is on disk, and tasks given to a queue or the
 * GUI thread record where and in what order they ran. Opening folders, files and links goes
 * through scripts placed on the PATH, which log their argument and exit with a chosen status.
 * Environment variables, the bundle file and the problem handler belong to the whole process, so
 * the tests that change them put them back.
 */
#include "Platform/AppPaths.h"
#include "Platform/BundleInfo.h"
#include "Platform/Log.h"
#include "Platform/MainThread.h"
#include "Platform/Workspace.h"
#include "Support/WaitUntil.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <string>
#include <sys/stat.h>
#include <vector>

using namespace pelvane;

TEST(AppPaths, SupportFoldersArePrivate) {
    for (const QString& folder : {AppPaths::supportFolder(), AppPaths::recordingsFolder(), AppPaths::reportsFolder()}) {
        SCOPED_TRACE(folder.toStdString());
        struct stat st {};
        ASSERT_EQ(::stat(QFile::encodeName(folder).constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
    EXPECT_TRUE(AppPaths::supportFolder().endsWith("/pelvane"));
    EXPECT_TRUE(AppPaths::reportsFolder().endsWith("/com.tallowin.pelvane/Reports"));
    EXPECT_TRUE(AppPaths::autostartFile().endsWith("/autostart/pelvane.desktop"));
}

TEST(BundleInfo, InstallTimeValuesComeFromTheFileAndNothingElse) {
    QTemporaryDir dir;
    const QString path = dir.filePath("bundle-info.json");
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(R"({"LumekoReportURL": "https://reports.example/submit", "LumekoReportApp": ""})");
    f.close();
    BundleInfo::useFileForTesting(path);
    EXPECT_EQ(BundleInfo::value("LumekoReportURL"), QString("https://reports.example/submit"));
    EXPECT_EQ(BundleInfo::value("LumekoReportApp"), std::nullopt);
    EXPECT_EQ(BundleInfo::value("LumekoReportKey"), std::nullopt);
    BundleInfo::useFileForTesting({});
    EXPECT_EQ(BundleInfo::filePath(), QDir(QCoreApplication::applicationDirPath()).filePath("bundle-info.json"));
    EXPECT_STREQ(BundleInfo::identifier, "com.tallowin.pelvane");

    // Neither the environment nor the user's configuration swaps the installed values.
    const QString feed = dir.filePath("feed.json");
    // The same decoy is offered twice, through the variable and as a copy under the configuration
    // folder; if either were consulted, the two keys below would have values.
    QFile other(feed);
    ASSERT_TRUE(other.open(QIODevice::WriteOnly));
    other.write(R"({"UpdateFeedURL": "https://elsewhere.example/feed", "UpdatePublicKey": "AAAA"})");
    other.close();
    QDir().mkpath(dir.filePath("config/pelvane"));
    QFile::copy(feed, dir.filePath("config/pelvane/bundle-info.json"));
    qputenv("PELVANE_BUNDLE_INFO", QFile::encodeName(feed));
    // qgetenv gives a null array for an unset variable, which lets the end of the test tell unset
    // from set but empty.
    const QByteArray config = qgetenv("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(dir.filePath("config")));
    BundleInfo::useFileForTesting({});
    EXPECT_EQ(BundleInfo::value("UpdateFeedURL"), std::nullopt);
    EXPECT_EQ(BundleInfo::value("UpdatePublicKey"), std::nullopt);
    qunsetenv("PELVANE_BUNDLE_INFO");
    if (config.isNull()) qunsetenv("XDG_CONFIG_HOME");
    else qputenv("XDG_CONFIG_HOME", config);
}

TEST(SerialQueue, RunsTasksInOrderOneAtATime) {
    SerialQueue queue("test.serial");
    std::vector<int> order;
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    for (int i = 0; i < 100; ++i) {
        // i is captured by value because the loop may have moved on when the task runs. The rest
        // is by reference, so waitIdle must come before these locals are read or go away.
        queue.async([&, i] {
            // fetch_add returns the count before the addition: 0 when the task is alone, 1 or more
            // when another hasn't reached its fetch_sub.
            if (running.fetch_add(1) != 0) overlapped = true;
            order.push_back(i);
            running.fetch_sub(1);
        });
    }
    queue.waitIdle();
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
    EXPECT_FALSE(overlapped);
}

TEST(MainThread, WorkFromAnotherThreadRunsOnTheGuiThread) {
    std::atomic<bool> ranOnMain{false};
    std::atomic<bool> done{false};
    // The main thread blocks in join while this runs, so runOnMain has to return without waiting
    // for its work; the event loop runs it afterwards. done is set last, so once it is seen
    // ranOnMain holds its answer.
    std::thread t([&] { runOnMain([&] { ranOnMain = isMainThread(); done = true; }); });
    t.join();
    QElapsedTimer timer;
    timer.start();
    while (!done && timer.elapsed() < 5000) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    EXPECT_TRUE(done);
    EXPECT_TRUE(ranOnMain);
}

// The desktop's opener says by its exit status whether anything took the item; when nothing did, the user
// is told what could not be opened.
TEST(Workspace, TellsWhenNothingCouldOpenAFolderFileOrLink) {
    QTemporaryDir bin, place;
    const QString asked = bin.filePath("asked");
    const QString folder = place.path();
    const QString file = place.filePath("shot.png");
    QFile(file).open(QIODevice::WriteOnly);
    // Like xdg-open: 3 when no method is available, 4 when the application it ran failed. Each in a folder
    // of its own, put first on the PATH for the call that should meet it.
    const auto opener = [&](int status) {
        const QString dir = bin.filePath(QString::number(status));
        QDir().mkpath(dir);
        QFile script(dir + "/xdg-open");
        script.open(QIODevice::WriteOnly);
        script.write(QString("#!/bin/sh\nprintf '%s\\n' \"$1\" >> '%1'\nexit %2\n").arg(asked).arg(status).toUtf8());
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("PATH", dir.toUtf8());
    };
    const QByteArray path = qgetenv("PATH");
    std::vector<std::string> told;
    Workspace::setProblemHandler(
        [&](const QString& title, const QString& body) { told.push_back((title + " | " + body).toStdString()); });
    Workspace& workspace = Workspace::system();

    // Status 0 brings no message, 3 brings one for the folder and one for the link, 4 one for the
    // file: four log lines, three messages.
    opener(0);
    workspace.open(QUrl::fromLocalFile(folder));
    opener(3);
    workspace.open(QUrl::fromLocalFile(folder));
    workspace.open(QUrl("https://example.com/a b"));
    opener(4);
    workspace.open(QUrl::fromLocalFile(file));
    const auto lines = [&] {
        QFile f(asked);
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts)
                                           : QStringList();
    };
    std::vector<std::string> expected = {
        QString("Couldn't open the folder | No file manager could open %1.").arg(folder).toStdString(),
        "Couldn't open the link | No web browser could open https://example.com/a b.",
        QString("Couldn't open the file | No application could open %1.").arg(file).toStdString(),
    };
    // The openers run beside the test and may finish in any order, so both counts are awaited and
    // the lists are sorted before comparing.
    EXPECT_TRUE(test::waitUntil([&] { return told.size() >= expected.size() && lines().size() == 4; }, 10000));
    QStringList opened = lines();
    opened.sort();
    // The folder appears twice because the call that succeeded is logged too. The opener gets the
    // link encoded as a%20b, while the message shows it with the space.
    QStringList want{folder, folder, file, "https://example.com/a%20b"};
    want.sort();
    EXPECT_EQ(opened.join('\n').toStdString(), want.join('\n').toStdString());
    std::sort(told.begin(), told.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(told, expected);

    // Revealing a file without a file manager on the bus: its folder goes to the opener.
    told.clear();
    opener(3);
    workspace.reveal(file);
    EXPECT_TRUE(test::waitUntil([&] { return !told.empty(); }, 10000));
    // The script logs before it exits and the message follows from its exit status, so the line is
    // there without another wait.
    EXPECT_EQ(lines().last(), folder);
    EXPECT_EQ(told, std::vector<std::string>{
                        QString("Couldn't open the folder | No file manager could open %1.").arg(folder).toStdString()});

    // No opener at all.
    told.clear();
    qputenv("PATH", place.path().toUtf8());
    workspace.open(QUrl("https://example.com/"));
    // With nothing to start there is no exit status to wait for; the message must have come before
    // open returned.
    EXPECT_EQ(told, std::vector<std::string>{"Couldn't open the link | No web browser could open https://example.com/."});

    // The handler refers to the local told, so it must be removed before the test returns.
    Workspace::setProblemHandler({});
    qputenv("PATH", path);
}
