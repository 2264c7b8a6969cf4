/*
 * Runs ReportModel, the state behind the report dialog, on a real Reports over a temporary folder,
 * sending to a loopback HTTP server. A test plants files where the stores look for them, calls
 * start(), builds a model and checks its message, attachment, preview and state; sendAndWait()
 * then posts the report, and the multipart body is taken apart from what the server recorded. What
 * a run inherits has to be on disk before start(). A model is built afresh after the files change,
 * as if the dialog were opened again.
 */
#include "HalvorReports/ReportModel.h"
#include "HalvorReports/Reports.h"
#include "ReportsTestSupport.h"
#include "Support/LoopbackHttpServer.h"

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace halvor;
using namespace reports_test;
using pelvane::test::LoopbackHttpServer;
using Answer = LoopbackHttpServer::Answer;
using State = ReportModel::State;

namespace {

// Qt::ISODate text has no fractions of a second, so a time with milliseconds wouldn't compare
// equal after a trip through a file.
QDateTime wholeSecondsNow() { return QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch(), Qt::UTC); }

struct ModelFixture : ::testing::Test {
    QTemporaryDir dir;
    LoopbackHttpServer server;
    // Reports takes ownership in SetUp(); this pointer stays usable while reports lives, so that
    // start() can hand in past crashes.
    FakeCrashSource* source = new FakeCrashSource;
    std::unique_ptr<Reports> reports;
    QDateTime now = wholeSecondsNow();

    void SetUp() override {
        ASSERT_TRUE(server.listen());
        Config config = Config::fromInfo(QJsonObject{{"LumekoReportURL", server.url("/r").toString()},
                                                     {"LumekoReportApp", "pelvane-test"},
                                                     {"LumekoReportKey", "k"},
                                                     {"CFBundleName", "pelvane"},
                                                     {"CFBundleShortVersionString", "2.1"},
                                                     {"CFBundleVersion", "210"}});
        config.allowLoopbackHttp = true;
        reports = std::make_unique<Reports>(config, dir.path(), std::unique_ptr<CrashSource>(source),
                                            std::make_unique<NetworkTransport>());
    }

    // Starts the facade after the previous run's files are in place.
    void start(std::vector<CrashPayload> past = {}) {
        source->past = std::move(past);
        reports->start();
    }

    std::unique_ptr<ReportModel> model() { return std::make_unique<ReportModel>(*reports, [this] { return now; }); }

    // Writes the file behind the diary's back, so it counts from the next start() or startRun()
    // on.
    void lastErrorAged(qint64 seconds) {
        writeFile(dir.filePath("last-error.json"),
                  QJsonDocument(QJsonObject{{"text", "Couldn't save the capture."},
                                            {"at", now.addSecs(-seconds).toString(Qt::ISODate)}})
                      .toJson());
    }

    // Plants a crash in the store's folder without going through the store. The file time is set
    // after the bytes are written, since writing would reset it, and it serves as the crash's
    // date.
    void storedCrashOfSize(const QString& name, qint64 size, const QDateTime& date) {
        const QString path = dir.filePath("crashes/" + name + ".json");
        writeFile(path, QByteArray(size, 'c'));
        QFile file(path);
        file.open(QIODevice::ReadWrite);
        file.setFileTime(date, QFileDevice::FileModificationTime);
    }

    QList<QByteArray> partNames(int request) {
        QList<QByteArray> names;
        for (const auto& part : sentParts(request)) names << part.first;
        return names;
    }

    // A name sent twice would keep just its last body here; partNames() shows order and repeats.
    QMap<QByteArray, QByteArray> partMap(int request) {
        QMap<QByteArray, QByteArray> map;
        for (const auto& part : sentParts(request)) map[part.first] = part.second;
        return map;
    }

    // Sending has to show before the event loop runs again, so it is checked straight after
    // send(). If nothing answers within 10 seconds the result is still sending, and the caller's
    // comparison fails as well.
    State sendAndWait(ReportModel& m) {
        m.send();
        EXPECT_EQ(m.state(), State::sending());
        EXPECT_TRUE(waitUntil([&] { return m.state() != State::sending(); }, 10000));
        return m.state();
    }

