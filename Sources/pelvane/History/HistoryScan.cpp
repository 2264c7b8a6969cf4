/*
 * Lists the capture files of one folder with their dates and pixel sizes or durations, opening as
 * few of them as it can. A scan first gathers the names that look like captures, then examines
 * them in parallel, and finally collects the results on the calling thread. Each file is
 * identified by inode, size and times; when these match what the previous scan remembered, the
 * media data is reused instead of read. The single-file functions share the same date and kind
 * rules, so an item built alone agrees with a scanned one.
 */
#include "History/HistoryScan.h"

#include "History/MediaProbe.h"
#include "Platform/Parallel.h"
#include "Platform/Shutdown.h"

#include <QFile>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pelvane::HistoryScan {

namespace {

constexpr char prefix[] = "pelvane-";

// Dividing by 1e9 keeps the fraction: 978307201 s and 500000000 ns give 1.5.
double seconds(const statx_timestamp& time) {
    return HistoryDate::fromUnix(static_cast<double>(time.tv_sec) + time.tv_nsec / 1e9);
}

// What one statx call tells about a file. `date` stays empty when neither a birth nor a
// modification time was reported.
struct Examined {
    bool regular = false;
    std::optional<double> date;
    // Inode, size and times; pixel size and duration are filled in later.
    Memory::File file;
};

std::optional<Examined> examine(int directory, const char* name) {
    struct statx info {};
    // AT_SYMLINK_NOFOLLOW examines a link itself, not its target, so a link never passes the
    // regular-file test below.
    if (::statx(directory, name, AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT,
                STATX_TYPE | STATX_MTIME | STATX_BTIME | STATX_CTIME | STATX_INO | STATX_SIZE, &info) != 0)
        return std::nullopt;
    Examined examined;
    examined.regular = (info.stx_mask & STATX_TYPE) && S_ISREG(info.stx_mode);
    if (info.stx_mask & STATX_BTIME) examined.date = seconds(info.stx_btime);
    if (info.stx_mask & STATX_MTIME) {
        const double modified = seconds(info.stx_mtime);
        // The earlier time wins: born at 200 and modified at 100 gives 100, and so does born at
        // 100 and modified at 200.
        if (!examined.date || modified < *examined.date) examined.date = modified;
    }
    // A field the file system did not report stays 0, so nothing is ever taken as unchanged on its word.
    const auto nanoseconds = [](const statx_timestamp& t) { return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; };
    // All four fields or none: a partly filled identity could match another file's by chance, so
    // one missing field leaves the inode at 0.
    if ((info.stx_mask & (STATX_INO | STATX_SIZE | STATX_MTIME | STATX_CTIME)) ==
        (STATX_INO | STATX_SIZE | STATX_MTIME | STATX_CTIME)) {
        examined.file.inode = info.stx_ino;
        examined.file.bytes = info.stx_size;
        examined.file.modifiedNs = nanoseconds(info.stx_mtime);
        examined.file.changedNs = nanoseconds(info.stx_ctime);
    }
    return examined;
}

bool sameFile(const Memory::File& a, const Memory::File& b) {
    // Inode 0 marks an identity that could not be read. Without this test two such records, all
    // zeros, would count as the same file.
    return a.inode != 0 && a.inode == b.inode && a.bytes == b.bytes && a.modifiedNs == b.modifiedNs &&
           a.changedNs == b.changedNs;
}

}  // namespace

std::optional<CaptureKind> captureKind(const QString& fileName) {
    if (!fileName.startsWith(QLatin1String(prefix))) return std::nullopt;
    // Only what follows the last dot counts, so "pelvane-a.b.png" is judged by "png".
    const qsizetype dot = fileName.lastIndexOf('.');
    if (dot < 0) return std::nullopt;
    return captureKindOf(fileName.mid(dot + 1));
}

std::optional<double> creationDate(const QString& path, bool* regularFile) {
    // AT_FDCWD resolves a relative path against the working directory; an absolute path is taken
    // as it is.
    const std::optional<Examined> examined = examine(AT_FDCWD, QFile::encodeName(path).constData());
    if (regularFile) *regularFile = examined && examined->regular;
    return examined ? examined->date : std::nullopt;
}

bool withinWindow(std::optional<double> date, std::optional<double> cutoff) {
    if (!cutoff) return true;
    // The cutoff itself is inside the window. A file without a date passes only when there is no
    // cutoff, or one as old as the distant past.
    return date.value_or(HistoryDate::distantPast) >= *cutoff;
}

