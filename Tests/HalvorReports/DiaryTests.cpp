/*
 * Checks Diary on a temporary folder: steps, the shown error and the log are written, then read
 * back from the files or through a second Diary on the same folder, which plays the next run. The
 * clock handed in returns the fixture's fixed time, so stamps and ages come out exact. Writes
 * leave the calling thread, so flush() comes before a written file is read. startRun() takes over
 * the earlier run's steps and error and prunes the log, so files it should find are put in place
 * first.
 */
#include "HalvorReports/Diary.h"
#include "ReportsTestSupport.h"

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QThread>

using halvor::Diary;
using namespace reports_test;

namespace {

const QDateTime fixedNow = QDateTime(QDate(2026, 3, 10), QTime(12, 0, 0), Qt::UTC);

struct DiaryFixture : ::testing::Test {
    QTemporaryDir dir;
    QDateTime now = fixedNow;
    // Members are built in this order and destroyed in reverse, so the folder and the clock's
    // value outlive the diary that uses them.
    Diary diary{dir.path(), [this] { return now; }};
};

// The stamp takes 20 bytes and " error " 7, so a line is 27 bytes plus textBytes, without a line
// feed.
QString logLine(const QDateTime& at, int textBytes) {
    return at.toString(Qt::ISODate) + " error " + QString(textBytes, 'x');
}

}  // namespace

TEST_F(DiaryFixture, StepsSlideAtTenAndReachTheNextRun) {
    diary.startRun();
    for (int i = 1; i <= 11; ++i) diary.note(QString("Step %1").arg(i));
    diary.flush();
    ASSERT_EQ(diary.steps().size(), 10);
    EXPECT_EQ(diary.steps().front(), "Step 2");
    const QJsonArray written = QJsonDocument::fromJson(readFile(diary.stepsFile())).array();
    ASSERT_EQ(written.size(), 10);
    EXPECT_EQ(written.first().toString(), "Step 2");
    EXPECT_EQ(written.last().toString(), "Step 11");

    Diary next(dir.path(), [this] { return now; });
    next.startRun();
    EXPECT_EQ(next.previousSteps(), diary.steps());
    EXPECT_TRUE(next.steps().isEmpty());
    // Taking over the steps removes their file, so they are handed on to one run.
    EXPECT_FALSE(QFile::exists(diary.stepsFile()));
    EXPECT_TRUE(next.previousStepsTime().has_value());
}

TEST_F(DiaryFixture, StepsAreCutToUserPerceivedCharacters) {
    // Three emoji held together by zero-width joiners: 8 UTF-16 units but one perceived character,
    // which leaves room for 119 letters under the limit of 120. Counting units would leave 112.
    const QString family = QString::fromUtf8("\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7");
    diary.note(QString(200, 'a'));
    diary.note(family + QString(200, 'b'));
    EXPECT_EQ(diary.steps()[0], QString(120, 'a'));
    EXPECT_EQ(diary.steps()[1], family + QString(119, 'b'));
}

TEST_F(DiaryFixture, LoggingWritesLinesAndTheShownError) {
    EXPECT_FALSE(QFile::exists(diary.logFile()));
    diary.log(Diary::Level::warning, "disk\nalmost full", false);
    EXPECT_FALSE(diary.lastError().has_value());
    EXPECT_FALSE(QFile::exists(diary.lastErrorFile()));

    // The line feed becomes a space and is the 500th character, where the text is cut; the
    // trailing space stays.
    const QString longText = QString(499, 'e') + "\nthis part goes";
    diary.log(Diary::Level::error, longText, true);
    diary.flush();
    const QString expectedText = QString(499, 'e') + " ";
    ASSERT_TRUE(diary.lastError().has_value());
    EXPECT_EQ(*diary.lastError(), (Diary::LastError{expectedText, fixedNow}));
    const QJsonObject stored = QJsonDocument::fromJson(readFile(diary.lastErrorFile())).object();
    EXPECT_EQ(stored.value("at").toString(), "2026-03-10T12:00:00Z");
    EXPECT_EQ(stored.value("text").toString(), expectedText);
    EXPECT_EQ(QString::fromUtf8(readFile(diary.logFile())),
              "2026-03-10T12:00:00Z warning disk almost full\n2026-03-10T12:00:00Z error " + expectedText + "\n");

    Diary next(dir.path(), [this] { return now; });
    next.startRun();
    EXPECT_EQ(next.lastError(), diary.lastError());
}

