/*
 * Checks how an old "History" folder, with its list "history.json" and its copies of captures, is
 * carried over into "text.json" and the save folder. Each test builds the old folder by hand and
 * calls start(), which lets the carry-over and the first scan finish, so the result can be read
 * from disk and from the store. The old list marks the work as pending: while it exists a start
 * tries again, and once it is gone a later start carries nothing. Tests that start twice reset the
 * store in between, so that two stores do not share the folders.
 */
#include "HistoryFixture.h"

#include "History/HistoryScan.h"
#include "History/TextHistoryFile.h"

#include <QDateTime>
#include <QFileInfo>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace pelvane::test {
namespace {

class HistoryMigrationTest : public HistoryFixture {
protected:
    QString legacyFolder() const { return supportFolder() + "/History"; }
    QString legacyFile() const { return legacyFolder() + "/history.json"; }

    // Makes the folder too, so lists and copies can be written in either order.
    void writeLegacy(const QByteArray& json) {
        QDir().mkpath(legacyFolder());
        QFile file(legacyFile());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(json);
    }
    void writeLegacy(const QJsonArray& entries) { writeLegacy(QJsonDocument(entries).toJson()); }

    void writeCopy(const QString& name) {
        QDir().mkpath(legacyFolder());
        writePng(legacyFolder() + "/" + name);
    }

    // The capture file name the carry-over gives a date, without its extension.
    static QString stem(double date) {
        // QDateTime expects seconds since 1970, hence toUnix, and it formats them in local time.
        // The cast drops the fraction, so dates within one second share a stem and compete for the
        // same file name.
        return "pelvane-" +
               QDateTime::fromSecsSinceEpoch(static_cast<qint64>(HistoryDate::toUnix(date))).toString("yyyy-MM-dd-HHmmss");
    }

    static QJsonObject copy(double date, const QString& fileName) {
        return {{"date", date}, {"kind", "image"}, {"fileName", fileName}};
    }
    static QJsonObject text(double date, const QString& text) { return {{"date", date}, {"kind", "text"}, {"text", text}}; }

    // Reads the file and not the store, so it shows what reached the disk. A "?" in the result is
    // an item without text.
    std::vector<QString> storedTexts() const {
        std::vector<QString> out;
        for (const HistoryItem& item : TextHistoryFile::read(textFile()).items) out.push_back(item.text.value_or("?"));
        return out;
    }

