#pragma once

#include <QString>
#include <QStringList>

namespace pelvane {

// Where recordings are written while they last: private folders in the support folder (0700), which a
// crash does not empty and other users cannot read.
namespace RecordingFiles {

// Makes the folder private and creates a new empty file in it, "pelvane-recording-<UUID>.<extension>", 0600.
// Throws std::system_error when the folder or the file cannot be made.
QString newFile(const QString& folder, const QString& extension);

// Gives a finished recording the mode any new file of the user gets, so that it leaves the private folder
// as an ordinary file. False when the file is gone.
bool release(const QString& file);

// The non-empty regular files in the folder whose extension is exactly `extension`, in listing order.
// Reads only; a missing or unreadable folder or entry yields nothing.
QStringList filesIn(const QString& folder, const QString& extension);

}  // namespace RecordingFiles

}  // namespace pelvane
