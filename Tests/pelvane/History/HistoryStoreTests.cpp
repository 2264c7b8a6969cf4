/*
 * Runs a real HistoryStore over temporary folders and compares its list with the disk, the
 * clipboard and the notices it posts. Scans and Trash moves work on the thread pool and hand their
 * results over through the event loop. Most tests wait for both with settle(); some call
 * waitForDone() and processEvents() apart, to place a change between a scan's end and its
 * delivery. Files written before start() are found by the first scan, later ones need a refresh or
 * addFile. The test's clock dates added items and moves the look-back window, while scanned files
 * carry dates from the file system.
 */
#include "HistoryFixture.h"

#include "Capture/Shared/ImageEncoder.h"
#include "History/HistoryScan.h"
#include "History/TextHistoryFile.h"
#include "Support/FileFaults.h"

#include <QClipboard>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>
#include <QTest>
#include <QUrl>
#include <cstdio>
#include <functional>

namespace pelvane::test {
namespace {

constexpr double day = 86400.0;

std::vector<QString> ids(const std::vector<HistoryItem>& items) {
    std::vector<QString> out;
    for (const HistoryItem& item : items) out.push_back(item.id);
    return out;
}

class HistoryStoreTest : public HistoryFixture {};

// A listed file needs the "pelvane-" prefix, a capture extension in any case, and to be a regular
// file. "notes.png" and the hidden file fail on the prefix, the .txt on its extension, and the
// folder and the link on what they are, although their names fit.
TEST_F(HistoryStoreTest, ListsOnlyCaptureFilesWithTheirSizesAndDurations) {
    writePng(savePath("pelvane-a.png"), 7, 5);
    writePng(savePath("pelvane-caps.PNG"), 2, 9);
    writePng(savePath("notes.png"));
    writePng(savePath(".pelvane-hidden.png"));
    // Opening the unnamed QFile creates an empty file, and its destructor closes it at the end of
    // the statement.
    QFile(savePath("pelvane-words.txt")).open(QIODevice::WriteOnly);
    QDir().mkpath(savePath("pelvane-folder.png"));
    QFile::link(savePath("pelvane-a.png"), savePath("pelvane-link.png"));
    QImage(6, 4, QImage::Format_RGB32).save(savePath("pelvane-b.jpeg"), "JPEG");
    QFile::copy(fixture("still.gif"), savePath("pelvane-c.gif"));
    QFile::copy(fixture("still.heic"), savePath("pelvane-d.heic"));
    QFile::copy(fixture("clip-fragmented.mp4"), savePath("pelvane-e.mp4"));
    QFile::copy(fixture("clip.mov"), savePath("pelvane-f.MOV"));
    // Empty, so no size can be read from it. It is still listed, with 0 by 0 pixels.
    QFile(savePath("pelvane-broken.png")).open(QIODevice::WriteOnly);
    // JPEG bytes under a .png name: the content decides, not the name.
    QImage(3, 3, QImage::Format_RGB32).save(savePath("pelvane-g.png"), "JPEG");

    start();
    const struct {
        const char* name;
        CaptureKind kind;
        int64_t width, height;
        double seconds;
    } expected[] = {
        {"pelvane-a.png", CaptureKind::image, 7, 5, 0},   {"pelvane-caps.PNG", CaptureKind::image, 2, 9, 0},
        {"pelvane-b.jpeg", CaptureKind::image, 6, 4, 0},  {"pelvane-c.gif", CaptureKind::gif, 12, 8, 0},
        {"pelvane-d.heic", CaptureKind::image, 20, 14, 0}, {"pelvane-e.mp4", CaptureKind::video, 0, 0, 1.5},
        {"pelvane-f.MOV", CaptureKind::video, 0, 0, 2.0},  {"pelvane-broken.png", CaptureKind::image, 0, 0, 0},
        {"pelvane-g.png", CaptureKind::image, 3, 3, 0},
    };
    // Catches unwanted extras, which the loop over the expected names would not notice.
    EXPECT_EQ(store->items().size(), std::size(expected));
    for (const auto& e : expected) {
        const HistoryItem* item = find(savePath(e.name));
        ASSERT_NE(item, nullptr) << e.name;
        EXPECT_EQ(item->kind, e.kind) << e.name;
        EXPECT_EQ(item->path, item->id) << e.name;
        EXPECT_EQ(item->text, std::nullopt) << e.name;
        EXPECT_EQ(item->pixelWidth, e.width) << e.name;
        EXPECT_EQ(item->pixelHeight, e.height) << e.name;
        EXPECT_NEAR(item->seconds, e.seconds, 0.05) << e.name;
        // The date comes from the file system and not from the test's clock, so it can only be
        // near it.
        EXPECT_NEAR(item->date, clock, 60) << e.name;
    }
}

// A refresh takes what the scan before it read only for files untouched since; a file written over in
// place with its old modification time, or replaced by another, is read again.
TEST_F(HistoryStoreTest, ARefreshReadsAgainEveryFileChangedSinceTheLastScan) {
    writePng(savePath("pelvane-kept.png"), 7, 5);
    writePng(savePath("pelvane-rewritten.png"), 4, 3);
    writePng(savePath("pelvane-replaced.png"), 4, 3);
    QFile::copy(fixture("clip-fragmented.mp4"), savePath("pelvane-clip.mp4"));
    QFile::copy(fixture("still.heic"), savePath("pelvane-still.heic"));
    start();
    ASSERT_EQ(store->items().size(), 5u);

    // Makes a change and then puts the old modification time back, so a scan that went by that
    // time alone would keep the stale sizes. The file is opened again because setFileTime works
    // only on an open file.
    const auto keepModified = [](const QString& path, const std::function<void()>& change) {
        const QDateTime modified = QFileInfo(path).lastModified();
        change();
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.setFileTime(modified, QFileDevice::FileModificationTime));
    };
    keepModified(savePath("pelvane-rewritten.png"), [&] { writePng(savePath("pelvane-rewritten.png"), 30, 20); });
    // Here the name passes to a different file. ::rename replaces an existing target in one step,
    // which QFile::rename refuses to do.
    keepModified(savePath("pelvane-replaced.png"), [&] {
        writePng(savePath("replacement.png"), 11, 13);
        ASSERT_EQ(::rename(QFile::encodeName(savePath("replacement.png")).constData(),
                           QFile::encodeName(savePath("pelvane-replaced.png")).constData()), 0);
    });
    // QFile::copy does not overwrite, so the old clip is removed first. The lengths differ, 1.5
    // seconds before and 2.0 after, so the expected value shows which content was read.
    keepModified(savePath("pelvane-clip.mp4"), [&] {
        QFile::remove(savePath("pelvane-clip.mp4"));
        QFile::copy(fixture("clip.mov"), savePath("pelvane-clip.mp4"));
    });
    refreshAndSettle();

