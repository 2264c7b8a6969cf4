#include "Platform/FileClaim.h"
#include "Platform/PrivateFile.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace pelvane {

namespace {

// Enough attempts for any burst of captures in one second, yet a bound on a folder that refuses
// every name.
constexpr int maxAttempts = 10000;

std::error_code lastError() { return std::error_code(errno, std::generic_category()); }

QByteArray encode(const QString& path) { return QFile::encodeName(path); }

QString join(const QString& folder, const QString& name) {
    return folder.endsWith('/') ? folder + name : folder + '/' + name;
}

// The hidden files made and not yet named or removed, so that an exit that cannot wait for their writers
// leaves none behind.
struct Unfinished {
    std::timed_mutex lock;
    std::set<QByteArray> paths;
};
Unfinished& unfinished() {
    static auto* files = new Unfinished;  // never destroyed: read on the way out
    return *files;
}
void untrack(const QString& path) {
    std::lock_guard guard(unfinished().lock);
    unfinished().paths.erase(encode(path));
}

// Opens a new hidden file in the folder; its mode follows the umask like any new file.
int openTemporary(const QString& folder, QString& path) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[17];
        std::snprintf(suffix, sizeof suffix, "%016llx",
                      static_cast<unsigned long long>(QRandomGenerator::global()->generate64()));
        path = join(folder, QString::fromLatin1(FileClaim::temporaryPrefix) + QString::fromLatin1(suffix));
        const QByteArray name = encode(path);
        // Made and listed at once, so an exit that removes the listed files leaves none behind.
        std::lock_guard guard(unfinished().lock);
        const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) unfinished().paths.insert(name);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

void syncFolder(const QString& folder) {
    const int fd = ::open(encode(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// Closes a written temporary file; when writing or closing failed, removes it and answers no path.
QString closeOrDiscard(int fd, const QString& path, bool ok, std::error_code& error) {
    if (::close(fd) != 0 && ok) {
        ok = false;
        error = lastError();
    }
    if (!ok) {
        ::unlink(encode(path).constData());
        untrack(path);
        return {};
    }
    return path;
}

// Copies `from` into a new hidden file of `folder`, flushed to disk.
QString copyToTemporary(const QString& from, const QString& folder, std::error_code& error) {
    const int in = ::open(encode(from).constData(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        error = lastError();
        return {};
    }
    QString path;
    const int out = openTemporary(folder, path);
    if (out < 0) {
        error = lastError();
        ::close(in);
        return {};
    }
    static constexpr size_t chunk = 1 << 20;
    std::unique_ptr<char[]> buffer(new char[chunk]);
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(in, buffer.get(), chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || (n > 0 && !PrivateFile::writeAll(out, buffer.get(), static_cast<size_t>(n)))) {
            ok = false;
            break;
        }
        if (n == 0) break;
    }
    if (ok && ::fsync(out) != 0) ok = false;
    if (!ok) error = lastError();
    ::close(in);
    return closeOrDiscard(out, path, ok, error);
}

// Renames within one file system onto a free name. Uses the kernel's no-replace rename; where the file
// system lacks it, claims the name by creating it exclusively and then renames over that claim.
QString renameToFreeName(const QString& from, const QString& folder, const FileClaim::NameFor& nameFor,
                         std::error_code& error) {
    const QByteArray source = encode(from);
    bool noReplaceRename = true;
    for (int attempt = 1; attempt <= maxAttempts; ++attempt) {
        const QString to = join(folder, nameFor(attempt));
        const QByteArray target = encode(to);
        if (noReplaceRename) {
            if (::renameat2(AT_FDCWD, source.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE) == 0) {
                untrack(from);
                return to;
            }
            if (errno == EEXIST) continue;
            if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
                error = lastError();
                return {};
            }
            noReplaceRename = false;
        }
        const int claim = ::open(target.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (claim < 0) {
            if (errno == EEXIST) continue;
            error = lastError();
            return {};
        }
        ::close(claim);
        if (::rename(source.constData(), target.constData()) == 0) {
            untrack(from);
            return to;
        }
        error = lastError();
        ::unlink(target.constData());
        return {};
    }
    error = std::make_error_code(std::errc::file_exists);
    return {};
}

}  // namespace

void FileClaim::discard(const QString& temporary) {
    ::unlink(encode(temporary).constData());
    untrack(temporary);
}

void FileClaim::removeUnfinishedBeforeExit() {
    // Not the folder's other hidden files: only those this process made and still holds. The lock is
    // never released, so no save makes another before the process ends; a save whose file system hangs
    // while it opens one keeps its files rather than the exit.
    if (!unfinished().lock.try_lock_for(std::chrono::milliseconds(200))) return;
    for (const QByteArray& path : unfinished().paths) ::unlink(path.constData());
    unfinished().paths.clear();
}

QString FileClaim::writeTemporary(const QString& folder, const QByteArray& bytes, std::error_code& error) {
    error.clear();
    QString path;
    const int fd = openTemporary(folder, path);
    if (fd < 0) {
        error = lastError();
        return {};
    }
    const bool ok = PrivateFile::writeAll(fd, bytes.constData(), static_cast<size_t>(bytes.size())) && ::fsync(fd) == 0;
    if (!ok) error = lastError();
    return closeOrDiscard(fd, path, ok, error);
}

QString FileClaim::moveToFreeName(const QString& from, const QString& folder, const NameFor& nameFor,
                                  std::error_code& error) {
    error.clear();
    QString to = renameToFreeName(from, folder, nameFor, error);
    if (error.value() == EXDEV) {
        error.clear();
        const QString copy = copyToTemporary(from, folder, error);
        if (error) return {};
        to = renameToFreeName(copy, folder, nameFor, error);
        if (error) {
            ::unlink(encode(copy).constData());
            untrack(copy);
            return {};
        }
        ::unlink(encode(from).constData());
    }
    if (error) return {};
    syncFolder(folder);
    return to;
}

void FileClaim::replace(const QString& from, const QString& target, std::error_code& error) {
    error.clear();
    const QString folder = QFileInfo(target).absolutePath();
    const QString copy = copyToTemporary(from, folder, error);
    if (error) return;
    const bool renamed = ::rename(encode(copy).constData(), encode(target).constData()) == 0;
    if (!renamed) {
        error = lastError();
        ::unlink(encode(copy).constData());
    }
    untrack(copy);
    if (!renamed) return;
    syncFolder(folder);
    ::unlink(encode(from).constData());
}

void FileClaim::createFolder(const QString& folder, std::error_code& error) {
    error.clear();
    std::filesystem::create_directories(std::filesystem::path(encode(folder).toStdString()), error);
}

bool FileClaim::isWritable(const QString& path) { return ::access(encode(path).constData(), W_OK) == 0; }

}  // namespace pelvane
