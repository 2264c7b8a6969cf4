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

// Reading the umask through umask() would change it for a moment under every other thread.
mode_t processUmask() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (status.open(QIODevice::ReadOnly))
        while (!status.atEnd()) {
            const QByteArray line = status.readLine(256);
            if (!line.startsWith("Umask:")) continue;
            bool ok = false;
            const uint mask = line.mid(6).trimmed().toUInt(&ok, 8);
            if (ok) return mode_t(mask & 0777);
        }
    return 022;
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