    const struct {
        const char* name;
        int64_t width, height;
        double seconds;
    } expected[] = {
        {"pelvane-kept.png", 7, 5, 0},     {"pelvane-rewritten.png", 30, 20, 0}, {"pelvane-replaced.png", 11, 13, 0},
        {"pelvane-clip.mp4", 0, 0, 2.0},   {"pelvane-still.heic", 20, 14, 0},
    };
    EXPECT_EQ(store->items().size(), std::size(expected));
    for (const auto& e : expected) {
        const HistoryItem* item = find(savePath(e.name));
        ASSERT_NE(item, nullptr) << e.name;
        EXPECT_EQ(item->pixelWidth, e.width) << e.name;
        EXPECT_EQ(item->pixelHeight, e.height) << e.name;
        EXPECT_NEAR(item->seconds, e.seconds, 0.05) << e.name;
    }
}

TEST_F(HistoryStoreTest, LookBackWindowsHideOlderCapturesAndTextsWithoutDeletingThem) {
    writePng(savePath("pelvane-a.png"));
    start();
    store->addText("secret");
    const double made = clock;
    // The file and the text are made at nearly the same moment and so cross each limit together:
    // the list holds two items or none. For example, with a week's window and the clock 8 days on,
    // the cutoff lies a day after both. The last row brings both back after earlier rows had
    // hidden them.
    const struct {
        HistoryRetention retention;
        double ageDays;
        bool listed;
    } cases[] = {
        {HistoryRetention::day, 0.9, true},     {HistoryRetention::day, 1.1, false},
        {HistoryRetention::week, 6.9, true},    {HistoryRetention::week, 8, false},
        {HistoryRetention::month, 29.9, true},  {HistoryRetention::month, 31, false},
        {HistoryRetention::forever, 4000, true},
    };
    for (const auto& c : cases) {
        settings->setHistoryRetention(c.retention);
        clock = made + c.ageDays * day;
        refreshAndSettle();
        const size_t count = c.listed ? 2 : 0;
        EXPECT_EQ(store->items().size(), count) << rawValue(c.retention).toStdString() << " " << c.ageDays;
    }
    EXPECT_EQ(TextHistoryFile::read(textFile()).items.size(), 1u);
    EXPECT_TRUE(QFile::exists(savePath("pelvane-a.png")));

    // A file whose date cannot be read counts as the distant past.
    EXPECT_TRUE(HistoryScan::withinWindow(std::nullopt, std::nullopt));
    EXPECT_FALSE(HistoryScan::withinWindow(std::nullopt, made - 30 * day));
    // The cutoff itself is still inside the window. Without a cutoff, as in the first of these
    // checks, even a file without a date is.
    EXPECT_TRUE(HistoryScan::withinWindow(made - 30 * day, made - 30 * day));
}

TEST_F(HistoryStoreTest, NewestFirstWithFilesBeforeTextsOfTheSameDate) {
    writePng(savePath("pelvane-a.png"));
    clock = HistoryDate::now() + 100;  // texts are newer than the file written now
    start();
    // The date is taken from the listed item, so that the clock can be set to exactly the same
    // double and a real tie arises. Between equals the file comes first.
    const double fileDate = store->items().at(0).date;
    store->addText("later");
    clock = fileDate;
    store->addText("same second as the file");
    clock = fileDate - 50;
    store->addText("earlier");
    refreshAndSettle();
    ASSERT_EQ(store->items().size(), 4u);
    EXPECT_EQ(store->items()[0].text, "later");
    EXPECT_EQ(store->items()[1].id, savePath("pelvane-a.png"));
    EXPECT_EQ(store->items()[2].text, "same second as the file");
    EXPECT_EQ(store->items()[3].text, "earlier");
    // texts stay newest first by insertion, whatever their dates
    EXPECT_EQ(store->texts()[0].text, "earlier");
}

TEST_F(HistoryStoreTest, AddFilePutsOneItemAtTheTop) {
    start();
    writePng(savePath("pelvane-a.png"), 5, 6);
    store->addText("text");
    clock += 10;
    // Adding the same path again replaces its item and does not double it. The date becomes the
    // clock's at the time of the call, not the file's own, and this is what brings the item to the
    // top.
    store->addFile(savePath("pelvane-a.png"));
    clock += 10;
    store->addFile(savePath("pelvane-a.png"));
    ASSERT_EQ(store->items().size(), 2u);
    EXPECT_EQ(store->items()[0].id, savePath("pelvane-a.png"));
    EXPECT_EQ(store->items()[0].date, clock);
    EXPECT_EQ(store->items()[0].pixelWidth, 5);

    QFile(savePath("pelvane-b.txt")).open(QIODevice::WriteOnly);
    store->addFile(savePath("pelvane-b.txt"));
    QFile::copy(fixture("clip.mov"), savePath("pelvane-c.mov"));
    store->addFile(savePath("pelvane-c.mov"));
    // The picture, the text and the video; the .txt file was ignored without an error.
    ASSERT_EQ(store->items().size(), 3u);
    // The video's length follows.
    EXPECT_TRUE(QTest::qWaitFor([&] { return store->items()[0].seconds > 0; }, 30000));
    EXPECT_NEAR(store->items()[0].seconds, 2.0, 0.05);
}

TEST_F(HistoryStoreTest, TextsFollowTheKeepSettingAndClearLeavesAnEmptyArray) {
    writePng(savePath("pelvane-a.png"));
    start();
    // The setting governs texts only: the picture stays listed, and no "text.json" is created for
    // a text that is not kept.
    settings->setKeepHistory(false);
    store->addText("not kept");
    EXPECT_EQ(store->items().size(), 1u);
    EXPECT_FALSE(QFile::exists(textFile()));

    settings->setKeepHistory(true);
    store->addText("");
    store->addText("kept");
    store->addText("kept");
    // Neither the empty text nor the repeated one is filtered out, so the picture and three texts
    // make four. Deleting the newest then leaves two texts. The file is compared right after each
    // change, without settle(), so texts have to be written before the call returns.
    ASSERT_EQ(store->items().size(), 4u);
    EXPECT_EQ(TextHistoryFile::read(textFile()).items, store->texts());

    store->deleteItem(store->items()[0]);
    EXPECT_EQ(store->texts().size(), 2u);
    EXPECT_EQ(TextHistoryFile::read(textFile()).items, store->texts());

    store->clearText();
    ASSERT_EQ(store->items().size(), 1u);
    EXPECT_EQ(store->items()[0].kind, CaptureKind::image);
    QFile file(textFile());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // Clearing writes an empty array and does not remove the file.
    EXPECT_EQ(file.readAll(), "[]");
    // The test never made this folder, so its mode is the store's doing: both folder and file are
    // open to their owner only.
    EXPECT_EQ(posixMode(supportFolder()), 0700u);
    EXPECT_EQ(posixMode(textFile()), 0600u);
}

TEST_F(HistoryStoreTest, AFailedTextWriteIsLoggedAndTheListKeepsTheChange) {
    start();
    // The folder is made after start(), so it is the write in addText that meets it and not the
    // reading at start-up.
    ASSERT_TRUE(QDir().mkpath(textFile()));  // a folder where the file should go: every write fails
    store->addText("in memory only");
    // A failed write does not roll the list back.
    ASSERT_EQ(store->items().size(), 1u);
    EXPECT_EQ(store->texts().size(), 1u);
}

TEST_F(HistoryStoreTest, DeleteMovesTheFileToTheTrashOrSaysWhyNot) {
    writePng(savePath("pelvane-a.png"));
    writePng(savePath("pelvane-b.png"));
    start();
    ASSERT_EQ(store->items().size(), 2u);
    // A copy, because find() points into the store's list and the deletion takes that element
    // away. The id and path are still needed afterwards.
    const HistoryItem a = *find(savePath("pelvane-a.png"));
    store->deleteItem(a);
    settle();
    EXPECT_EQ(find(a.id), nullptr);
    EXPECT_FALSE(QFile::exists(*a.path));
    // The Trash's "files" folder lies below XDG_DATA_HOME, so this check needs that variable to be
    // set.
    EXPECT_TRUE(QFile::exists(qEnvironmentVariable("XDG_DATA_HOME") + "/Trash/files/pelvane-a.png"));
    EXPECT_TRUE(notices.empty());

    const HistoryItem b = *find(savePath("pelvane-b.png"));
    // With the file already gone the move to the Trash must fail. The item then stays in the list,
    // and a single notice gives the reason.
    QFile::remove(*b.path);
    store->deleteItem(b);
    settle();
    EXPECT_NE(find(b.id), nullptr);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].title, "Couldn't move it to the Trash");
    EXPECT_FALSE(notices[0].body.isEmpty());
    EXPECT_EQ(notices[0].duration, 2.0);
}

