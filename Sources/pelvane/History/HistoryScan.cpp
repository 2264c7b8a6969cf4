#include "History/HistoryScan.h"

#include "History/MediaProbe.h"
#include "Platform/Parallel.h"

#include <QFile>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pelvane::HistoryScan {

namespace {

constexpr char prefix[] = "pelvane-";

double seconds(const statx_timestamp& time) {
    return HistoryDate::fromUnix(static_cast<double>(time.tv_sec) + time.tv_nsec / 1e9);
}

std::optional<double> dateAt(int directory, const char* name, bool* regularFile) {
    struct statx info {};
    if (::statx(directory, name, AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT,
                STATX_TYPE | STATX_MTIME | STATX_BTIME, &info) != 0)
        return std::nullopt;
    if (regularFile) *regularFile = (info.stx_mask & STATX_TYPE) && S_ISREG(info.stx_mode);
    std::optional<double> date;
    if (info.stx_mask & STATX_BTIME) date = seconds(info.stx_btime);
    if (info.stx_mask & STATX_MTIME) {
        const double modified = seconds(info.stx_mtime);
        if (!date || modified < *date) date = modified;
    }
    return date;
}

}  // namespace

std::optional<CaptureKind> captureKind(const QString& fileName) {
    if (!fileName.startsWith(QLatin1String(prefix))) return std::nullopt;
    const qsizetype dot = fileName.lastIndexOf('.');
    if (dot < 0) return std::nullopt;
    return captureKindOf(fileName.mid(dot + 1));
}

std::optional<double> creationDate(const QString& path, bool* regularFile) {
    if (regularFile) *regularFile = false;
    return dateAt(AT_FDCWD, QFile::encodeName(path).constData(), regularFile);
}

bool withinWindow(std::optional<double> date, std::optional<double> cutoff) {
    if (!cutoff) return true;
    return date.value_or(HistoryDate::distantPast) >= *cutoff;
}

HistoryItem fileItem(const QString& path, CaptureKind kind, double date) {
    HistoryItem item;
    item.id = path;
    item.path = path;
    item.date = date;
    item.kind = kind;
    if (kind == CaptureKind::video) {
        item.seconds = MediaProbe::duration(path);
    } else {
        const MediaProbe::PixelSize size = MediaProbe::pixelSize(path);
        item.pixelWidth = size.width;
        item.pixelHeight = size.height;
    }
    return item;
}

std::vector<HistoryItem> scan(const QString& folder, std::optional<double> cutoff) {
    std::vector<HistoryItem> items;
    DIR* directory = ::opendir(QFile::encodeName(folder).constData());
    if (!directory) return items;
    const int directoryFd = ::dirfd(directory);
    const QString base = folder.endsWith('/') ? folder : folder + '/';
    struct Found {
        QString path;
        CaptureKind kind;
        double date;
    };
    std::vector<Found> found;
    while (const dirent* entry = ::readdir(directory)) {
        // Cheap tests on the raw name first: most entries of a busy folder are decided without a stat.
        if (std::strncmp(entry->d_name, prefix, sizeof prefix - 1) != 0) continue;
        const QString name = QFile::decodeName(entry->d_name);
        const std::optional<CaptureKind> kind = captureKind(name);
        if (!kind || *kind == CaptureKind::text) continue;
        bool regular = false;
        std::optional<double> date = dateAt(directoryFd, entry->d_name, &regular);
        if (!regular) continue;
        if (!withinWindow(date, cutoff)) continue;
        found.push_back({base + name, *kind, date.value_or(HistoryDate::distantPast)});
    }
    ::closedir(directory);
    // Reading each file's size or length is a few system calls per file: a big folder's go on a few threads.
    items.resize(found.size());
    inParallel(int(found.size()), 512, [&](int from, int to) {
        for (int i = from; i < to; ++i) items[size_t(i)] = fileItem(found[size_t(i)].path, found[size_t(i)].kind, found[size_t(i)].date);
    });
    return items;
}

}  // namespace pelvane::HistoryScan
