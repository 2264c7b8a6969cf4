#pragma once

#include "History/HistoryItem.h"

#include <QByteArray>
#include <QHash>
#include <QString>
#include <optional>
#include <vector>

namespace pelvane {

// The save folder's scan. Runs off the main thread; touches nothing but the folder.
namespace HistoryScan {

// The kind of a capture file name: it begins with "pelvane-" and its extension names a kind.
std::optional<CaptureKind> captureKind(const QString& fileName);

// A file's creation date: the earlier of its birth time (where the file system reports one) and its
// modification time, since a date that was set on the file lives in the modification time. Nothing when
// the file cannot be examined; `regularFile` tells whether it is a regular file (a symbolic link is not).
std::optional<double> creationDate(const QString& path, bool* regularFile);

// Whether a file dated `date` (nothing: no date could be read, so it counts as the distant past) falls
// inside a look-back window starting at `cutoff` (nothing: no window).
bool withinWindow(std::optional<double> date, std::optional<double> cutoff);

// What a scan read of each file of one folder, by file name. A file whose inode, size, modification and
// change times are those remembered is not opened again by the next scan.
struct Memory {
    struct File {
        uint64_t inode = 0;
        uint64_t bytes = 0;
        int64_t modifiedNs = 0;
        int64_t changedNs = 0;
        int64_t pixelWidth = 0;
        int64_t pixelHeight = 0;
        double seconds = 0;
        bool operator==(const File&) const = default;
    };
    QString folder;
    QHash<QByteArray, File> files;
};

// The capture files directly inside `folder` within the window, in listing order, each with its pixel size
// or duration. Nothing when the folder cannot be listed. What `previous` remembers of an unchanged file is
// taken as it stands; `next`, when given, is filled with what this scan found.
std::vector<HistoryItem> scan(const QString& folder, std::optional<double> cutoff, const Memory* previous = nullptr,
                              Memory* next = nullptr);

// One file item for `path` of `kind` dated `date`, with its pixel size and, for a video, its duration.
HistoryItem fileItem(const QString& path, CaptureKind kind, double date);

}  // namespace HistoryScan

}  // namespace pelvane