TEST_F(HistoryStoreTest, CopyPutsTheRightRepresentationsOnTheClipboard) {
    writePng(savePath("pelvane-a.png"), 3, 2);
    QFile::copy(fixture("still.gif"), savePath("pelvane-b.gif"));
    // The left 32 of 64 columns are opaque and the rest transparent. The checks sample the middle
    // of each half, (16, 24) and (48, 24), away from the edge between them. HEIC is lossy, so the
    // colour may be off by 12, but the clear half must have an alpha of exactly 0.
    QImage halfClear(64, 48, QImage::Format_ARGB32);
    halfClear.fill(Qt::transparent);
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 32; ++x) halfClear.setPixelColor(x, y, QColor(200, 40, 90));
    const std::optional<QByteArray> heicBytes = ImageEncoder::heic(halfClear);
    ASSERT_TRUE(heicBytes);
    {
        // The inner scope closes the file, so all its bytes are on disk before the first scan
        // reads it.
        QFile heicFile(savePath("pelvane-c.heic"));
        ASSERT_TRUE(heicFile.open(QIODevice::WriteOnly));
        heicFile.write(*heicBytes);
    }
    start();
    store->addText("hello");
    QClipboard* clipboard = QGuiApplication::clipboard();

    ASSERT_NE(find(savePath("pelvane-a.png")), nullptr);
    ASSERT_NE(find(savePath("pelvane-b.gif")), nullptr);
    // A still capture is offered both as a file URL and as a decoded image. The image is read in
    // the background, hence settle() before the check.
    store->copy(*find(savePath("pelvane-a.png")));
    settle();
    const QMimeData* data = clipboard->mimeData();
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->urls(), QList<QUrl>{QUrl::fromLocalFile(savePath("pelvane-a.png"))});
    EXPECT_TRUE(data->hasImage());

    // A GIF goes out as its file alone. No image has to be read for it, so the clipboard is
    // checked without settle().
    store->copy(*find(savePath("pelvane-b.gif")));
    // The clipboard owns its mime data and may replace the object when its content changes, so the
    // pointer is fetched again after each copy.
    data = clipboard->mimeData();
    EXPECT_EQ(data->urls(), QList<QUrl>{QUrl::fromLocalFile(savePath("pelvane-b.gif"))});
    EXPECT_FALSE(data->hasImage());

    // A HEIC capture carries its decoded image, transparency included.
    store->copy(*find(savePath("pelvane-c.heic")));
    settle();
    data = clipboard->mimeData();
    EXPECT_EQ(data->urls(), QList<QUrl>{QUrl::fromLocalFile(savePath("pelvane-c.heic"))});
    ASSERT_TRUE(data->hasImage());
    const QImage heic = qvariant_cast<QImage>(data->imageData());
    ASSERT_EQ(heic.size(), QSize(64, 48));
    const QColor middle = heic.pixelColor(16, 24);
    EXPECT_NEAR(middle.red(), 200, 12);
    EXPECT_NEAR(middle.green(), 40, 12);
    EXPECT_NEAR(middle.blue(), 90, 12);
    EXPECT_EQ(heic.pixelColor(48, 24).alpha(), 0);

    // A later copy wins over an image still being read for an earlier one.
    store->copy(*find(savePath("pelvane-c.heic")));
    store->copy(store->texts().at(0));
    // Gives the HEIC read time to finish, so that a late result has its chance to overwrite the
    // text.
    settle();
    EXPECT_EQ(clipboard->text(), "hello");
    EXPECT_FALSE(clipboard->mimeData()->hasUrls());
    EXPECT_FALSE(clipboard->mimeData()->hasImage());
}

