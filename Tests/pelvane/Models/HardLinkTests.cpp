/*
 * Checks that files the program keeps for its user still load when a hard link gives them a second
 * name. A table pairs, for each kind of file, a step that makes and links it with a step that
 * reads it back through the class that owns it. The two steps communicate only through the disk,
 * so making must finish before reading starts. Most cases live in the fixture's temporary
 * directory, while the credentials go to a path of their own.
 */
#include "HalvorReports/Diary.h"
#include "HalvorUpdates/InstallRoot.h"
#include "History/HistoryItem.h"
#include "History/TextHistoryFile.h"
#include "Models/CredentialFile.h"
#include "Platform/AppPaths.h"
#include "Platform/BundleInfo.h"
#include "Platform/UserDefaults.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <functional>
#include <sys/stat.h>
#include <unistd.h>

using namespace pelvane;

namespace {

// Replaces whatever the file held and creates its folder first. A failed ASSERT here returns from
// this helper alone, so the caller runs on until the test loop looks for fatal failures.
void writeRaw(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// Gives the file a second name elsewhere, as a backup made with `ln` or a folder deduplicated with `hardlink`.
void secondName(const QString& path, const QString& other) {
    // link() creates no folders and refuses a name that already exists, so each case needs a
    // second name of its own.
    QDir().mkpath(QFileInfo(other).absolutePath());
    // Hard links can't cross file systems, so the credentials' own path must be on the same one as
    // the temporary directory.
    ASSERT_EQ(::link(QFile::encodeName(path).constData(), QFile::encodeName(other).constData()), 0) << path.toStdString();
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &info), 0);
    // The count is read through the first name; exactly 2 shows that both names share one file,
    // where a copy would leave it at 1.
    ASSERT_EQ(info.st_nlink, 2u);
}

class UsersFiles : public ::testing::Test {
protected:
    void TearDown() override {
        BundleInfo::useFileForTesting({});
        // The credentials lie outside the temporary directory, so deleting that directory would
        // leave them for later tests.
        CredentialFile::remove();
    }
    QTemporaryDir dir;
};

// The user's own files are read and used under either of two names; only what goes to someone else (crashes,
// pending crashes, the outbox) is refused with a second name.
TEST_F(UsersFiles, AreReadAndUsedWithASecondName) {
    const QString backups = dir.filePath("backups");
    const struct {
        const char* name;
        std::function<void()> makeAndLink;
        std::function<void()> readAndUse;
    } cases[] = {
        {"settings",
         [&] {
             writeRaw(dir.filePath("settings.json"), R"({"a": "kept"})");
             secondName(dir.filePath("settings.json"), backups + "/settings.json");
         },
         [&] {
             UserDefaults settings(dir.filePath("settings.json"));
             EXPECT_EQ(settings.string("a"), QString("kept"));
             settings.set("b", QString("new"));
             // The second UserDefaults below reads from disk, so the new value must be written out
             // before it is opened.
             settings.flush();
             EXPECT_EQ(UserDefaults(dir.filePath("settings.json")).string("b"), QString("new"));
             EXPECT_FALSE(QFile::exists(dir.filePath("settings.json.unreadable")));
         }},
        {"upload credentials",
         [&] {
             ASSERT_TRUE(CredentialFile::save({"AKID", "SECRET"}));
             secondName(CredentialFile::path(), backups + "/cloud-credentials.json");
         },
         [&] { EXPECT_EQ(CredentialFile::load(), (CredentialFile::Credentials{"AKID", "SECRET"})); }},
        {"text history",
         [&] {
             ASSERT_TRUE(TextHistoryFile::write(dir.filePath("text.json"), {HistoryItem::makeText("words", 1.0)}, nullptr));
             secondName(dir.filePath("text.json"), backups + "/text.json");
         },
         [&] {
             const TextHistoryFile::ReadResult read = TextHistoryFile::read(dir.filePath("text.json"));
             EXPECT_FALSE(read.damaged) << read.reason.toStdString();
             // Stops the step here when nothing was read, since front() on an empty list is
             // undefined.
             ASSERT_EQ(read.items.size(), 1u);
             EXPECT_EQ(read.items.front().text, "words");
         }},
        {"diary",
         [&] {
             halvor::Diary diary(dir.filePath("diary"));
             diary.startRun();
             diary.note("opened the editor");
             diary.log(halvor::Diary::Level::error, "The disk is full", true);
             // The three files must exist on disk before they can be linked.
             diary.flush();
             for (const QString& file : {diary.stepsFile(), diary.lastErrorFile(), diary.logFile()})
                 secondName(file, backups + "/diary/" + QFileInfo(file).fileName());
         },
         [&] {
             halvor::Diary diary(dir.filePath("diary"));
             // Starting a second run on the same folder makes the first run's note the previous
             // steps.
             diary.startRun();
             EXPECT_EQ(diary.previousSteps(), QStringList{"opened the editor"});
             ASSERT_TRUE(diary.lastError());
             EXPECT_EQ(diary.lastError()->text, "The disk is full");
             diary.log(halvor::Diary::Level::warning, "A second line", false);
             diary.flush();
             const QString log = diary.errorLog().value_or(QString());
             // Finding both lines shows that the new one was added to the linked log and did not
             // replace it.
             EXPECT_TRUE(log.contains("The disk is full") && log.contains("A second line")) << log.toStdString();
         }},
        {"install-time values",
         [&] {
             writeRaw(dir.filePath("1.0.0/bin/bundle-info.json"), R"({"UpdateFeedURL": "https://u.example.org/f"})");
             secondName(dir.filePath("1.0.0/bin/bundle-info.json"), dir.filePath("0.9.0/bin/bundle-info.json"));
         },
         [&] {
             BundleInfo::useFileForTesting(dir.filePath("1.0.0/bin/bundle-info.json"));
             EXPECT_EQ(BundleInfo::value("UpdateFeedURL"), QString("https://u.example.org/f"));
         }},
        {"version",
         [&] {
             writeRaw(dir.filePath("release/bin/pelvane"), "program");
             QFile::setPermissions(dir.filePath("release/bin/pelvane"), QFile::ReadOwner | QFile::ExeOwner);
             // The file ends in a newline but is checked against plain "1.0.0", so the check has
             // to accept the line ending.
             writeRaw(dir.filePath("release/VERSION"), "1.0.0\n");
             secondName(dir.filePath("release/VERSION"), dir.filePath("other/VERSION"));
         },
         [&] { EXPECT_EQ(halvor::InstallRoot::checkRelease(dir.filePath("release"), "pelvane", "1.0.0"), std::nullopt); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.makeAndLink();
        // An ASSERT that fails inside a step leaves only that step; without this the reading would
        // run on a file that was never made or linked.
        if (HasFatalFailure()) return;
        c.readAndUse();
    }
}

}  // namespace
