#pragma once

#include <QString>

namespace pelvane {

// Where recordings and other media files are written while they last: private folders in the support
// folder (0700), which a crash does not empty and other users cannot read.
namespace RecordingFiles {

// Makes the folder private and names a new file in it, "<stem>-<UUID>.<extension>". Throws
// std::system_error when the folder cannot be made.
QString newFile(const QString& folder, const QString& extension, const QString& stem = QStringLiteral("pelvane-recording"));

// The same, created empty with mode 0600 for a writer that keeps the mode of the file it opens. Throws
// std::system_error when the folder or the file cannot be made.
QString newPrivateFile(const QString& folder, const QString& extension, const QString& stem);

// Gives a finished recording the mode any new file of the user gets, so that it leaves the private folder
// as an ordinary file. False when the file is gone or is a link.
bool release(const QString& file);

// Marks a file as being written by this process while it lives (an advisory lock on it), so that another
// copy starting meanwhile does not take it for one that an earlier run left.
class Hold {
public:
    explicit Hold(const QString& file);
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

private:
    int fd_ = -1;
};

// Whether a running process holds the file.
bool isHeld(const QString& file);

}  // namespace RecordingFiles

}  // namespace pelvane
