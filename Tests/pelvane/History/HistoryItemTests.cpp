/*
 * Checks the layer below the running store: how extensions and raw strings become enum values, and
 * how the text history's JSON is read and written. The fixture's write() puts chosen bytes at one
 * path in a temporary folder and TextHistoryFile::read parses them, so a case can feed input that
 * TextHistoryFile::write would not produce. No store is started; HistoryStore is used only through
 * its static decodeItems. Together the cases hold the reader to one rule: a bad element costs
 * itself and not its neighbours, and the damaged flag reports the loss.
 */
#include "Models/CaptureKind.h"
#include "Models/SettingsEnums.h"
#include "History/HistoryItem.h"
#include "History/HistoryStore.h"
#include "History/TextHistoryFile.h"
#include "HistoryFixture.h"

#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace pelvane {
namespace {

// The near misses matter as much as the hits: ".png" and " png" map to nothing, so a caller has to
// pass the bare suffix. The text kind has no extension at all, so "txt" and "text" cannot turn a
// file into a text item.
TEST(CaptureKindTest, MapsExtensionsCaseInsensitivelyAndNothingElse) {
    const struct {
        const char* extension;
        std::optional<CaptureKind> kind;
    } cases[] = {
        {"png", CaptureKind::image}, {"JPG", CaptureKind::image}, {"Jpeg", CaptureKind::image},
        {"HEIC", CaptureKind::image}, {"GIF", CaptureKind::gif},   {"MOV", CaptureKind::video},
        {"mp4", CaptureKind::video},  {"txt", std::nullopt},       {"json", std::nullopt},
        {"tiff", std::nullopt},       {"webp", std::nullopt},      {"m4v", std::nullopt},
        {"", std::nullopt},           {".png", std::nullopt},      {" png", std::nullopt},
        {"text", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(captureKindOf(QString::fromUtf8(c.extension)), c.kind) << c.extension;
    EXPECT_TRUE(extensions(CaptureKind::text).isEmpty());
    EXPECT_EQ(rawValue(CaptureKind::video), "video");
    // Raw values, unlike extensions, must match in case as well.
    EXPECT_EQ(fromRaw<CaptureKind>(u"Image"), std::nullopt);
}

TEST(HistoryEnumsTest, RawValuesParseExactly) {
    EXPECT_EQ(fromRaw<HistoryRetention>(u"week"), HistoryRetention::week);
    EXPECT_EQ(fromRaw<HistoryRetention>(u"Week"), std::nullopt);
    EXPECT_EQ(fromRaw<HistoryEdge>(u"top"), HistoryEdge::top);
    EXPECT_EQ(fromRaw<HistoryEdge>(u"bottom"), std::nullopt);
}

class TextHistoryFileTest : public ::testing::Test {
protected:
    // Each call truncates and replaces the same "text.json". The QFile closes when the function
    // returns, so the bytes are on disk before a reader opens the path.
    QString write(const QByteArray& bytes) {
        const QString path = dir.filePath("text.json");
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
        return path;
    }
    QTemporaryDir dir;
};

TEST_F(TextHistoryFileTest, SkipsBadElementsAndKeepsTheirNeighbours) {
    const QByteArray good = R"({"id":"A","date":10.5,"kind":"text","text":"one"})";
    // An explicit null path and no sizes or length. The checks after the loop show what these
    // become: no path, 0 by 0 pixels and 0 seconds.
    const QByteArray minimal = R"({"id":"B","date":3,"kind":"image","path":null})";
    // An empty file is an empty history and not a damaged one. In the last case the bytes as a
    // whole are not valid JSON, yet A and B must come back, so the reader cannot depend on parsing
    // the document in one piece.
    const struct {
        const char* name;
        QByteArray bytes;
        std::vector<QString> ids;
        bool damaged;
    } cases[] = {
        {"all good", "[" + good + "," + minimal + "]", {"A", "B"}, false},
        {"unknown kind", "[" + good + R"(,{"id":"X","date":1,"kind":"audio"},)" + minimal + "]", {"A", "B"}, true},
        {"number and string elements", "[1," + good + R"(,"text",)" + minimal + "]", {"A", "B"}, true},
        {"missing date", R"([{"id":"X","kind":"text"},)" + good + "]", {"A"}, true},
        {"fractional width", R"([{"id":"X","date":1,"kind":"image","pixelWidth":1.5},)" + good + "]", {"A"}, true},
        {"width as string", R"([{"id":"X","date":1,"kind":"image","pixelWidth":"4"},)" + good + "]", {"A"}, true},
        {"kind in capitals", R"([{"id":"X","date":1,"kind":"Text"},)" + good + "]", {"A"}, true},
        {"top-level object", R"({"id":"A"})", {}, true},
        {"not JSON", "nonsense", {}, true},
        {"empty file", "", {}, false},
        {"cut off inside the third element", "[" + good + "," + minimal + R"(,{"id":"C","da)", {"A", "B"}, true},
    };
    for (const auto& c : cases) {
        const TextHistoryFile::ReadResult read = TextHistoryFile::read(write(c.bytes));
        std::vector<QString> ids;
        for (const HistoryItem& item : read.items) ids.push_back(item.id);
        EXPECT_EQ(ids, c.ids) << c.name;
        EXPECT_EQ(read.damaged, c.damaged) << c.name;
    }
    const std::vector<HistoryItem> items = HistoryStore::decodeItems(write("[" + minimal + "]"));
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].path, std::nullopt);
    EXPECT_EQ(items[0].pixelWidth, 0);
    EXPECT_EQ(items[0].pixelHeight, 0);
    EXPECT_EQ(items[0].seconds, 0.0);
    // A missing file also reads as an empty, undamaged history, which is the state of a first
    // start.
    EXPECT_TRUE(HistoryStore::decodeItems(dir.filePath("missing.json")).empty());
    EXPECT_FALSE(TextHistoryFile::read(dir.filePath("missing.json")).damaged);
}

TEST_F(TextHistoryFileTest, RoundTripKeepsEveryFieldAndWritesOwnerOnly) {
    // Items are compared for exact equality below, so the dates must be written with enough digits
    // to give back the same double. One third has no finite binary or decimal form, and its sign
    // covers a date before zero.
    HistoryItem text = HistoryItem::makeText("päss 🔑", 786543210.12345678);
    // 36 characters are a UUID without braces: 32 hex digits and 4 hyphens.
    EXPECT_EQ(text.id.size(), 36);
    EXPECT_EQ(text.id, text.id.toUpper());
    HistoryItem file{"/tmp/pelvane-a.mp4", -1.0 / 3.0, CaptureKind::video, "/tmp/pelvane-a.mp4", 1920, 1080,
                     std::nullopt, 12.25};
    const QString path = dir.filePath("text.json");
    QString error;
    ASSERT_TRUE(TextHistoryFile::write(path, {text, file}, &error)) << error.toStdString();
    const TextHistoryFile::ReadResult read = TextHistoryFile::read(path);
    ASSERT_EQ(read.items.size(), 2u);
    EXPECT_EQ(read.items[0], text);
    EXPECT_EQ(read.items[1], file);
    EXPECT_FALSE(read.damaged);
    EXPECT_EQ(test::posixMode(path), 0600u);

    // An optional without a value is left out of the JSON and not written as null, although the
    // reader accepts null too.
    EXPECT_FALSE(text.toJson().contains("path"));
    EXPECT_FALSE(file.toJson().contains("text"));
    // Equality has to look beyond the id, or the round trip above would say nothing about the
    // other fields.
    HistoryItem other = text;
    other.pixelWidth = 1;
    EXPECT_NE(other, text);
}

// Recognised code is full of brackets, quotes and backslashes inside its strings (here 75 closing braces per
// item); a file cut anywhere inside its last item still gives every item before it.
TEST_F(TextHistoryFileTest, ACutFileGivesEveryCompleteItemBeforeTheCut) {
    // Each line holds five closing braces and is repeated 15 times, which gives the 75. A reader
    // that counted brackets without tracking strings and escapes would end an item too early.
    std::vector<HistoryItem> items;
    for (int i = 0; i < 100; ++i) {
        const QString line =
            QString(R"(int f%1() { if (a[i] == '}') { puts("]},{\"\\"); } return b[{%1}]; } // [{"id":)").arg(i);
        items.push_back(HistoryItem::makeText(line.repeated(15), 1000.0 - i));
    }
    const QString path = dir.filePath("text.json");
    QString error;
    ASSERT_TRUE(TextHistoryFile::write(path, std::vector<HistoryItem>(items.begin(), items.end() - 1), &error));
    QFile first(path);
    ASSERT_TRUE(first.open(QIODevice::ReadOnly));
    // The 99-item file should match the 100-item file up to its closing bracket, so its length
    // marks where the hundredth item begins in the full file.
    const qsizetype lastItemStart = first.readAll().size();  // where "]" was, now ","
    first.close();
    ASSERT_TRUE(TextHistoryFile::write(path, items, &error));
    QFile full(path);
    ASSERT_TRUE(full.open(QIODevice::ReadOnly));
    const QByteArray bytes = full.readAll();
    full.close();

    const std::vector<HistoryItem> before(items.begin(), items.end() - 1);
    // Starts one byte into the last item and stops while that item still lacks its end. Dropping
    // just the final "]" is the separate case after the loop, where all 100 items must come back.
    for (qsizetype cut = lastItemStart + 1; cut < bytes.size() - 1; ++cut) {
        // Every seventeenth point, and every point just after a backslash.
        if ((cut - lastItemStart) % 17 != 0 && bytes[cut - 1] != '\\') continue;
        const TextHistoryFile::ReadResult read = TextHistoryFile::read(write(bytes.left(cut)));
        ASSERT_TRUE(read.items == before) << "cut at " << cut << ": " << read.items.size() << " items";
        ASSERT_TRUE(read.damaged);
    }
    // Cut right after the last item's end: every item.
    EXPECT_TRUE(TextHistoryFile::read(write(bytes.left(bytes.size() - 1))).items == items);
}

// The file is moved and not copied, so its old path is free afterwards. An earlier kept file is
// not overwritten: the second one is numbered, starting at 2.
TEST_F(TextHistoryFileTest, KeepAsideFindsAFreeName) {
    const QString path = write("[");
    ASSERT_EQ(TextHistoryFile::keepAside(path), path + ".damaged");
    write("{");
    ASSERT_EQ(TextHistoryFile::keepAside(path), path + ".damaged-2");
    EXPECT_FALSE(QFile::exists(path));
}

}  // namespace
}  // namespace pelvane
