#include "Platform/AppPaths.h"
#include "Platform/BundleInfo.h"
#include "Platform/Log.h"
#include "Platform/MainThread.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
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

TEST(BundleInfo, InstallTimeValuesComeFromTheFile) {
    QTemporaryDir dir;
    const QString path = dir.filePath("bundle-info.json");
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(R"({"LumekoReportURL": "https://reports.example/submit", "LumekoReportApp": ""})");
    f.close();
    qputenv("PELVANE_BUNDLE_INFO", QFile::encodeName(path));
    BundleInfo::reload();
    EXPECT_EQ(BundleInfo::value("LumekoReportURL"), QString("https://reports.example/submit"));
    EXPECT_EQ(BundleInfo::value("LumekoReportApp"), std::nullopt);
    EXPECT_EQ(BundleInfo::value("LumekoReportKey"), std::nullopt);
    qunsetenv("PELVANE_BUNDLE_INFO");
    BundleInfo::reload();
    EXPECT_STREQ(BundleInfo::identifier, "com.tallowin.pelvane");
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