// A scan whose result reaches the store after other changes must not undo them.
TEST_F(HistoryStoreTest, AScanKeepsWhatChangedWhileItRan) {
    writePng(savePath("pelvane-old.png"));
    start();
    store->addText("gone soon");
    const HistoryItem doomed = store->texts().at(0);

    // The scan sees the folder as it is now, with "pelvane-old.png" alone. Everything up to
    // processEvents() happens after it has looked.
    store->refresh();
    QThreadPool::globalInstance()->waitForDone();  // the scan is done, its result not yet taken
    writePng(savePath("pelvane-new.png"));
    store->addFile(savePath("pelvane-new.png"));
    // The text must be strictly newer than the file just added, since files come first among equal
    // dates.
    clock += 1;
    store->addText("copied during the scan");
    store->deleteItem(doomed);
    // Now the outdated result arrives. Taken as it stands it would drop "pelvane-new.png", which
    // it never saw. Three items must remain: the old file, the new file and the later text, with
    // the deleted text still gone.
    QCoreApplication::processEvents();

    EXPECT_EQ(ids(store->items()).size(), 3u);
    EXPECT_NE(find(savePath("pelvane-new.png")), nullptr);
    EXPECT_NE(find(savePath("pelvane-old.png")), nullptr);
    EXPECT_EQ(store->items().at(0).text, "copied during the scan");
    EXPECT_EQ(find(doomed.id), nullptr);

    // the next full scan finds the same
    refreshAndSettle();
    EXPECT_EQ(ids(store->items()).size(), 3u);
}