    // The parts of a sent body in their order, by name.
    QList<QPair<QByteArray, QByteArray>> sentParts(int request) {
        const auto& r = server.requests()[request];
        const QByteArray type = r.header("Content-Type");
        // Takes the rest of the header as the boundary, so it has to be the last parameter and
        // unquoted; 9 is the length of "boundary=".
        const QByteArray boundary = "--" + type.mid(type.indexOf("boundary=") + 9);
        QList<QPair<QByteArray, QByteArray>> parts;
        qsizetype at = 0;
        // A delimiter that opens a part is followed by a line break, the closing one by two
        // dashes, so the loop ends there.
        while ((at = r.body.indexOf(boundary + "\r\n", at)) >= 0) {
            // Finds the part's own name as long as it stands before filename=, which contains the
            // same text.
            const qsizetype nameAt = r.body.indexOf("name=\"", at) + 6;
            const QByteArray name = r.body.mid(nameAt, r.body.indexOf('"', nameAt) - nameAt);
            const qsizetype start = r.body.indexOf("\r\n\r\n", at) + 4;
            const qsizetype end = r.body.indexOf("\r\n" + boundary, start);
            parts << qMakePair(name, r.body.mid(start, end - start));
            // Stops on the line break before the next delimiter, which the next search then finds.
            at = end;
        }
        return parts;
    }
};

}  // namespace

TEST_F(ModelFixture, DraftFromTheLastRecentError) {
    start();
    EXPECT_EQ(model()->message(), "");
    // The limit is one day, exclusive: an error 86399 seconds old is drafted, one of 86400 isn't.
    for (const auto& [age, expected] : {std::pair<qint64, QString>{86399, "Couldn't save the capture."},
                                        std::pair<qint64, QString>{86400, ""}}) {
        lastErrorAged(age);
        // Makes the diary read last-error.json again, as start() has already run.
        reports->diary().startRun();
        EXPECT_EQ(model()->message(), expected) << age;
    }
}

TEST_F(ModelFixture, DraftNamesTheCrashAndTheLastStepOfItsRun) {
    writeFile(dir.filePath("steps.json"), R"(["Took a screenshot","Opened the Editor"])");
    // Dated with the steps file just written, so the crash counts as the end of the run those
    // steps belong to.
    const QDateTime crashed = wholeSecondsNow();
    start({payload({"{\"kind\":\"signal\"}"}, crashed)});
    auto m = model();
    ASSERT_TRUE(m->crash().has_value());
    EXPECT_EQ(m->crash()->filename, "crash.json");
    // Only the last step is named, with its first letter lowered to fit the sentence.
    EXPECT_EQ(m->message(),
              "pelvane quit unexpectedly " + ReportModel::describe(crashed, now) + ", after: opened the Editor.");
    EXPECT_EQ(m->details().value("steps").toArray(), QJsonArray({"Took a screenshot", "Opened the Editor"}));
}

TEST_F(ModelFixture, ACrashFromAnOlderRunGetsNoStepsOfTheLastRun) {
    writeFile(dir.filePath("steps.json"), R"(["Opened the Editor"])");
    const QDateTime crashed = wholeSecondsNow().addSecs(-3 * 3600);
    start({payload({"{\"kind\":\"signal\"}"}, crashed)});
    reports->diary().note("This run's step");
    auto m = model();
    EXPECT_EQ(m->message(), "pelvane quit unexpectedly " + ReportModel::describe(crashed, now) + ".");
    EXPECT_FALSE(m->details().contains("steps"));
}

TEST_F(ModelFixture, AnOversizedNewestCrashIsNotAttached) {
    storedCrashOfSize("0000000000000001", 100, now.addSecs(-7200));
    // One byte over the limit. The older crash, though small enough, isn't offered in its place,
    // and the draft falls back to the last error.
    storedCrashOfSize("0000000000000002", ReportModel::maxCrashBytes + 1, now.addSecs(-60));
    lastErrorAged(10);
    start();
    auto m = model();
    EXPECT_FALSE(m->crash().has_value());
    EXPECT_EQ(m->message(), "Couldn't save the capture.");

    QFile::remove(dir.filePath("crashes/0000000000000002.json"));
    // The limit itself still fits.
    storedCrashOfSize("0000000000000003", ReportModel::maxCrashBytes, now.addSecs(-30));
    EXPECT_EQ(model()->crash()->data.size(), ReportModel::maxCrashBytes);
}

