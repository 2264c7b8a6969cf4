#include "Capture/Shared/RecordingFiles.h"

#include "Platform/AppPaths.h"

#include <QFile>
#include <QUuid>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace pelvane::RecordingFiles {

namespace {

// Reading the umask through umask() would change it for a moment under every other thread, so it is read
// from the kernel's report. A /proc file tells no size: it is read until its end, within a bound.
mode_t processUmask() {
    const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    // Without the report, a file is left owner-only rather than shown to others on a guess.
    if (fd < 0) return 077;
    QByteArray status(16384, Qt::Uninitialized);
    qsizetype used = 0;
    while (used < status.size()) {
        const ssize_t n = ::read(fd, status.data() + used, size_t(status.size() - used));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        used += n;
    }
    ::close(fd);
    status.truncate(used);
    for (const QByteArray& line : status.split('\n')) {
        if (!line.startsWith("Umask:")) continue;
        bool ok = false;
        const uint mask = line.mid(6).trimmed().toUInt(&ok, 8);
        if (ok) return mode_t(mask & 0777);
    }
    return 077;
}

}  // namespace

QString newFile(const QString& folder, const QString& extension, const QString& stem) {
    if (!AppPaths::ensurePrivateFolder(folder)) {
        std::error_code error;
        std::filesystem::create_directories(QFile::encodeName(folder).toStdString(), error);
        if (!error) error = std::make_error_code(std::errc::not_a_directory);
        throw std::system_error(error, "Couldn't create the folder " + folder.toStdString());
    }
    return folder + "/" + stem + "-" + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper() + "." +
           extension;
}

QString newPrivateFile(const QString& folder, const QString& extension, const QString& stem) {
    const QString path = newFile(folder, extension, stem);
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "Couldn't create the file " + path.toStdString());
    ::close(fd);
    return path;
}

bool release(const QString& file) {
    // Never through a link.
    const int fd = ::open(QFile::encodeName(file).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    const bool changed = ::fchmod(fd, 0666 & ~processUmask()) == 0;
    ::close(fd);
    return changed;
}

Hold::Hold(const QString& file) {
    fd_ = ::open(QFile::encodeName(file).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd_ >= 0 && ::flock(fd_, LOCK_SH | LOCK_NB) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

Hold::~Hold() {
    if (fd_ >= 0) ::close(fd_);
}

bool isHeld(const QString& file) {
    const int fd = ::open(QFile::encodeName(file).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

}  // namespace pelvane::RecordingFiles
