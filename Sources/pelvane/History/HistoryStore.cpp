/*
 * Merges the captures found in the save folder with the stored texts into one list, newest first.
 * A refresh scans on the thread pool and hands its result back to finishScan on the main thread,
 * which replays the file changes made meanwhile. Workers get copies of what they need and return
 * results through queued calls, so the lists are changed on the main thread alone and need no
 * lock. Each worker's future is tracked, because the destructor must wait for them before the
 * store goes away.
 */
#include "History/HistoryStore.h"

#include "Models/SettingsEnums.h"
#include "History/HistoryScan.h"
#include "History/MediaProbe.h"
#include "History/TextHistoryFile.h"
#include "Models/AppSettings.h"
#include "Platform/AppPaths.h"
#include "Platform/Shutdown.h"

#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>
#include <QSet>
#include <QUrl>
#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>
#include <utility>

namespace pelvane {

namespace {

// Windows have fixed lengths, not calendar ones: a month is 30 days of 86400 seconds. With `now`
// at 800000000, day gives 799913600. Nothing means no limit.
std::optional<double> cutoffFor(HistoryRetention retention, double now) {
    switch (retention) {
    case HistoryRetention::day: return now - 86400.0;
    case HistoryRetention::week: return now - 604800.0;
    case HistoryRetention::month: return now - 2592000.0;
    case HistoryRetention::forever: return std::nullopt;
    }
    return std::nullopt;
}

void sortNewestFirst(std::vector<HistoryItem>& items) {
    // The sort is stable, so items of equal date keep the order in which the caller put them
    // together.
    std::stable_sort(items.begin(), items.end(),
                     [](const HistoryItem& a, const HistoryItem& b) { return a.date > b.date; });
}

}  // namespace

HistoryStore& HistoryStore::shared() {
    // Held by a plain pointer, so no static destructor takes the store down at exit, when objects
    // it relies on may be gone.
    static HistoryStore* store = new HistoryStore(AppSettings::shared(), AppPaths::supportFolder());
    return *store;
}

HistoryStore::HistoryStore(AppSettings& settings, QString supportFolder, Clock now, QObject* parent)
    : QObject(parent),
      settings_(settings),
      support_(std::move(supportFolder)),
      now_(std::move(now)),
      log_(appLog("History")) {
    // The order matters: the folder must exist before texts are written to it, and the texts are
    // loaded before the first scan is started, as its result is merged with them.
    AppPaths::ensurePrivateFolder(support_);
    loadTexts();
    migrateCopies();
    refresh();
}

HistoryStore::~HistoryStore() {
    // Workers use `this` to post their results, so they must end before any member is destroyed.
    // The folder access is released after that, as a scan may still be reading.
    for (QFuture<void>& task : tasks_) task.waitForFinished();
    if (folderStop_) folderStop_();
}

QString HistoryStore::textFilePath() const { return support_ + "/text.json"; }

// Keeps the items and drops the damage flag, so a damaged file and an empty one can look alike to
// the caller.
std::vector<HistoryItem> HistoryStore::decodeItems(const QString& path) { return TextHistoryFile::read(path).items; }

void HistoryStore::loadTexts() {
    TextHistoryFile::removeStaleTemporaries(textFilePath());
    TextHistoryFile::ReadResult read = TextHistoryFile::read(textFilePath());
    texts_ = std::move(read.items);
    if (!read.damaged) return;
    // Writing the list back would silently drop whatever could not be read, so the file is kept aside
    // first; the new file then starts from what was read.
    const QString kept = TextHistoryFile::keepAside(textFilePath());
    // Returning here skips the write below, so loading does not overwrite the only copy of the
    // unreadable data.
    if (kept.isEmpty()) {
        log_.error("history: couldn't keep the unreadable text history aside");
        return;
    }
    log_.error("history: kept the unreadable text history (%s) as %s", qPrintable(read.reason), qPrintable(kept));
    persistTexts();
}

// Writes the whole list each time, so callers change `texts_` first. A failure leaves the list in
// memory as it is, and the next change tries again.
bool HistoryStore::persistTexts() {
    QString error;
    if (TextHistoryFile::write(textFilePath(), texts_, &error)) {
        textWriteFailing_ = false;
        return true;
    }
    log_.error("history: couldn't save the text: %s", qPrintable(error));
    // Three failed saves in a row give three log lines but one notice; a success in between arms
    // the notice again. With no poster set, the message waits for setNoticePoster.
    if (!textWriteFailing_) {
        textWriteFailing_ = true;
        if (post_) post_(QStringLiteral("Text history couldn't be saved"), error, 5.0);
        else untoldWriteFailure_ = error;
    }
    return false;
}

// The exchange empties the waiting message, so setting another poster later does not repeat it.
void HistoryStore::setNoticePoster(NoticePoster poster) {
    post_ = std::move(poster);
    if (post_ && untoldWriteFailure_)
        post_(QStringLiteral("Text history couldn't be saved"), *std::exchange(untoldWriteFailure_, std::nullopt), 5.0);
}

void HistoryStore::track(QFuture<void> future) {
    // Finished futures are dropped whenever one is added, so the list does not grow with every
    // task ever run.
    tasks_.erase(std::remove_if(tasks_.begin(), tasks_.end(), [](const QFuture<void>& f) { return f.isFinished(); }),
                 tasks_.end());
    tasks_.push_back(std::move(future));
}

void HistoryStore::refresh() {
    // Nobody looks at the history of a program that is quitting.
    if (Shutdown::begun()) return;
    if (folderStop_) folderStop_();
    AppSettings::SaveDirectoryAccess access = settings_.accessSaveDirectory();
    folderStop_ = access.stop;
    const std::optional<double> cutoff = cutoffFor(settings_.historyRetention(), now_());
    // From here scanning() is true, and changes are recorded, until finishScan accepts this
    // generation.
    const uint64_t generation = ++generation_;
    // Marks which changes the scan may have missed. If the serial is 4 now, changes 5 and 6 are
    // replayed over the result, while 4 came before the scan and is on disk for it to see.
    const uint64_t startSerial = changeSerial_;
    const QString folder = QDir::cleanPath(access.path);
    // The worker holds its own reference to the previous memory, so replacing `scanMemory_`
    // meanwhile cannot free it.
    track(QtConcurrent::run([this, folder, cutoff, generation, startSerial, previous = scanMemory_] {
        auto memory = std::make_shared<HistoryScan::Memory>();
        std::vector<HistoryItem> files = folder.isEmpty()
                                             ? std::vector<HistoryItem>()
                                             : HistoryScan::scan(folder, cutoff, previous.get(), memory.get());
        // The destructor waits for this task, so the store outlives the hand-back's posting.
        QMetaObject::invokeMethod(
            this,
            [this, generation, startSerial, cutoff, files = std::move(files), memory = std::move(memory)]() mutable {
                finishScan(generation, startSerial, cutoff, std::move(files), std::move(memory));
            },
            Qt::QueuedConnection);
    }));
}

void HistoryStore::finishScan(uint64_t generation, uint64_t startSerial, std::optional<double> cutoff,
                              std::vector<HistoryItem> files, std::shared_ptr<const HistoryScan::Memory> memory) {
    // A newer refresh is running: its result will replace this one, so this one is stale already.
    if (generation != generation_) return;
    // This ends scanning(), so later changes go straight to the list without being recorded.
    finishedGeneration_ = generation;
    scanMemory_ = std::move(memory);

    // Files added or removed after the scan began may be missing from it, or listed though gone.
    std::vector<HistoryItem> added;
    // Ids whose scanned entry is overruled, removals included: a file listed just before it was
    // moved away must not come back.
    QSet<QString> replayed;
    for (const Change& change : changes_) {
        if (change.serial <= startSerial) continue;
        // The last change to a path wins. Added and then removed, it leaves nothing in `added`,
        // yet its id stays in `replayed` and hides the scanned entry too.
        added.erase(std::remove_if(added.begin(), added.end(), [&](const HistoryItem& i) { return i.id == change.id; }),
                    added.end());
        if (change.added) added.insert(added.begin(), *change.added);
        replayed.insert(change.id);
    }
    // No scan still needs these: this was the newest one, and older generations are refused above.
    changes_.clear();

    std::vector<HistoryItem> list = std::move(added);
    list.reserve(list.size() + files.size() + texts_.size());
    for (HistoryItem& file : files)
        if (!replayed.contains(file.id)) list.push_back(std::move(file));
    // The window limits only what is shown; `texts_` and its file keep older texts. The cutoff is
    // the one set when the refresh began.
    for (const HistoryItem& text : texts_)
        if (HistoryScan::withinWindow(text.date, cutoff)) list.push_back(text);
    sortNewestFirst(list);
    items_ = std::move(list);
    emit itemsChanged();
}

void HistoryStore::recordChange(QString id, std::optional<HistoryItem> added) {
    if (finishedGeneration_ == generation_) return;  // no scan running: nothing to replay over
    // Incremented before use, so the first change after a refresh began has startSerial + 1 and
    // passes the test in finishScan.
    changes_.push_back(Change{++changeSerial_, std::move(id), std::move(added)});
}

// Does not signal; callers emit itemsChanged() once their whole change is made.
void HistoryStore::removeFromItems(const QString& id) {
    items_.erase(std::remove_if(items_.begin(), items_.end(), [&](const HistoryItem& i) { return i.id == id; }),
                 items_.end());
}

void HistoryStore::addFile(const QString& path) {
    const QFileInfo info(path);
    const std::optional<CaptureKind> kind = captureKindOf(info.suffix());
    if (!kind || *kind == CaptureKind::text) return;
    // The id must be spelled as the scan spells it, a cleaned folder plus the name, or replacing
    // and replaying by id would miss. "/a/b/../c/pelvane-1.png" becomes "/a/c/pelvane-1.png".
    const QString file = QDir::cleanPath(info.absoluteFilePath());
    // A video's length is FFmpeg's to read, which can take up to its time limit: the card shows without one
    // until it is known.
    if (*kind == CaptureKind::video) {
        HistoryItem item;
        item.id = file;
        item.path = file;
        item.date = now_();
        item.kind = *kind;
        putAdded(item);
        track(QtConcurrent::run([this, item] {
            const double seconds = MediaProbe::duration(*item.path);
            QMetaObject::invokeMethod(
                this,
                [this, item, seconds] {
                    // The card as it was added, unless it has gone or been added again since.
                    const auto same = [&](const HistoryItem& i) { return i.id == item.id && i.date == item.date; };
                    // The date tells a re-added card from the one this task was started for. A
                    // card that a finished scan has replaced carries the file's own date and the
                    // scan's duration, so it is usually left alone.
                    const auto card = std::find_if(items_.begin(), items_.end(), same);
                    if (card == items_.end()) return;
                    card->seconds = seconds;
                    // A recorded addition needs the length too: finishScan would otherwise replay
                    // the card with 0 seconds.
                    for (Change& change : changes_)
                        if (change.added && same(*change.added)) change.added->seconds = seconds;
                    emit itemsChanged();
                },
                Qt::QueuedConnection);
        }));
        return;
    }
    putAdded(HistoryScan::fileItem(file, *kind, now_()));
}

// Removing first keeps one card per path. The change is recorded as well, since a running scan may
// have listed the folder before the file was there.
void HistoryStore::putAdded(const HistoryItem& item) {
    removeFromItems(item.id);
    items_.insert(items_.begin(), item);
    recordChange(item.id, item);
    emit itemsChanged();
}

void HistoryStore::addText(const QString& text) {
    if (!settings_.keepHistory()) return;
    const HistoryItem item = HistoryItem::makeText(text, now_());
    // No change is recorded for a text: finishScan takes texts from `texts_`, so this one survives
    // a running scan.
    texts_.insert(texts_.begin(), item);
    persistTexts();
    items_.insert(items_.begin(), item);
    emit itemsChanged();
}

void HistoryStore::deleteItem(const HistoryItem& item) {
    if (!item.path) {
        // Copied because `item` may refer into `texts_` or `items_`, where the erasures below
        // would shift another item under the reference.
        const QString id = item.id;
        texts_.erase(std::remove_if(texts_.begin(), texts_.end(), [&](const HistoryItem& i) { return i.id == id; }),
                     texts_.end());
        persistTexts();
        removeFromItems(id);
        emit itemsChanged();
        return;
    }
    const QString path = *item.path;
    const QString id = item.id;
    AppSettings::SaveDirectoryAccess access = settings_.accessSaveDirectory();
    // `stop` travels with the task, so access to the folder lasts until the outcome has been
    // handled.
    track(QtConcurrent::run([this, path, id, stop = access.stop] {
        QFile file(path);
        // Never a plain delete: the user can take a capture back out of the Trash.
        const bool moved = file.moveToTrash();
        const QString error = moved ? QString() : file.errorString();
        QMetaObject::invokeMethod(
            this,
            [this, moved, error, id, stop] {
                if (moved) {
                    // The card goes only once the file has moved; after a failure it stays. The
                    // removal is recorded because a running scan may already have listed the file.
                    removeFromItems(id);
                    recordChange(id, std::nullopt);
                    emit itemsChanged();
                } else {
                    log_.error("history: couldn't move to Trash: %s", qPrintable(error));
                    if (post_) post_(QStringLiteral("Couldn't move it to the Trash"), error, 2.0);
                }
                stop();
            },
            Qt::QueuedConnection);
    }));
}

void HistoryStore::copy(const HistoryItem& item) {
    // Every copy takes a number, texts included. If image copy 1 is still decoding when text copy
    // 2 is made, its hand-back finds 1 instead of 2 and leaves the text in place.
    const uint64_t serial = ++copySerial_;
    QClipboard* clipboard = QGuiApplication::clipboard();
    // Emptied at once, so a paste made while an image is still being read does not yield the
    // previous content.
    clipboard->clear();
    if (item.kind == CaptureKind::text) {
        clipboard->setText(item.text.value_or(QString()));
        return;
    }
    if (!item.path) return;
    const QString path = *item.path;
    // The clipboard takes ownership of the QMimeData. A null image, from a failed read or another
    // kind of file, leaves the file URL alone.
    const auto put = [path](const QImage& image) {
        auto* data = new QMimeData;
        data->setUrls({QUrl::fromLocalFile(path)});
        if (!image.isNull()) data->setImageData(image);
        QGuiApplication::clipboard()->setMimeData(data);
    };
    if (item.kind != CaptureKind::image) {
        put(QImage());
        return;
    }
    // Decoding a large capture (HEIC above all) takes long enough to stall the interface.
    track(QtConcurrent::run([this, path, serial, put] {
        QImage image = MediaProbe::image(path);
        QMetaObject::invokeMethod(
            this,
            [this, serial, put, image = std::move(image)] {
                // Compared on the main thread, where the serial is also raised, so no copy can
                // slip in between the test and the put.
                if (serial == copySerial_) put(image);
            },
            Qt::QueuedConnection);
    }));
}

void HistoryStore::clearText() {
    // Emptied before persistTexts, which writes whatever the list holds. A scan still running
    // cannot bring the texts back, as finishScan merges this same list.
    texts_.clear();
    TextHistoryFile::removeStaleTemporaries(textFilePath());
    persistTexts();
    items_.erase(std::remove_if(items_.begin(), items_.end(),
                                [](const HistoryItem& i) { return i.kind == CaptureKind::text; }),
                 items_.end());
    emit itemsChanged();
}

}  // namespace pelvane