// Newer names in "crashes" that are no file of the store's: a FIFO, a link to one, a link to another file, a
// hard link to another file.
// Opening the dialog waits on none of them, and only the store's own crash goes out as crash.json.
TEST_F(ModelFixture, OnlyTheStoresOwnCrashFilesAreReadOrSent) {
    storedCrashOfSize("0000000000000001", 10, now.addSecs(-7200));
    const QString crashes = dir.filePath("crashes");
    const QString fifo = dir.filePath("fifo");
    const auto name = [](const QString& path) { return QFile::encodeName(path); };
    // Opening a FIFO to read waits until something opens it for writing, so a plain open here
    // would hang the dialog.
    ASSERT_EQ(::mkfifo(name(crashes + "/00000000000000f1.json").constData(), 0600), 0);
    ASSERT_EQ(::mkfifo(name(fifo).constData(), 0600), 0);
    ASSERT_EQ(::symlink(name(fifo).constData(), name(crashes + "/00000000000000f2.json").constData()), 0);
    writeFile(dir.filePath("id_token"), "secret-token-123");
    ASSERT_EQ(::symlink(name(dir.filePath("id_token")).constData(), name(crashes + "/00000000000000f3.json").constData()), 0);
    writeFile(dir.filePath("secret-notes.txt"), "secret-notes-456");
    ASSERT_EQ(::link(name(dir.filePath("secret-notes.txt")).constData(), name(crashes + "/00000000000000f5.json").constData()),
              0);
    // Giving a file to another user takes root, so the foreign-owner case runs there alone.
    if (::geteuid() == 0) {
        storedCrashOfSize("00000000000000f4", 10, now);
        ASSERT_EQ(::chown(name(crashes + "/00000000000000f4.json").constData(), 65534, 65534), 0);
    }
    // Dates the planted entries later than the real crash of two hours ago, so they come first by
    // time as well as by name. Flag 0 follows links, so for f2 and f3 it is the targets that get
    // the new time; the access time is left as it is.
    for (const char* entry : {"00000000000000f1", "00000000000000f2", "00000000000000f3", "00000000000000f5"}) {
        const struct timespec times[2] = {{0, UTIME_OMIT}, {now.toSecsSinceEpoch(), 0}};
        ::utimensat(AT_FDCWD, name(crashes + "/" + entry + ".json").constData(), times, 0);
    }
    server.setDefaultAnswer(Answer::reply(201, R"({"ref":"R"})"));
    start();

    FifoGuard guard({crashes + "/00000000000000f1.json", fifo});
    auto m = model();
    EXPECT_FALSE(guard.finish()) << "opening the dialog waited on a FIFO";
    ASSERT_TRUE(m->crash().has_value());
    EXPECT_EQ(m->crash()->stored->file.toStdString(), (crashes + "/0000000000000001.json").toStdString());
    EXPECT_EQ(sendAndWait(*m), State::sent("R"));
    EXPECT_EQ(partMap(0).value("crash"), QByteArray(10, 'c'));
    EXPECT_FALSE(server.requests()[0].body.contains("secret-token-123"));
    EXPECT_EQ(readFile(dir.filePath("id_token")), "secret-token-123");
    EXPECT_FALSE(server.requests()[0].body.contains("secret-notes-456"));
    // Left where it is: neither sent nor removed as the store's own crash.
    EXPECT_TRUE(QFileInfo::exists(crashes + "/00000000000000f5.json"));
    EXPECT_EQ(readFile(dir.filePath("secret-notes.txt")), "secret-notes-456");
}

