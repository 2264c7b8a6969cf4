/*
 * Reads, replaces, appends to, renames and removes files, mainly through open descriptors, so that
 * what was checked is also what gets used. Both read functions share one routine that opens,
 * inspects with fstat and only then reads. Replacing builds a finished temporary beside the target
 * and renames it into place, after moving aside a link found at the name. Errors travel in errno,
 * so it is copied before any cleanup call that could overwrite it.
 */
#include "Platform/PrivateFile.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace pelvane::PrivateFile {

namespace {

// Shared by write, which makes the names, and isTemporaryOf, which recognises them; both must
// agree on the length or stale temporaries would no longer be found.
constexpr int temporaryRandomLength = 6;

QString errorText(int error) {
    char buffer[256];
    // The GNU strerror_r returns a pointer to the text, which need not be the buffer, so the
    // returned pointer is what gets converted.
    return QString::fromLocal8Bit(::strerror_r(error, buffer, sizeof buffer));
}

// Returns false so that a caller can report and leave in one statement. The code is passed by
// value, so errno is read before the caller's destructors close anything.
bool fail(QString* error, int code) {
    if (error) *error = errorText(code);
    return false;
}

// Closes on every path out.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    // Gives the descriptor up and leaves -1 behind, so the destructor does not close it again.
    // Used where the result of close itself has to be checked.
    int release() { return std::exchange(fd, -1); }
};

bool writeAll(int fd, const QByteArray& data) {
    // The qualified name picks the public overload that takes a pointer and a size.
    return PrivateFile::writeAll(fd, data.constData(), static_cast<size_t>(data.size()));
}

void makeOwnerOnly(int fd, const struct stat& info, mode_t mode) {
    // Only the owner may change the mode, so another user's file is left as it is, and a mode that
    // already fits costs no call.
    if (info.st_uid == ::geteuid() && (info.st_mode & 0777) != mode) ::fchmod(fd, mode);
}

struct Split {
    QByteArray folder;
    QByteArray name;
};

// Cuts a cleaned path at its last slash: "/a/b" gives "/a" and "b", "/b" gives "/" and "b", and a
// bare "b" gives "." and "b". The root itself gives an empty name, which removeTree relies on to
// refuse it.
Split split(const QString& path) {
    const QByteArray encoded = QFile::encodeName(QDir::cleanPath(path));
    const qsizetype slash = encoded.lastIndexOf('/');
    if (slash < 0) return {".", encoded};
    return {slash == 0 ? QByteArray("/") : encoded.left(slash), encoded.mid(slash + 1)};
}

bool isTemporaryOf(const char* entry, const QByteArray& name) {
    const size_t length = std::strlen(entry);
    // The length is checked first, which keeps the comparisons below within the entry. For the
    // name "a.log", 5 characters, only entries of 12 can match, such as "a.log.Ab3dE9".
    if (length != static_cast<size_t>(name.size()) + 1 + temporaryRandomLength) return false;
    if (std::memcmp(entry, name.constData(), static_cast<size_t>(name.size())) != 0 || entry[name.size()] != '.')
        return false;
    for (size_t i = static_cast<size_t>(name.size()) + 1; i < length; ++i) {
        const char c = entry[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    }
    return true;
}

}  // namespace