// The diary is read by nobody else: its folder and files are the owner's only, even where the folder or the
// log was there before with wider modes.
TEST_F(DiaryFixture, FilesAndTheirFolderAreOwnerOnly) {
    // With this mask a file created without an explicit mode would come out as 0644, so the result
    // doesn't depend on the runner's mask. Nothing before the restore can return early.
    const mode_t oldMask = ::umask(022);
    ::chmod(QFile::encodeName(dir.path()).constData(), 0755);
    writeFile(diary.logFile(), "");
    ::chmod(QFile::encodeName(diary.logFile()).constData(), 0644);
    diary.startRun();
    diary.note("a step");
    diary.log(Diary::Level::error, "shown", true);
    diary.flush();
    ::umask(oldMask);
    EXPECT_EQ(modeOf(dir.path()), 0700u);
    for (const QString& file : {diary.logFile(), diary.lastErrorFile(), diary.stepsFile()}) {
        EXPECT_EQ(modeOf(file), 0600u) << file.toStdString();
    }
}

TEST_F(DiaryFixture, CorruptFilesGiveNothing) {
    // One entry that isn't a string discards the whole list, "a" included.
    writeFile(diary.stepsFile(), R"(["a", 3])");
    // An error without its time is dropped.
    writeFile(diary.lastErrorFile(), R"({"text":"lost"})");
    diary.startRun();
    EXPECT_TRUE(diary.previousSteps().isEmpty());
    EXPECT_FALSE(diary.lastError().has_value());

    writeFile(diary.lastErrorFile(), R"({"text":"kept","at":"2026-03-09T08:00:00Z"})");
    writeFile(diary.stepsFile(), "not json");
    Diary next(dir.path(), [this] { return now; });
    next.startRun();
    EXPECT_TRUE(next.previousSteps().isEmpty());
    ASSERT_TRUE(next.lastError().has_value());
    EXPECT_EQ(next.lastError()->text, "kept");
}

TEST_F(DiaryFixture, StartRunPrunesTheLog) {
    const QDateTime fresh = fixedNow.addSecs(-3600);
    // The age limit is inclusive: a line stamped at this second stays, one a second older goes.
    const QDateTime cutoff = fixedNow.addSecs(-Diary::logAgeSeconds);
    struct Case {
        const char* name;
        QStringList lines;
        QStringList kept;
    };
    // Lines of 1000 bytes; 262 of them with their line feeds make 262262 bytes, over the cap by 118.
    QStringList big;
    for (int i = 0; i < 262; ++i) big << logLine(fresh, 1000 - 27);
    QStringList exact = big.mid(1);
    // 261 lines of 1001 bytes make 261261, so 883 more bytes on the last line reach 262144
    // exactly.
    exact.last() += QString(262144 - 261 * 1001, 'y');
    const Case cases[] = {
        {"old and stampless lines go", {logLine(cutoff.addSecs(-1), 3), logLine(cutoff, 3), "no stamp here",
                                        "2026-03-10 error bare date", "2026-03-10T11:00:00.500Z error fractional",
                                        "  " + logLine(fresh, 2)},
         {logLine(cutoff, 3), "  " + logLine(fresh, 2)}},
        {"over the cap the oldest go", big, big.mid(1)},
        {"exactly the cap stays", exact, exact},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The second line feed adds an empty line that pruning drops, so even the exact case
        // starts one byte over.
        writeFile(diary.logFile(), (c.lines.join('\n') + "\n\n").toUtf8());
        Diary run(dir.path(), [this] { return now; });
        run.startRun();
        EXPECT_EQ(QString::fromUtf8(readFile(diary.logFile())), c.kept.join('\n') + "\n");
    }
    // An unchanged log is not written again.
    const QDateTime before = QFileInfo(diary.logFile()).lastModified();
    // Lets the clock move on, so that a rewrite would show a different file time.
    QThread::msleep(20);
    Diary again(dir.path(), [this] { return now; });
    again.startRun();
    EXPECT_EQ(QFileInfo(diary.logFile()).lastModified(), before);
}

TEST_F(DiaryFixture, ErrorLogKeepsTheNewestLinesUpToTheCap) {
    EXPECT_EQ(diary.errorLog(), std::nullopt);
    writeFile(diary.logFile(), "");
    EXPECT_EQ(diary.errorLog(), std::nullopt);

    const QString first = "first line\n";
    // With its line feed this fills the cap exactly beside the 11 bytes of first.
    const QString rest = QString(Diary::maxLogBytes - first.size() - 1, 'z') + "\n";
    writeFile(diary.logFile(), (first + rest).toUtf8());
    EXPECT_EQ(diary.errorLog(), first + rest);
    // One byte more goes over the cap, and the first line is dropped whole rather than cut.
    writeFile(diary.logFile(), ("first line!\n" + rest).toUtf8());
    EXPECT_EQ(diary.errorLog(), rest);
}

TEST_F(DiaryFixture, WritesHappenOffTheCallingThreadInOrder) {
    for (int i = 0; i < 200; ++i) diary.log(Diary::Level::warning, QString::number(i), false);
    diary.flush();
    const QStringList lines = QString::fromUtf8(readFile(diary.logFile())).split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 200);
    // The space keeps 110 from passing for 10.
    for (int i = 0; i < 200; ++i) EXPECT_TRUE(lines[i].endsWith(" " + QString::number(i)));
}