TEST_F(HistoryStoreTest, OnlyTheNewestRefreshSetsTheList) {
    writePng(savePath("pelvane-a.png"));
    start();
    store->refresh();
    QThreadPool::globalInstance()->waitForDone();
    writePng(savePath("pelvane-b.png"));
    store->refresh();
    QThreadPool::globalInstance()->waitForDone();
    int changes = 0;
    // Connected once both scans have finished but neither result has been delivered, so it counts
    // deliveries only. The older result, which lacks "pelvane-b.png", has to be dropped without a
    // signal; two changes would mean it had been taken first.
    QObject::connect(store.get(), &HistoryStore::itemsChanged, [&] { ++changes; });
    QCoreApplication::processEvents();
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(store->items().size(), 2u);
}

// Start-up must neither wait on a FIFO nor follow a link nor read a file no history could grow to.
TEST_F(HistoryStoreTest, WhatIsNoPlainTextFileIsKeptAsideUnreadAtStart) {
    // The support folder is built anew for each kind, so that a file kept aside in one round does
    // not satisfy the checks of the next.
    for (const char* kind : {"fifo", "link-to-fifo", "link", "oversize"}) {
        SCOPED_TRACE(kind);
        QDir(supportFolder()).removeRecursively();
        QDir().mkpath(supportFolder());
        const QString target = dir.filePath("elsewhere.json");
        // A valid history with one text. If a link were followed, that text would turn up in the
        // store, and if the store wrote through the link, the comparison at the end of the round
        // would fail.
        const QByteArray theirs = R"([{"id":"T","date":1,"kind":"text","text":"theirs"}])";
        {
            QFile file(target);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(theirs);
        }
        const QByteArray name = QFile::encodeName(textFile());
        const QByteArray fifo = QFile::encodeName(supportFolder() + "/pipe");
        const std::string k = kind;
        if (k == "fifo") {
            ASSERT_EQ(::mkfifo(name.constData(), 0600), 0);
        }
        if (k == "link-to-fifo") {
            ASSERT_EQ(::mkfifo(fifo.constData(), 0600), 0);
            ASSERT_EQ(::symlink(fifo.constData(), name.constData()), 0);
        }
        if (k == "link") {
            ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), name.constData()), 0);
        }
        if (k == "oversize") {
            ASSERT_TRUE(QFile::copy(target, textFile()));
            // Lengthens the file with zero bytes to one byte past the limit. It still begins with
            // a complete item, so an empty result shows that the size was checked before anything
            // was taken from it.
            ASSERT_EQ(::truncate(name.constData(), TextHistoryFile::maxFileBytes + 1), 0);
        }
        const QString path = textFile();
        // A plain open of a FIFO for reading blocks until a writer appears. The read is therefore
        // first tried under a deadline, before start() makes the store do the same without one.
        const TextHistoryFile::ReadResult read =
            withinDeadline([path] { return TextHistoryFile::read(path); }, k == "fifo" ? path : QString(fifo));
        EXPECT_TRUE(read.items.empty());
        EXPECT_TRUE(read.damaged);

        start();
        EXPECT_TRUE(store->texts().empty());
        // The name itself is moved aside, link included. exists() follows a link to its target, so
        // isSymLink() is asked as well.
        EXPECT_TRUE(QFileInfo(textFile() + ".damaged").exists() || QFileInfo(textFile() + ".damaged").isSymLink());
        // A fresh regular file stands in the old place after start-up, although no text was added.
        EXPECT_TRUE(QFileInfo(textFile()).isFile() && !QFileInfo(textFile()).isSymLink());
        QFile file(target);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(file.readAll(), theirs);
        store.reset();
    }
}