namespace {

// read and readOwn name only the options they set; the others keep these defaults.
struct ReadOptions {
    HardLinks links = HardLinks::refuse;
    bool ownerOnly = false;
    bool ownedOnly = false;
    bool keepStart = false;
};

ReadResult readFile(const QString& path, qint64 maxBytes, ReadOptions options) {
    ReadResult result;
    // O_NONBLOCK: a FIFO at the name would otherwise wait for a writer forever.
    Fd file(::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (file.fd < 0) {
        const int error = errno;
        result.error = errorText(error);
        // O_NOFOLLOW makes a link at the name fail with ELOOP, and opening a socket fails with
        // ENXIO; both mean that something other than a regular file is there.
        result.status = error == ENOENT ? ReadResult::Status::missing
                        : error == ELOOP || error == ENXIO ? ReadResult::Status::notRegular
                                                           : ReadResult::Status::failed;
        return result;
    }
    struct stat info {};
    // Asks about the open descriptor, not the path, so the checks below hold for the file that is
    // read even if the name is changed meanwhile.
    if (::fstat(file.fd, &info) != 0) {
        result.status = ReadResult::Status::failed;
        result.error = errorText(errno);
        return result;
    }
    // Set before the refusals below, so a folder or a file that is too large still reports its
    // time.
    result.modifiedMSecs = qint64(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1000000;
    if (S_ISDIR(info.st_mode)) {
        result.status = ReadResult::Status::folder;
        result.error = errorText(EISDIR);
        return result;
    }
    if (!S_ISREG(info.st_mode)) {
        result.status = ReadResult::Status::notRegular;
        result.error = QStringLiteral("Not a regular file");
        return result;
    }
    if (options.links == HardLinks::refuse && info.st_nlink > 1) {
        result.status = ReadResult::Status::notRegular;
        result.error = QStringLiteral("The file has other links");
        return result;
    }
    if (options.ownedOnly && info.st_uid != ::geteuid()) {
        result.status = ReadResult::Status::notOurs;
        result.error = errorText(EPERM);
        return result;
    }
    if (info.st_size > maxBytes && !options.keepStart) {
        result.status = ReadResult::Status::tooLarge;
        result.error = errorText(EFBIG);
        return result;
    }
    // Only others' access goes: a file the user made read-only stays read-only.
    if (options.ownerOnly) makeOwnerOnly(file.fd, info, info.st_mode & 0700);

    // The size is only a hint: the file may grow while it is read, so the cap holds for what is read.
    QByteArray bytes;
    // The extra byte lets a read reach the end, or show that the file exceeds the cap, without
    // growing the buffer. A file of 10 bytes with a cap of 100 gets 11: the first read can fill 10
    // and the next returns 0.
    bytes.resize(std::min<qint64>(maxBytes, info.st_size) + 1);
    qsizetype filled = 0;
    for (;;) {
        if (filled == bytes.size()) {
            if (filled > maxBytes) break;
            // Never grows past one byte over the cap. With a cap of 100 and 11 bytes filled, the
            // new size is 101, and filling that ends the loop above.
            bytes.resize(std::min<qint64>(maxBytes + 1, filled * 2 + 4096));
        }
        const ssize_t got = ::read(file.fd, bytes.data() + filled, static_cast<size_t>(bytes.size() - filled));
        if (got < 0) {
            if (errno == EINTR) continue;
            result.status = ReadResult::Status::failed;
            result.error = errorText(errno);
            return result;
        }
        if (got == 0) break;
        filled += got;
    }
    if (filled > maxBytes) {
        if (!options.keepStart) {
            result.status = ReadResult::Status::tooLarge;
            result.error = errorText(EFBIG);
            return result;
        }
        // Drops the one byte that was read only to learn that the file goes on.
        filled = static_cast<qsizetype>(maxBytes);
        result.cut = true;
    }
    bytes.truncate(filled);
    result.status = ReadResult::Status::ok;
    result.bytes = std::move(bytes);
    return result;
}

}  // namespace

ReadResult read(const QString& path, qint64 maxBytes, HardLinks links, bool ownerOnly) {
    return readFile(path, maxBytes, {.links = links, .ownerOnly = ownerOnly});
}

ReadResult readOwn(const QString& path, qint64 maxBytes, HardLinks links, Overlong overlong) {
    return readFile(path, maxBytes, {.links = links, .ownedOnly = true, .keepStart = overlong == Overlong::keepStart});
}

bool write(const QString& path, const QByteArray& bytes, QString* error, const QString& asideSuffix) {
    const Split parts = split(path);
    // The temporary is made, renamed and, on failure, removed relative to this descriptor, so
    // these steps stay in one folder even if its path is changed meanwhile.
    Fd folder(::open(parts.folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.fd < 0) return fail(error, errno);

    QByteArray temporary;
    int fd = -1;
    // Only a name already taken leads to another try; any other error ends the write at once.
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
        temporary = parts.name + '.';
        for (int i = 0; i < temporaryRandomLength; ++i)
            temporary += alphabet[QRandomGenerator::global()->bounded(int(sizeof alphabet - 1))];
        // O_EXCL refuses an existing entry, links included, so the bytes go into a file made by
        // this call.
        fd = ::openat(folder.fd, temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) return fail(error, errno);
    }
    if (fd < 0) return fail(error, EEXIST);

    Fd file(fd);
    // The umask can only take bits away; this makes the mode exact.
    ::fchmod(file.fd, 0600);
    // Synced before the rename, so that the name does not come to stand for data that never
    // reached the disk. close is checked too because some file systems report a failed write only
    // there.
    if (!writeAll(file.fd, bytes) || ::fsync(file.fd) != 0 || ::close(file.release()) != 0) {
        const int code = errno;
        ::unlinkat(folder.fd, temporary.constData(), 0);
        return fail(error, code);
    }

    struct stat existing {};
    if (::fstatat(folder.fd, parts.name.constData(), &existing, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(existing.st_mode))
        keepAside(path, asideSuffix);

    // Replaces the name in one step: a reader opening it finds either the old file or the complete
    // new one.
    if (::renameat(folder.fd, temporary.constData(), folder.fd, parts.name.constData()) != 0) {
        const int code = errno;
        ::unlinkat(folder.fd, temporary.constData(), 0);
        return fail(error, code);
    }
    ::fsync(folder.fd);
    return true;
}

bool append(const QString& path, const QByteArray& bytes, HardLinks links, QString* error) {
    // O_NONBLOCK makes a FIFO without a reader fail here instead of waiting; one that has a reader
    // opens and is refused by the type check below.
    Fd file(::open(QFile::encodeName(path).constData(),
                   O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0600));
    if (file.fd < 0) return fail(error, errno);
    struct stat info {};
    if (::fstat(file.fd, &info) != 0) return fail(error, errno);
    if (!S_ISREG(info.st_mode)) {
        if (error) *error = QStringLiteral("Not a regular file");
        return false;
    }
    if (links == HardLinks::refuse && info.st_nlink > 1) {
        if (error) *error = QStringLiteral("The file has other links");
        return false;
    }
    // Comes after the refusals, so a file that is turned away keeps its mode.
    makeOwnerOnly(file.fd, info, 0600);
    if (!writeAll(file.fd, bytes)) return fail(error, errno);
    if (::close(file.release()) != 0) return fail(error, errno);
    return true;
}

bool create(const QString& path, const QByteArray& bytes, QString* error) {
    const QByteArray name = QFile::encodeName(path);
    // O_EXCL ensures that the file was made by this call, which is why a failed write below may
    // remove it.
    Fd file(::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.fd < 0) return fail(error, errno);
    ::fchmod(file.fd, 0600);
    if (!writeAll(file.fd, bytes) || ::close(file.release()) != 0) {
        const int code = errno;
        ::unlink(name.constData());
        return fail(error, code);
    }
    return true;
}

QString keepAside(const QString& path, const QString& suffix) {
    const QByteArray source = QFile::encodeName(path);
    // Tries the plain suffix first, then "-2" up to "-999", and gives up with an empty result
    // after that.
    for (int number = 1; number < 1000; ++number) {
        QString target = path + suffix;
        if (number > 1) target += "-" + QString::number(number);
        const QByteArray encoded = QFile::encodeName(target);
        // RENAME_NOREPLACE checks and renames in one step, so a target that appears meanwhile is
        // not overwritten; EEXIST moves on to the next number.
        if (::renameat2(AT_FDCWD, source.constData(), AT_FDCWD, encoded.constData(), RENAME_NOREPLACE) == 0)
            return target;
        if (errno == EEXIST) continue;
        if (errno != EINVAL && errno != ENOSYS) return QString();
        // A file system without RENAME_NOREPLACE: check, then rename.
        struct stat info {};
        // lstat also sees a link that leads nowhere, so such a name counts as taken.
        if (::lstat(encoded.constData(), &info) == 0) continue;
        return ::rename(source.constData(), encoded.constData()) == 0 ? target : QString();
    }
    return QString();
}

// A temporary still in use by a write looks just like an abandoned one, so call this only while no
// write to the same path is under way.
void removeStaleTemporaries(const QString& path) {
    const Split parts = split(path);
    const int folderFd = ::open(parts.folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd < 0) return;
    // On success the stream owns the descriptor and closedir closes it; until then the descriptor
    // still serves the calls in the loop.
    DIR* folder = ::fdopendir(folderFd);
    if (!folder) {
        ::close(folderFd);
        return;
    }
    while (const dirent* entry = ::readdir(folder)) {
        if (!isTemporaryOf(entry->d_name, parts.name)) continue;
        struct stat info {};
        if (::fstatat(folderFd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        // A matching name alone is not enough: links, folders and other users' files stay.
        if (S_ISREG(info.st_mode) && info.st_uid == ::geteuid()) ::unlinkat(folderFd, entry->d_name, 0);
    }
    ::closedir(folder);
}

namespace {

// Removes the entry `name` of the open folder `parent`. A folder is opened without following a link and emptied
// through its own descriptor, so a link anywhere inside is only ever unlinked.
bool removeEntry(int parent, const char* name) {
    const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // Something else may have removed the entry already, which is the result wanted.
        if (errno == ENOENT) return true;
        if (errno != ENOTDIR && errno != ELOOP) return false;
        // A file, a link or anything else that is no folder: the name alone goes.
        return ::unlinkat(parent, name, 0) == 0 || errno == ENOENT;
    }
    DIR* folder = ::fdopendir(fd);
    if (!folder) {
        ::close(fd);
        return false;
    }
    // A file system may skip entries while the folder changes under the listing: a second pass takes those.
    // An entry that could not go ends the walk instead, so that the passes never multiply down a deep tree.
    for (int pass = 0; pass < 3; ++pass) {
        ::rewinddir(folder);
        bool whole = true;
        while (const dirent* entry = ::readdir(folder)) {
            if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
            // The recursion passes this folder's own descriptor as the parent, so no full path is
            // looked up again on the way down.
            if (!removeEntry(::dirfd(folder), entry->d_name)) whole = false;
        }
        // Tried even after an entry failed, since removing a folder succeeds only when it is
        // empty.
        if (::unlinkat(parent, name, AT_REMOVEDIR) == 0 || errno == ENOENT) {
            ::closedir(folder);
            return true;
        }
        // Another pass is worthwhile only when every listed entry went and the folder still is not
        // empty, as happens when the listing skipped some.
        if (!whole || (errno != ENOTEMPTY && errno != EEXIST)) break;
    }
    ::closedir(folder);
    return false;
}

}  // namespace

bool removeTree(const QString& path) {
    const Split parts = split(path);
    // The root gives an empty name, and "a/.." is cleaned to "."; neither names an entry that can
    // be removed from its parent.
    if (parts.name.isEmpty() || parts.name == "." || parts.name == "..") return false;
    Fd folder(::open(parts.folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return folder.fd >= 0 && removeEntry(folder.fd, parts.name.constData());
}

bool ensureFolder(const QString& path, QString* error) {
    const QString clean = QDir::cleanPath(path);
    const QByteArray name = QFile::encodeName(clean);
    int fd = ::open(name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        const qsizetype slash = clean.lastIndexOf('/');
        // mkpath returns only success or failure, so EACCES stands in for whatever went wrong. No
        // parent is made for a bare name or one directly under the root.
        if (slash > 0 && !QDir().mkpath(clean.left(slash))) return fail(error, EACCES);
        // EEXIST is accepted because another process may have made the folder since the first
        // open; the second open then decides what is there.
        if (::mkdir(name.constData(), 0700) != 0 && errno != EEXIST) return fail(error, errno);
        fd = ::open(name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
        // Kept now because the lstat and stat below can change errno.
        const int code = errno;
        // A link to a folder is the user's arrangement: used, but its target's mode is left alone.
        struct stat link {}, info {};
        if (::lstat(name.constData(), &link) == 0 && S_ISLNK(link.st_mode) && ::stat(name.constData(), &info) == 0 &&
            S_ISDIR(info.st_mode))
            return true;
        return fail(error, code);
    }
    Fd folder(fd);
    struct stat info {};
    if (::fstat(folder.fd, &info) != 0) return fail(error, errno);
    makeOwnerOnly(folder.fd, info, 0700);
    return true;
}

bool writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        // write may take fewer bytes than asked: if 4 of 10 go out, the next round offers the
        // remaining 6 from where it stopped.
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

}  // namespace pelvane::PrivateFile