    // Folders are not listed, so tests check those on their own. The names come sorted, which lets
    // them be compared with a fixed list.
    QStringList legacyEntries() const { return QDir(legacyFolder()).entryList(QDir::Files | QDir::NoDotAndDotDot); }
};

TEST_F(HistoryMigrationTest, CarriesTextsAndCopiesOverOnceAndRemovesTheOldFolder) {
    // Whole seconds, so that older + 0.1, + 0.2 and + 0.3 stay within one second and need three
    // different names. Three days lie inside the week's window and twenty days outside it.
    const double now = HistoryDate::now();
    const double older = std::floor(now - 3 * 86400);
    const double ancient = std::floor(now - 20 * 86400);
    QDir().mkpath(supportFolder());
    // Two days old, between "newest" at one day and "middle" at three. The expected order
    // therefore shows a merge by date and not one list put after the other.
    std::vector<HistoryItem> existing{HistoryItem::makeText("already here", now - 2 * 86400)};
    ASSERT_TRUE(TextHistoryFile::write(textFile(), existing, nullptr));
    writePng(savePath(stem(ancient) + ".png"));  // a saved capture of the same second as a copy

    writeCopy("one.png");
    writeCopy("two.png");
    writeCopy("three.png");
    writeCopy("collides.png");
    writeCopy("saved.png");
    writeCopy("kind-text.png");
    QFile::copy(fixture("still.gif"), legacyFolder() + "/anim.gif");
    // The less regular entries: one with a savedPath is not moved, so no "-4" name appears and its
    // copy goes with the old folder. One of kind "text" that has a fileName but no text is carried
    // as a copy, and so is the GIF whose text is null.
    writeLegacy(QJsonArray{
        text(older + 0.5, "middle"),
        copy(older + 0.1, "one.png"),
        copy(older + 0.2, "two.png"),
        copy(older + 0.3, "three.png"),
        copy(ancient, "collides.png"),
        QJsonObject{{"date", older}, {"kind", "image"}, {"fileName", "saved.png"}, {"savedPath", "/somewhere.png"}},
        QJsonObject{{"date", older - 60}, {"kind", "text"}, {"fileName", "kind-text.png"}},
        QJsonObject{{"date", older - 120}, {"kind", "gif"}, {"fileName", "anim.gif"}, {"text", QJsonValue::Null}},
        text(now - 86400, "newest"),
        text(ancient, "oldest"),
    });

    start();

    EXPECT_EQ(storedTexts(), (std::vector<QString>{"newest", "already here", "middle", "oldest"}));
    const QString base = saveFolder() + "/" + stem(older);
    for (const QString& path : {base + ".png", base + "-2.png", base + "-3.png", savePath(stem(ancient) + "-2.png"),
                                savePath(stem(older - 60) + ".png"), savePath(stem(older - 120) + ".gif")})
        EXPECT_TRUE(QFileInfo(path).isFile()) << path.toStdString();
    EXPECT_FALSE(QFileInfo::exists(savePath(stem(older) + "-4.png")));
    EXPECT_FALSE(QFileInfo::exists(legacyFolder()));

    // The moved copies carry their capture dates: the week's window lists the recent ones only.
    const std::optional<double> date = HistoryScan::creationDate(base + "-2.png", nullptr);
    ASSERT_TRUE(date.has_value());
    // The file name holds whole seconds only; the fraction has to survive in the file's own date.
    EXPECT_NEAR(*date, older + 0.2, 0.01);
    EXPECT_NE(find(base + ".png"), nullptr);
    EXPECT_EQ(find(savePath(stem(ancient) + "-2.png")), nullptr);

    // Started again: nothing left to carry, nothing doubled.
    store.reset();
    start();
    EXPECT_EQ(storedTexts().size(), 4u);
    EXPECT_EQ(store->texts().size(), 4u);
}

// A copy keeps the extension of its capture kind: a .png name on GIF or JPEG bytes would list an
// animation as a still and mislead every program that opens the file by its name. Only a copy without
// such an extension is named png. A taken name gets "-2", "-3" ... before its own extension.
TEST_F(HistoryMigrationTest, CopiesKeepTheirKindsExtensionAndNumberTakenNames) {
    const double date = std::floor(HistoryDate::now() - 3600);
    QDir().mkpath(legacyFolder());
    for (const char* name : {"a.gif", "b.gif", "c.gif"}) ASSERT_TRUE(QFile::copy(fixture("still.gif"), legacyFolder() + "/" + name));
    QImage photo(8, 6, QImage::Format_RGB32);
    photo.fill(Qt::blue);
    ASSERT_TRUE(photo.save(legacyFolder() + "/d.JPG", "JPEG"));
    writeCopy("plain");
    writeCopy("notes.txt");
    writePng(savePath(stem(date) + ".png"));  // a saved capture of the same second
    writeLegacy(QJsonArray{copy(date, "a.gif"), copy(date, "b.gif"), copy(date, "c.gif"), copy(date, "d.JPG"),
                           copy(date, "plain"), copy(date, "notes.txt")});
    start();

    // The number is counted for the full name, extension included. The three GIFs use up ".gif" to
    // "-3.gif", yet ".jpg" is still free. The saved capture holds ".png", so the two copies
    // without a capture extension begin at "-2.png". "d.JPG" also shows that the extension is put
    // in lower case.
    const struct {
        const char* suffix;
        CaptureKind kind;
    } expected[] = {{".gif", CaptureKind::gif}, {"-2.gif", CaptureKind::gif}, {"-3.gif", CaptureKind::gif},
                    {".jpg", CaptureKind::image}, {"-2.png", CaptureKind::image}, {"-3.png", CaptureKind::image}};
    for (const auto& e : expected) {
        const QString path = savePath(stem(date) + e.suffix);
        ASSERT_TRUE(QFileInfo(path).isFile()) << e.suffix;
        ASSERT_NE(find(path), nullptr) << e.suffix;
        EXPECT_EQ(find(path)->kind, e.kind) << e.suffix;
    }
    // Six moved copies and the capture saved beforehand.
    EXPECT_EQ(QDir(saveFolder()).entryList(QDir::Files).size(), 7);
    EXPECT_FALSE(QFileInfo::exists(legacyFolder()));
}

// The list is taken whole or not at all. In the second case the first entry is sound and its copy
// exists, yet nothing may move because the next entry has no kind. The cases share one "a.png", so
// a single move would upset the later ones as well.
TEST_F(HistoryMigrationTest, AnUnreadableOldFileChangesNothing) {
    const struct {
        const char* name;
        QByteArray json;
    } cases[] = {
        {"not JSON", "[{"},
        {"entry without kind", R"([{"date":1,"kind":"image","fileName":"a.png"},{"date":2,"fileName":"a.png"}])"},
        {"file name of the wrong type", R"([{"date":1,"kind":"image","fileName":5}])"},
        {"top-level object", R"({"date":1,"kind":"text","text":"x"})"},
    };
    writeCopy("a.png");
    for (const auto& c : cases) {
        writeLegacy(c.json);
        start();
        EXPECT_EQ(legacyEntries(), (QStringList{"a.png", "history.json"})) << c.name;
        EXPECT_TRUE(QDir(saveFolder()).isEmpty()) << c.name;
        EXPECT_FALSE(QFile::exists(textFile())) << c.name;
        store.reset();
    }
}

// Without the list there are no dates or kinds to go by, so the copy is neither moved nor deleted.
TEST_F(HistoryMigrationTest, AnOldFolderWithoutItsListIsLeftAlone) {
    writeCopy("a.png");
    start();
    EXPECT_EQ(legacyEntries(), QStringList{"a.png"});
    EXPECT_TRUE(store->items().empty());
}

TEST_F(HistoryMigrationTest, FailedMovesKeepTheCopiesAndNeverRunAgain) {
    const double date = std::floor(HistoryDate::now() - 3600);
    writeCopy("good.png");
    writeCopy("stays.png");
    writePng(supportFolder() + "/outside.png");
    QDir().mkpath(legacyFolder() + "/folder.png");
    // Only the name of a regular file directly inside the old folder is moved. "../outside.png"
    // points to a file that does exist, so its staying in place shows that the name was refused
    // and not just missing. "stays.png" is absent from the list, so nothing claims it.
    writeLegacy(QJsonArray{
        copy(date, "good.png"),
        copy(date, "missing.png"),
        copy(date, "../outside.png"),
        copy(date, "folder.png"),
        copy(date, "/etc/hostname"),
        copy(date, ".."),
        text(date, "carried"),
    });
    start();
    EXPECT_TRUE(QFileInfo(savePath(stem(date) + ".png")).isFile());
    EXPECT_TRUE(QFileInfo(supportFolder() + "/outside.png").isFile());
    EXPECT_TRUE(QFileInfo(legacyFolder() + "/folder.png").isDir());
    EXPECT_EQ(QDir(saveFolder()).entryList(QDir::Files).size(), 1);
    // Only the list goes: its texts are in "text.json", and what was not moved stays.
    EXPECT_EQ(legacyEntries(), QStringList{"stays.png"});
    EXPECT_EQ(storedTexts(), std::vector<QString>{"carried"});

    store.reset();
    start();
    EXPECT_EQ(storedTexts(), std::vector<QString>{"carried"});
    EXPECT_EQ(legacyEntries(), QStringList{"stays.png"});
}

// Guards the order of the steps: the old list may go only once the texts are on disk. The copy
// moves in the first start although the text write fails, so the second start meets an entry whose
// copy is gone. It must skip that entry and still carry the text, leaving one file and one text.
TEST_F(HistoryMigrationTest, AFailedTextWriteKeepsTheOldListForTheNextStart) {
    const double date = std::floor(HistoryDate::now() - 3600);
    writeCopy("a.png");
    writeLegacy(QJsonArray{copy(date, "a.png"), text(date, "carried once")});
    QDir().mkpath(textFile());  // "text.json" cannot be written while a folder stands in its place
    start();
    EXPECT_TRUE(QFileInfo(savePath(stem(date) + ".png")).isFile());
    EXPECT_TRUE(QFile::exists(legacyFile()));
    // The text is in the running store even though it could not be written.
    EXPECT_EQ(store->texts().size(), 1u);

    store.reset();
    QDir(textFile()).removeRecursively();
    start();
    EXPECT_EQ(storedTexts(), std::vector<QString>{"carried once"});
    EXPECT_EQ(QDir(saveFolder()).entryList(QDir::Files).size(), 1);
    EXPECT_FALSE(QFile::exists(legacyFile()));
}

}  // namespace
}  // namespace pelvane::test