TEST_F(HistoryStoreTest, LeftoverTemporariesGoAtStartAndOnClear) {
    QDir().mkpath(supportFolder());
    // The file's own name with a dot and six characters added, the pattern Qt uses for its
    // temporary files.
    const QString leftover = textFile() + ".q1W2e3";
    const auto leave = [&] {
        QFile file(leftover);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    };
    leave();
    start();
    EXPECT_FALSE(QFile::exists(leftover));
    // The first start removed the leftover, so it is made again to test clearText() by itself.
    leave();
    store->clearText();
    EXPECT_FALSE(QFile::exists(leftover));
}

TEST_F(HistoryStoreTest, AFailedTextWriteIsToldOnceWithTheSystemsReason) {
    SmallFileSystem disk(supportFolder());
    if (!disk.mounted()) GTEST_SKIP() << "mounting a small file system needs root";
    start();
    // The disk is filled after start(), so start-up still has room to write and the first failure
    // comes from addText.
    disk.fill();
    store->addText("one");
    store->addText("two");
    // Two writes fail but only the first is reported, and both texts stay in the list. The body is
    // the system's own message for a full disk.
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].title, "Text history couldn't be saved");
    EXPECT_EQ(notices[0].body, "No space left on device");
    EXPECT_EQ(store->texts().size(), 2u);
}

TEST_F(HistoryStoreTest, AnUnreadableTextFileIsKeptAsideAndWhatWasReadCarriesOn) {
    QDir().mkpath(supportFolder());
    // Cut off inside a key of the second item, so only "A" is complete.
    const QByteArray damaged =
        R"([{"id":"A","date":10,"kind":"text","text":"kept"},{"id":"B","date":9,"kind":"text","te)";
    QFile file(textFile());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(damaged);
    file.close();
    // A date of 10 lies far in the past. Without a window limit the text's age cannot affect the
    // result.
    settings->setHistoryRetention(HistoryRetention::forever);
    start();
    ASSERT_EQ(store->texts().size(), 1u);
    EXPECT_EQ(store->texts()[0].text, "kept");
    QFile aside(textFile() + ".damaged");
    ASSERT_TRUE(aside.open(QIODevice::ReadOnly));
    // The kept file holds the original bytes, including the half item that could not be read.
    EXPECT_EQ(aside.readAll(), damaged);
    // What could be read is written back as a new "text.json", so the next start finds a complete
    // file.
    EXPECT_EQ(TextHistoryFile::read(textFile()).items, store->texts());
}

}  // namespace
}  // namespace pelvane::test
