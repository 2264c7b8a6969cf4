#pragma once

#include "HalvorReports/CrashSource.h"

#include <QDateTime>
#include <QObject>
#include <QString>
#include <functional>
#include <utility>
#include <vector>

namespace halvor {

// Keeps each crash the source delivers as a JSON file named by its hash, at most the five newest of the
// last 30 days, and tells its owner when a delivery added a crash. Lives on the GUI thread; deliveries
// may arrive on any thread.
class CrashStore : public QObject {
    Q_OBJECT
public:
    struct Crash {
        QString file;
        QDateTime date;
        bool operator==(const Crash&) const = default;
    };
    using Pair = std::pair<QByteArray, QDateTime>;
    using Clock = std::function<QDateTime()>;

    static constexpr int keptCrashes = 5;
    static constexpr qint64 keptSeconds = 2592000;

    CrashStore(QString folder, CrashSource& source, Clock now = &QDateTime::currentDateTimeUtc);

    void start(std::function<void(QDateTime)> onFound);
    std::vector<Crash> all() const;
    void remove(const Crash& crash);

    static std::vector<Pair> crashes(const std::vector<CrashPayload>& payloads);
    // FNV-1a 64 of the bytes as 16 lower-case hex digits.
    static QString hashName(const QByteArray& json);

    QString crashesFolder() const;

private:
    void didReceive(std::vector<CrashPayload> payloads);
    void save(const std::vector<Pair>& pairs);
    void prune();

    QString folder_;
    CrashSource& source_;
    Clock now_;
    std::function<void(QDateTime)> onFound_;
};

}  // namespace halvor