HistoryItem fileItem(const QString& path, CaptureKind kind, double date) {
    HistoryItem item;
    item.id = path;
    item.path = path;
    item.date = date;
    item.kind = kind;
    // A video gets a duration and keeps a pixel size of 0; other kinds get a pixel size and keep 0
    // seconds.
    if (kind == CaptureKind::video) {
        item.seconds = MediaProbe::duration(path);
    } else {
        const MediaProbe::PixelSize size = MediaProbe::pixelSize(path);
        item.pixelWidth = size.width;
        item.pixelHeight = size.height;
    }
    return item;
}

std::vector<HistoryItem> scan(const QString& folder, std::optional<double> cutoff, const Memory* previous,
                              Memory* next) {
    std::vector<HistoryItem> items;
    // Reset before the folder is opened, so a failed listing leaves an empty memory. `next` must
    // not be the object `previous` points to, or this would wipe what is about to be consulted.
    if (next) *next = Memory{folder, {}};
    DIR* directory = ::opendir(QFile::encodeName(folder).constData());
    if (!directory) return items;
    const int directoryFd = ::dirfd(directory);
    const QString base = folder.endsWith('/') ? folder : folder + '/';
    using Remembered = QHash<QByteArray, Memory::File>;
    // Files are remembered by bare name, so a memory of another folder is ignored: the same name
    // there is a different file.
    const Remembered* remembered = previous && previous->folder == folder ? &previous->files : nullptr;
    // One slot per candidate name. `item` stays empty when the file is skipped, and the slot is
    // then dropped at the end.
    struct Entry {
        QByteArray name;
        CaptureKind kind;
        std::optional<HistoryItem> item;
        Memory::File file;
    };
    std::vector<Entry> entries;
    while (const dirent* entry = ::readdir(directory)) {
        // Cheap tests on the raw name first: most entries of a busy folder are decided without a stat.
        if (std::strncmp(entry->d_name, prefix, sizeof prefix - 1) != 0) continue;
        const std::optional<CaptureKind> kind = captureKind(QFile::decodeName(entry->d_name));
        // Texts live in the text history and not as files of this folder.
        if (!kind || *kind == CaptureKind::text) continue;
        entries.push_back({QByteArray(entry->d_name), *kind, std::nullopt, {}});
    }
    // Every look-up is made relative to the open folder, so none walks the whole path again, and a big
    // folder's are spread over a few threads.
    inParallel(int(entries.size()), 512, [&](int from, int to) {
        // A quit does not wait for the rest of a big folder.
        for (int i = from; i < to && !Shutdown::begun(); ++i) {
            // Each call writes only to slots of its own range, and the vector no longer grows, so
            // the reference stays valid.
            Entry& entry = entries[size_t(i)];
            const std::optional<Examined> examined = examine(directoryFd, entry.name.constData());
            if (!examined || !examined->regular || !withinWindow(examined->date, cutoff)) continue;
            const QString path = base + QFile::decodeName(entry.name);
            const double date = examined->date.value_or(HistoryDate::distantPast);
            entry.file = examined->file;
            // The default iterator is a placeholder; the condition below tests `remembered` before
            // it touches `known`.
            const auto known = remembered ? remembered->constFind(entry.name) : Remembered::const_iterator();
            MediaProbe::PixelSize size;
            if (remembered && known != remembered->cend() && sameFile(*known, entry.file)) {
                // Takes the whole record, pixel size and duration included; the identity fields
                // are equal anyway.
                entry.file = *known;
            } else if (entry.kind != CaptureKind::video &&
                       (MediaProbe::pngHeaderSizeAt(directoryFd, entry.name.constData(), size) ||
                        MediaProbe::gifHeaderSizeAt(directoryFd, entry.name.constData(), size))) {
                entry.file.pixelWidth = size.width;
                entry.file.pixelHeight = size.height;
            } else {
                // Videos, and stills that neither header reader accepts, are read through the full
                // path.
                const HistoryItem read = fileItem(path, entry.kind, date);
                entry.file.pixelWidth = read.pixelWidth;
                entry.file.pixelHeight = read.pixelHeight;
                entry.file.seconds = read.seconds;
            }
            HistoryItem& item = entry.item.emplace();
            item.id = path;
            item.path = path;
            item.date = date;
            item.kind = entry.kind;
            item.pixelWidth = entry.file.pixelWidth;
            item.pixelHeight = entry.file.pixelHeight;
            item.seconds = entry.file.seconds;
        }
    });
    ::closedir(directory);
    // Collecting in slot order keeps the listing order, whichever thread finished first.
    items.reserve(entries.size());
    if (next) next->files.reserve(qsizetype(entries.size()));
    for (Entry& entry : entries) {
        if (!entry.item) continue;
        items.push_back(std::move(*entry.item));
        // A file without a readable identity is not remembered, so the next scan reads it afresh.
        // Files outside the window are not remembered either.
        if (next && entry.file.inode != 0) next->files.insert(entry.name, entry.file);
    }
    return items;
}

}  // namespace pelvane::HistoryScan
