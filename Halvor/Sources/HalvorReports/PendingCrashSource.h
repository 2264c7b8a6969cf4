#pragma once

#include "HalvorReports/CrashSource.h"

#include <QString>
#include <QStringList>
#include <mutex>

namespace halvor {

// The crash records that CrashCatcher left in the pending folder, turned into JSON payloads at the next
// launch. Each record is deleted once the store has saved it, so every crash is handed over exactly once.
class PendingCrashSource : public CrashSource {
public:
    // Records larger than this are never read whole; their first part is kept unparsed.
    static constexpr qint64 maxRecordBytes = 512 * 1024;
    static constexpr qint64 maxRawBytes = 256 * 1024;

    explicit PendingCrashSource(QString pendingFolder);

    // "pending" in the diagnostics folder: where CrashCatcher writes and the next launch reads.
    static QString defaultFolder();

    std::vector<CrashPayload> pastPayloads() override;
    void subscribe(std::function<void(std::vector<CrashPayload>)> deliver) override;
    void handedOver(const std::vector<CrashPayload>& payloads) override;

    // The JSON of one raw record; deterministic (sorted keys, no values of "now").
    static QByteArray convert(const QByteArray& raw, bool truncated, std::optional<QDateTime>* time = nullptr);

    const QString& folder() const { return folder_; }

private:
    QString folder_;
    std::mutex mutex_;
    // JSON bytes of converted payloads → the record file they came from.
    std::vector<std::pair<QByteArray, QString>> converted_;
    std::function<void(std::vector<CrashPayload>)> deliver_;
};

}  // namespace halvor
