#include "Platform/AppPaths.h"
#include "Platform/BundleInfo.h"
#include "Platform/Log.h"
#include "Platform/MainThread.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <atomic>
#include <sys/stat.h>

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
    QFile other(feed);
    ASSERT_TRUE(other.open(QIODevice::WriteOnly));
    other.write(R"({"UpdateFeedURL": "https://elsewhere.example/feed", "UpdatePublicKey": "AAAA"})");
    other.close();
    QDir().mkpath(dir.filePath("config/pelvane"));
    QFile::copy(feed, dir.filePath("config/pelvane/bundle-info.json"));
    qputenv("PELVANE_BUNDLE_INFO", QFile::encodeName(feed));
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
        queue.async([&, i] {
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
    std::thread t([&] { runOnMain([&] { ranOnMain = isMainThread(); done = true; }); });
    t.join();
    QElapsedTimer timer;
    timer.start();
    while (!done && timer.elapsed() < 5000) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    EXPECT_TRUE(done);
    EXPECT_TRUE(ranOnMain);
}
