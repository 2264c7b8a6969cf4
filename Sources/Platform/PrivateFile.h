#pragma once

#include <QByteArray>
#include <QString>

namespace pelvane {

// The program's own files: never read or written through a symbolic link, never blocked on by a FIFO or a
// device, created 0600, replaced atomically. Errors carry the system's text ("No space left on device").
namespace PrivateFile {

// What a regular file with more than one name (a hard link) gets, chosen by each caller. The user's own files
// are read and appended to under any of their names (a backup made with `ln`, a folder deduplicated with
// `hardlink`); the diary among them, whose lines a report lets the user see before sending. What goes to someone
// else unseen (crash records, pending crashes, the outbox) is taken only under its one name: a second name could
// be a link to any file of the user's.
enum class HardLinks { allow, refuse };

struct ReadResult {
    enum class Status {
        ok,
        missing,
        notRegular,  // a link, FIFO or device at the name, or a file with a second name under HardLinks::refuse
        folder,      // a folder at the name: no write can replace it, so nothing is lost by leaving it
        tooLarge,    // larger than any file of ours can be
        notOurs,     // a regular file that another user owns
        failed,
    };
    Status status = Status::missing;
    QByteArray bytes;
    QString error;
    bool cut = false;          // readOwn with keepStart: the file went on past the bytes read
    qint64 modifiedMSecs = 0;  // the file's modification time, when it could be opened
};

// What readOwn does with a file longer than its cap.
enum class Overlong { refuse, keepStart };

// Reads the whole file if it is a regular file of at most `maxBytes`. With `ownerOnly`, a file of ours that
// others could read is made owner-only first (its owner bits stay as they are).
ReadResult read(const QString& path, qint64 maxBytes, HardLinks links, bool ownerOnly = false);

// Reads a file that only this program writes, as read() does, and only when this user owns it: anything else
// at the name (notRegular, notOurs) is never read. With keepStart, a longer file gives its first `maxBytes`
// and `cut`.
ReadResult readOwn(const QString& path, qint64 maxBytes, HardLinks links, Overlong overlong = Overlong::refuse);

// Replaces the file: a 0600 temporary beside it ("<name>.XXXXXX"), written, synced, renamed over the name,
// folder synced. A link at the name is renamed aside with `asideSuffix` (see keepAside) and never followed.
// The folder must exist. False with the reason in `error` on failure; nothing is left behind then.
bool write(const QString& path, const QByteArray& bytes, QString* error, const QString& asideSuffix);

// Appends to the file, creating it 0600. Refuses anything but a regular file (with one name under refuse).
bool append(const QString& path, const QByteArray& bytes, HardLinks links, QString* error);

// Creates the file 0600 with the bytes; fails when the name exists. Used where each file is written once.
bool create(const QString& path, const QByteArray& bytes, QString* error);

// Renames whatever is at the name (the link itself, not its target) to the first free "<path><suffix>",
// "<path><suffix>-2", ... Returns the new path, or empty when nothing could be renamed.
QString keepAside(const QString& path, const QString& suffix);

// Removes "<name>.XXXXXX" temporaries that an interrupted write left beside the file.
void removeStaleTemporaries(const QString& path);

// Removes whatever is at the name and, for a folder, everything in it, following no link at any level: a link
// goes as a link and what it leads to stays. The folders above the name are taken as given. True when nothing
// is left at the name.
bool removeTree(const QString& path);

// Makes the folder and its missing parents; the folder itself is 0700. A folder that already exists is made
// 0700 when it is ours (a folder owned by this user, not a link). False when no folder can be had there.
bool ensureFolder(const QString& path, QString* error = nullptr);

// Writes all `size` bytes to `fd`, going on after interruptions; false on the first failure (errno says why).
bool writeAll(int fd, const char* data, size_t size);

}  // namespace PrivateFile

}  // namespace pelvane
