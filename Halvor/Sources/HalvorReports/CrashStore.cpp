/*
 * Writes delivered crashes to files in the crashes folder, lists them and ages them out. start()
 * prunes, subscribes and then takes what the source holds from earlier runs; later deliveries are
 * queued to the store's thread and reach didReceive(). Both ways go through save() and then tell
 * the source what was handed over. The folder is the only list: all() reads it anew on each call,
 * and a file's modification time carries the crash date that sorting and pruning rely on.
 */
#include "HalvorReports/CrashStore.h"

#include "Platform/PrivateFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace halvor {

CrashStore::CrashStore(QString folder, CrashSource& source, Clock now)
    : folder_(std::move(folder)), source_(source), now_(std::move(now)) {}

QString CrashStore::crashesFolder() const {
    const QString path = QDir(folder_).filePath("crashes");
    pelvane::PrivateFile::ensureFolder(path);
    return path;
}

QString CrashStore::hashName(const QByteArray& json) {
    quint64 hash = 14695981039346656037ull;
    for (const char byte : json) {
        // The cast keeps a byte above 0x7f from being sign-extended where char is signed, which
        // would flip the upper bits of the hash. Empty input leaves the starting value, so its
        // name is cbf29ce484222325.
        hash ^= static_cast<unsigned char>(byte);
        hash *= 1099511628211ull;
    }
    return QString("%1").arg(hash, 16, 16, QChar('0'));
}

// Flattens the payloads into one pair per crash. Crashes of one payload share its end time, and a
// payload without a list adds nothing.
std::vector<CrashStore::Pair> CrashStore::crashes(const std::vector<CrashPayload>& payloads) {
    std::vector<Pair> pairs;
    for (const CrashPayload& payload : payloads) {
        if (!payload.crashes) continue;
        for (const QByteArray& json : *payload.crashes) pairs.emplace_back(json, payload.timeStampEnd);
    }
    return pairs;
}

void CrashStore::start(std::function<void(QDateTime)> onFound) {
    onFound_ = std::move(onFound);
    prune();
    QPointer<CrashStore> self(this);
    source_.subscribe([self](std::vector<CrashPayload> payloads) {
        // Queued to the store's (GUI) thread; dropped when the store is gone.
        if (self) QMetaObject::invokeMethod(self, [self, payloads] { if (self) self->didReceive(payloads); },
                                            Qt::QueuedConnection);
    });
    const std::vector<CrashPayload> past = source_.pastPayloads();
    save(crashes(past));
    source_.handedOver(past);
}

void CrashStore::didReceive(std::vector<CrashPayload> payloads) {
    save(crashes(payloads));
    source_.handedOver(payloads);
}

void CrashStore::save(const std::vector<Pair>& pairs) {
    std::optional<QDateTime> newest;
    const QDir dir(crashesFolder());
    for (const auto& [json, date] : pairs) {
        const QString path = dir.filePath(hashName(json) + ".json");
        // The name comes from the bytes, so a crash delivered twice finds its file here and does
        // not count as new.
        if (QFileInfo::exists(path)) continue;
        if (pelvane::PrivateFile::create(path, json, nullptr)) {
            // The file takes the crash's date instead of the time of saving: 1500 ms becomes 1 s
            // and 500000000 ns. UTIME_OMIT leaves the access time alone.
            const qint64 ms = date.toMSecsSinceEpoch();
            const struct timespec times[2] = {{0, UTIME_OMIT}, {ms / 1000, (ms % 1000) * 1000000}};
            ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, AT_SYMLINK_NOFOLLOW);
        }
        if (!newest || date >= *newest) newest = date;
    }
    prune();
    if (newest && onFound_) onFound_(*newest);
}

std::vector<CrashStore::Crash> CrashStore::all() const {
    std::vector<Crash> list;
    const QDir dir(crashesFolder());
    for (const QString& name : dir.entryList(QDir::Files | QDir::System, QDir::Unsorted)) {
        if (QFileInfo(name).suffix() != "json") continue;
        // Only what the store wrote: a regular file of ours with one name, never a link (symbolic or hard),
        // FIFO or device, which are no crash of ours and are never read, listed or removed.
        const QString path = dir.filePath(name);
        struct stat info {};
        if (::lstat(QFile::encodeName(path).constData(), &info) != 0) continue;
        if (!S_ISREG(info.st_mode) || info.st_nlink > 1 || info.st_uid != ::geteuid()) continue;
        // Linux keeps no settable creation date; the store dates each file through its modification time.
        const qint64 ms = qint64(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1000000;
        list.push_back({path, QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC)});
    }
    std::stable_sort(list.begin(), list.end(), [](const Crash& a, const Crash& b) { return a.date > b.date; });
    return list;
}

void CrashStore::prune() {
    const QDateTime cutoff = now_().addSecs(-keptSeconds);
    const std::vector<Crash> list = all();
    for (size_t i = 0; i < list.size(); ++i) {
        // The list is sorted newest first, so the index is the rank: of seven files dated today,
        // indexes 5 and 6 go, and a file 31 days old goes at any rank.
        if (i < keptCrashes && list[i].date >= cutoff) continue;
        QFile::remove(list[i].file);
    }
}

void CrashStore::remove(const Crash& crash) { QFile::remove(crash.file); }

}  // namespace halvor