TEST_F(ModelFixture, ChosenFilesReplaceTheAttachmentWithinTheLimit) {
    storedCrashOfSize("00000000000000aa", 10, now);
    start();
    auto m = model();
    const QString stored = m->crash()->stored->file;
    const QString fits = dir.filePath("fits.ips");
    const QString tooBig = dir.filePath("big.ips");
    writeFile(fits, QByteArray(ReportModel::maxCrashBytes, 'f'));
    writeFile(tooBig, QByteArray(ReportModel::maxCrashBytes + 1, 'b'));
    QString chosen;
    m->setFileChooser([&](const QString& title, const QString&, const QString&) {
        EXPECT_EQ(title, "Choose a Crash Report");
        return chosen.isEmpty() ? std::nullopt : std::optional<QString>(chosen);
    });

    m->attachCrashReport();  // cancelled
    EXPECT_TRUE(m->crash()->stored.has_value());
    chosen = fits;
    m->attachCrashReport();
    // A chosen file keeps its own name for display, goes out as crash.ips and has no stored crash
    // behind it, so nothing done to it later touches the store.
    EXPECT_EQ(m->crash(), (ReportModel::AttachedCrash{"fits.ips", readFile(fits), "crash.ips", std::nullopt}));
    EXPECT_TRUE(QFile::exists(stored));
    EXPECT_EQ(m->state(), State::editing());

    // A rejected choice reports the failure but leaves the earlier attachment in place.
    chosen = tooBig;
    m->attachCrashReport();
    EXPECT_EQ(m->state(), State::failed("That crash report is too large to send (over 512 KB)."));
    EXPECT_EQ(m->crash()->name, "fits.ips");

    // Dismissing a chosen file just detaches it. For a stored crash, below, it also deletes the
    // file, so the crash isn't offered again.
    m->dismissCrash();
    EXPECT_FALSE(m->crash().has_value());
    EXPECT_TRUE(QFile::exists(fits));
    EXPECT_TRUE(QFile::exists(stored));

    auto again = model();
    again->dismissCrash();
    EXPECT_FALSE(QFile::exists(stored));
}

TEST_F(ModelFixture, PreviewShowsWhatGoesOut) {
    start();
    auto m = model();
    const QString header = "pelvane 2.1 (210)\n" + Config::osVersion() + " · " + Config::model();
    EXPECT_EQ(m->preview(), header);
    m->setIncludeDetails(false);
    EXPECT_EQ(m->preview(), header + "\n\nNo technical details.");
    m->setIncludeDetails(true);

    // 1024 bytes show as 2 KB and the 1023 below as 1 KB: whole kilobytes plus one.
    storedCrashOfSize("0000000000000bbb", 1024, now);
    QStringList lines;
    for (int i = 1; i <= 25; ++i) lines << now.toString(Qt::ISODate) + QString(" warning line %1").arg(i);
    writeFile(dir.filePath("errors.log"), (lines.join("\n\n") + "\n").toUtf8());
    reports->diary().note("Took a screenshot");
    reports->settingsSummary = [] { return QMap<QString, QString>{{"format", "png"}}; };
    m = model();
    const QString preview = m->preview();
    EXPECT_TRUE(preview.startsWith(header + "\n\n{\n")) << preview.toStdString();
    EXPECT_TRUE(preview.contains("\n\nCrash report: crash.json, 2 KB\n\nerrors.log (25 lines, the last 20 are sent):\n" +
                                 lines.mid(5).join('\n')))
        << preview.toStdString();
    EXPECT_FALSE(preview.contains("line 5\n"));
    EXPECT_TRUE(preview.contains("\"format\": \"png\""));

    // A second newer than the other crash, so a fresh model attaches this one.
    storedCrashOfSize("0000000000000ccc", 1023, now.addSecs(1));
    EXPECT_TRUE(model()->preview().contains("Crash report: crash.json, 1 KB"));
}

TEST_F(ModelFixture, SendBuildsTheFieldsAndFiles) {
    start();
    reports->diary().log(Diary::Level::error, "Upload failed.", true);
    reports->diary().flush();
    server.setDefaultAnswer(Answer::reply(201, R"({"ref":"PV-1"})"));
    auto m = model();
    // Space, line feed, line separator and tab: nothing is left after trimming, so no message part
    // is sent.
    m->setMessage(QString::fromUtf8(" \n\u2028 \t"));
    m->setEmail("  me@example.org \n");
    EXPECT_EQ(sendAndWait(*m), State::sent("PV-1"));
    // Text fields go in alphabetical order, then the files.
    EXPECT_EQ(partNames(0), QList<QByteArray>({"build", "details", "email", "kind", "model", "os", "version",
                                               "errors"}));
    auto parts = partMap(0);
    EXPECT_EQ(parts["kind"], "problem");
    EXPECT_EQ(parts["email"], "me@example.org");
    EXPECT_EQ(parts["version"], "2.1");
    EXPECT_EQ(parts["build"], "210");
    const QJsonObject details = QJsonDocument::fromJson(parts["details"]).object();
    EXPECT_EQ(details.value("lastError").toObject().value("text").toString(), "Upload failed.");
    EXPECT_TRUE(parts["errors"].endsWith(" error Upload failed.\n"));

    // Without details: still a crash report by kind, but no files, no details, and the crash stays.
    storedCrashOfSize("0000000000000ddd", 10, now);
    m = model();
    m->setIncludeDetails(false);
    m->setMessage("It crashed");
    EXPECT_EQ(sendAndWait(*m), State::sent("PV-1"));
    EXPECT_EQ(partNames(1), QList<QByteArray>({"build", "kind", "message", "model", "os", "version"}));
    parts = partMap(1);
    EXPECT_EQ(parts["kind"], "crash");
    EXPECT_EQ(reports->crashes().all().size(), 1u);
}

