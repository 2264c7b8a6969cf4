#pragma once

#include "HalvorReports/CrashSource.h"

#include <QString>
#include <QStringList>
#include <memory>
#include <mutex>

namespace halvor {

// The crash records that CrashCatcher left in the pending folder, turned into JSON payloads at the next
// launch. Each record is deleted once the store has saved it, so every crash is handed over exactly once.
// A signal that came after a clean quit (CrashCatcher::markQuitDone) is no crash to report: its record is
// logged and removed.
class PendingCrashSource : public CrashSource {
public:
    // Records larger than this are never read whole; their first part is kept unparsed.
    static constexpr qint64 maxRecordBytes = 512 * 1024;
    static constexpr qint64 maxRawBytes = 256 * 1024;

    explicit PendingCrashSource(QString pendingFolder);
    ~PendingCrashSource() override;

    // "pending" in the diagnostics folder: where CrashCatcher writes and the next launch reads.
    static QString defaultFolder();

    // Nothing: the records are read on a worker once the store subscribes, and arrive as one delivery, so a
    // slow or hostile file never holds up the start.
    std::vector<CrashPayload> pastPayloads() override { return {}; }
    void subscribe(std::function<void(std::vector<CrashPayload>)> deliver) override;
    void handedOver(const std::vector<CrashPayload>& payloads) override;

    // Reads the records now, on the calling thread: only regular files of ours, never through a link; links,
    // FIFOs and devices at a record's name are removed.
    std::vector<CrashPayload> readRecords();

    // The JSON of one raw record; deterministic (sorted keys, no values of "now").
    static QByteArray convert(const QByteArray& raw, bool truncated, std::optional<QDateTime>* time = nullptr);
    // Whether the record's signal came after the quit had saved and closed everything: such a record is
    // logged and removed, never delivered as a crash.
    static bool afterCleanQuit(const QByteArray& json);

    const QString& folder() const { return folder_; }

private:
    // Shared with the worker, which may outlive the source.
    struct State {
        std::mutex mutex;
        // JSON bytes of converted payloads → the record file they came from.
        std::vector<std::pair<QByteArray, QString>> converted;
        std::function<void(std::vector<CrashPayload>)> deliver;
    };
    static std::vector<CrashPayload> read(const QString& folder, State& state);

    QString folder_;
    std::shared_ptr<State> state_;
};

}  // namespace halvor
