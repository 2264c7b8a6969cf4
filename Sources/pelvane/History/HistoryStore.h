#pragma once

#include "History/HistoryItem.h"
#include "History/HistoryScan.h"
#include "Platform/Log.h"

#include <QFuture>
#include <QObject>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace pelvane {

class AppSettings;

// The model of the capture history: the capture files of the save folder plus the stored texts, newest
// first. The save folder is the store of captures; only texts are kept here, in "text.json" in the support
// folder. Used on the main thread only; scans and Trash moves run on the thread pool.
class HistoryStore : public QObject {
    Q_OBJECT
public:
    // Seconds since the reference date (see HistoryDate).
    using Clock = std::function<double()>;
    // Shows a short notice: title, body, duration in seconds.
    using NoticePoster = std::function<void(const QString& title, const QString& body, double duration)>;

    // The application's store over the shared settings and the support folder, started on first use.
    static HistoryStore& shared();

    // Starts at once: creates the support folder, reads "text.json", carries the legacy history over and
    // begins the first refresh.
    HistoryStore(AppSettings& settings, QString supportFolder, Clock now = HistoryDate::now,
                 QObject* parent = nullptr);
    ~HistoryStore() override;

    // What the panel shows; itemsChanged() follows every change.
    const std::vector<HistoryItem>& items() const { return items_; }
    // Every stored text, whatever its age, newest first; "text.json" mirrors it.
    const std::vector<HistoryItem>& texts() const { return texts_; }
    QString textFilePath() const;

    // Rebuilds the list from a fresh scan of the save folder; returns at once.
    void refresh();
    // A scan is running: itemsChanged() follows when it has listed the files.
    bool scanning() const { return finishedGeneration_ != generation_; }
    // A capture file that was just written: put at the top, replacing an item of the same path. A video's length
    // is read on the thread pool: itemsChanged() follows once it is known.
    void addFile(const QString& path);
    // A copied text, stored when the keep-history setting is on.
    void addText(const QString& text);
    // Drops a text item, or moves a file item's file to the Trash.
    void deleteItem(const HistoryItem& item);
    // Puts the item on the clipboard. An image is read on the thread pool and goes on with its file URL
    // when read, unless a later copy came first.
    void copy(const HistoryItem& item);
    // Deletes every stored text.
    void clearText();

    // Where notices go; a failure to store the texts before it is set is told as it is set.
    void setNoticePoster(NoticePoster poster);

    // The tolerant reader of a text-history file: fewer items or none on any failure, never an error.
    static std::vector<HistoryItem> decodeItems(const QString& path);

signals:
    void itemsChanged();

private:
    struct Change {
        uint64_t serial;
        QString id;
        std::optional<HistoryItem> added;  // nothing: the item was removed
    };

    // Puts a file's item at the top.
    void putAdded(const HistoryItem& item);
    // Writes "text.json"; a failure is logged and told once until a write succeeds again.
    bool persistTexts();
    void loadTexts();
    void migrateCopies();
    void finishScan(uint64_t generation, uint64_t startSerial, std::optional<double> cutoff,
                    std::vector<HistoryItem> files, std::shared_ptr<const HistoryScan::Memory> memory);
    void removeFromItems(const QString& id);
    void recordChange(QString id, std::optional<HistoryItem> added);
    void track(QFuture<void> future);

    AppSettings& settings_;
    QString support_;
    Clock now_;
    NoticePoster post_;
    bool textWriteFailing_ = false;
    std::optional<QString> untoldWriteFailure_;
    Log log_;
    // Ends the save folder access opened by the last refresh.
    std::function<void()> folderStop_;
    std::vector<HistoryItem> items_;
    std::vector<HistoryItem> texts_;
    // Scans are numbered; only the newest one's result is taken.
    uint64_t generation_ = 0;
    uint64_t finishedGeneration_ = 0;
    // What the newest finished scan read, so the next one opens only the files that changed.
    std::shared_ptr<const HistoryScan::Memory> scanMemory_;
    // Files added and removed while scans run, replayed over a scan that did not see them.
    uint64_t changeSerial_ = 0;
    std::vector<Change> changes_;
    std::vector<QFuture<void>> tasks_;
    // Copies are numbered; an image read for an earlier one is not put on the clipboard.
    uint64_t copySerial_ = 0;
};

}  // namespace pelvane