TEST_F(ModelFixture, TheErrorLogSentIsTheOnePreviewed) {
    start();
    QStringList lines;
    for (int i = 1; i <= 25; ++i) lines << now.toString(Qt::ISODate) + QString(" error line %1").arg(i);
    writeFile(dir.filePath("errors.log"), (lines.join("\n") + "\n").toUtf8());
    server.setDefaultAnswer(Answer::reply(201, R"({"ref":"PV-2"})"));
    auto m = model();
    const QString shown = lines.mid(5).join('\n');
    EXPECT_TRUE(m->preview().endsWith("errors.log (25 lines, the last 20 are sent):\n" + shown)) << m->preview().toStdString();
    EXPECT_EQ(sendAndWait(*m), State::sent("PV-2"));
    EXPECT_EQ(partMap(0)["errors"], (shown + "\n").toUtf8());
}

TEST_F(ModelFixture, OutcomesDecideWhetherTheStoredCrashGoes) {
    start();
    struct Case {
        Answer answer;
        State state;
        bool crashKept;
    };
    // The crash is deleted once the report has reached the server or lies in the outbox, and stays
    // when the server refuses it. A 201 without a ref still counts as sent, with an empty
    // reference.
    const Case cases[] = {
        {Answer::reply(500, "down"), State::failed("The report wasn't accepted (500): down"), true},
        {Answer::reply(201, "{}"), State::sent(""), false},
        {Answer::drop(), State::waiting(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state.text.toStdString());
        // Planted anew for each case, since an accepted or saved report removes it.
        storedCrashOfSize("0000000000000eee", 10, now);
        server.setDefaultAnswer(c.answer);
        auto m = model();
        ASSERT_TRUE(m->crash().has_value());
        EXPECT_EQ(sendAndWait(*m), c.state);
        EXPECT_EQ(QFile::exists(dir.filePath("crashes/0000000000000eee.json")), c.crashKept);
    }
    // Just the dropped connection left a report to send later; the refused one isn't kept.
    EXPECT_EQ(QDir(dir.filePath("outbox")).entryList(QDir::Files).size(), 1);

    // An offline report that cannot be kept is a failure, and the crash stays for another try.
    QDir(dir.filePath("outbox")).removeRecursively();
    // A file where the folder belongs makes saving fail. The server still drops the connection, as
    // the last case set it.
    writeFile(dir.filePath("outbox"), "not a folder");
    storedCrashOfSize("0000000000000fff", 10, now);
    auto m = model();
    EXPECT_EQ(sendAndWait(*m), State::failed("Couldn't save the report for later."));
    EXPECT_TRUE(QFile::exists(dir.filePath("crashes/0000000000000fff.json")));
}

TEST(ReportModelDates, DescribeUsesRelativeDays) {
    // Local time, because today and yesterday are local days; at 18:00 an hour earlier is still
    // the same day.
    const QDateTime now = QDateTime(QDate(2026, 6, 15), QTime(18, 0), Qt::LocalTime);
    EXPECT_TRUE(ReportModel::describe(now.addSecs(-3600), now).startsWith("on Today at "));
    EXPECT_TRUE(ReportModel::describe(now.addDays(-1), now).startsWith("on Yesterday at "));
    // 12 June 2026 is a Friday, so this rules out weekday names as well as Today and Yesterday.
    EXPECT_FALSE(ReportModel::describe(now.addDays(-3), now).contains("day at"));
}
