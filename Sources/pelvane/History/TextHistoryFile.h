#pragma once

#include "History/HistoryItem.h"

#include <QString>
#include <vector>

namespace pelvane {

// "text.json": a JSON array of the stored text items, newest first.
namespace TextHistoryFile {

// Far above any real history (thousands of pages of text); a larger file is kept aside unread.
constexpr qint64 maxFileBytes = 64 * 1024 * 1024;

struct ReadResult {
    std::vector<HistoryItem> items;
    // The file held something that was not read back in full (bad JSON, a truncated array, a top level
    // other than an array, or elements that were skipped), so rewriting it would lose that part.
    bool damaged = false;
    // Why, for the log.
    QString reason;
};

// The tolerant reader: never fails. Each element is decoded on its own and a bad one is skipped. A
// truncated array gives every complete element before the cut. Links, FIFOs and other non-files are not
// opened and, like a file over maxFileBytes, read as damaged.
ReadResult read(const QString& path);

// Replaces the file atomically, readable by the owner only. On failure returns false and sets `error`.
bool write(const QString& path, const std::vector<HistoryItem>& items, QString* error);

// Renames a damaged file to a free "<name>.damaged", "<name>.damaged-2", ... beside it, so the next write
// does not destroy what could not be read. Returns the new path, or empty when it could not be renamed.
QString keepAside(const QString& path);

// Removes the temporaries an interrupted write left beside the file.
void removeStaleTemporaries(const QString& path);

}  // namespace TextHistoryFile

}  // namespace pelvane
