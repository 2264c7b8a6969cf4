/*
 * Runs the reporting facade from outside, first through its process-wide instance, then through
 * one with a temporary folder and a loopback server. The first test follows records from other
 * threads into the diary and its files; the last run's steps must be on disk, and the early
 * records made, before start(). The second follows start(): a past crash reaches the store and the
 * callback, a waiting report leaves the outbox for the server, and windows are then handed their
 * models.
 */
#include "HalvorReports/ReportModel.h"
#include "HalvorReports/Reports.h"
#include "ReportsTestSupport.h"
#include "Support/LoopbackHttpServer.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QThread>
#include <thread>

using namespace halvor;
using namespace reports_test;
using pelvane::test::LoopbackHttpServer;

namespace {

// The facade takes ownership of the window, so the models go into a list of the test's own,
// readable without reaching the window.
class RecordingWindow : public ReportWindow {
public:
    std::vector<std::shared_ptr<ReportModel>>& shown;
    explicit RecordingWindow(std::vector<std::shared_ptr<ReportModel>>& list) : shown(list) {}
    void show(std::shared_ptr<ReportModel> model) override { shown.push_back(std::move(model)); }
};

}  // namespace

// The shared facade: records from other threads land in the diary on the GUI thread, and only after
// start() has loaded the previous run.
TEST(ReportsShared, RecordsFromAnyThreadAfterTheRunStarts) {
    writeFile(Config::folder() + "/steps.json", R"(["Step of the last run"])");
    std::thread early([] { Reports::note("Opened the capture overlay"); });
    early.join();
    Reports::error("Couldn't save the capture.");
    // Gives a delivery already queued to the GUI thread its chance to run, so the empty diary
    // shows records held back until start(), not merely late ones.
    QCoreApplication::processEvents();
    EXPECT_TRUE(Reports::shared().diary().steps().isEmpty());

    Reports::shared().start();
    Diary& diary = Reports::shared().diary();
    EXPECT_EQ(diary.previousSteps(), QStringList{"Step of the last run"});
    // Two records give one step: the error sets lastError() and isn't counted among the steps.
    ASSERT_TRUE(waitUntil([&] { return diary.steps().size() == 1 && diary.lastError().has_value(); }));
    EXPECT_EQ(diary.steps(), QStringList{"Opened the capture overlay"});
    EXPECT_EQ(diary.lastError()->text, "Couldn't save the capture.");

    std::thread worker([] {
        Reports::note("Recorded a GIF");
        Reports::warning("Slow disk");
    });
    worker.join();
    ASSERT_TRUE(waitUntil([&] { return diary.steps().size() == 2; }));
    diary.flush();
    EXPECT_EQ(QJsonDocument::fromJson(readFile(diary.stepsFile())).array(),
              QJsonArray({"Opened the capture overlay", "Recorded a GIF"}));
    EXPECT_TRUE(QString::fromUtf8(readFile(diary.logFile())).contains(" warning Slow disk\n"));
}

TEST(ReportsFacade, StartStoresCrashesAndDrainsTheOutboxOnce) {
    QTemporaryDir dir;
    LoopbackHttpServer server;
    ASSERT_TRUE(server.listen());
    server.setDefaultAnswer(LoopbackHttpServer::Answer::reply(201, R"({"ref":"Q"})"));
    Config config = Config::fromInfo(QJsonObject{{"LumekoReportURL", server.url("/r").toString()},
                                                 {"LumekoReportApp", "a"},
                                                 {"LumekoReportKey", "k"}});
    config.allowLoopbackHttp = true;
    auto* source = new FakeCrashSource;
    // Whole seconds, so the equality below doesn't depend on milliseconds surviving.
    const QDateTime crashed = QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch(), Qt::UTC);
    source->past = {payload({"{\"crash\":1}"}, crashed)};
    OutgoingReport waiting;
    waiting.fields = {{"kind", "problem"}};
    writeFile(dir.filePath("outbox/A.json"), waiting.toJson());

    Reports reports(config, dir.path(), std::unique_ptr<CrashSource>(source), std::make_unique<NetworkTransport>());
    std::vector<QDateTime> first;
    std::vector<QDateTime> latest;
    reports.onCrashFound = [&](QDateTime date) { first.push_back(date); };
    // Replaces the first callback instead of joining it. It has to be set before start(), which
    // announces the crash before it returns.
    reports.onCrashFound = [&](QDateTime date) { latest.push_back(date); };
    bool drained = false;
    reports.start([&] { drained = true; });
    EXPECT_TRUE(first.empty());
    EXPECT_EQ(latest, std::vector<QDateTime>{crashed});
    EXPECT_EQ(reports.crashes().all().size(), 1u);

    ASSERT_TRUE(waitUntil([&] { return drained; }));
    // The one request is the report that waited in the outbox; the crash is stored and announced,
    // not sent.
    EXPECT_EQ(server.requests().size(), 1);
    EXPECT_TRUE(server.requests()[0].body.contains("problem"));
    EXPECT_TRUE(QDir(dir.filePath("outbox")).isEmpty());

    std::vector<std::shared_ptr<ReportModel>> shown;
    reports.showWindow();  // no window yet: nothing to show, nothing breaks
    reports.setWindow(std::make_unique<RecordingWindow>(shown));
    reports.showWindow();
    reports.showReceiptPreview("PV-77");
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0]->state(), ReportModel::State::editing());
    // The crash stored by start() comes along in the model for a new report.
    EXPECT_TRUE(shown[0]->crash().has_value());
    EXPECT_EQ(shown[1]->state(), ReportModel::State::sent("PV-77"));
    EXPECT_NE(shown[0], shown[1]);
}
