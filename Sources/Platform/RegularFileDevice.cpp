#include "Platform/RegularFileDevice.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace pelvane {

namespace {

qint64 sizeOf(int fd) {
    struct stat status {};
    return fd >= 0 && ::fstat(fd, &status) == 0 ? qint64(status.st_size) : -1;
}

}  // namespace

RegularFileDevice::RegularFileDevice(const QString& path, qint64 maxBytes, RegularFile::Links links)
    : maxBytes_(std::max<qint64>(maxBytes, 0)) {
    const int fd = RegularFile::open(QFile::encodeName(path).constData(), links);
    if (fd < 0) {
        setErrorString(qt_error_string(-fd));
        return;
    }
    // A file larger than the cap is refused whole: the part a reader could take would be a wrong picture.
    if (sizeOf(fd) > maxBytes_) {
        ::close(fd);
        setErrorString(tooLarge());
        return;
    }
    fd_ = fd;
    // Unbuffered: every read goes to the descriptor at this device's own offset, so none reads ahead past the cap.
    QIODevice::open(QIODevice::ReadOnly | QIODevice::Unbuffered);
}

RegularFileDevice::~RegularFileDevice() { close(); }

QString RegularFileDevice::tooLarge() const {
    return QStringLiteral("The file is larger than %1 bytes.").arg(maxBytes_);
}

void RegularFileDevice::close() {
    if (isOpen()) QIODevice::close();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

qint64 RegularFileDevice::size() const { return std::max<qint64>(sizeOf(fd_), 0); }

bool RegularFileDevice::seek(qint64 position) {
    if (fd_ < 0 || position < 0 || !QIODevice::seek(position)) return false;
    offset_ = position;
    return true;
}

qint64 RegularFileDevice::readData(char* data, qint64 maxSize) {
    if (fd_ < 0) return -1;
    if (maxSize <= 0) return 0;
    if (offset_ >= maxBytes_) {
        // The file grew past the cap while it was read: an error, never an end that passes for the file's own.
        if (sizeOf(fd_) <= offset_) return 0;
        setErrorString(tooLarge());
        return -1;
    }
    ssize_t got;
    do got = ::pread(fd_, data, size_t(std::min(maxSize, maxBytes_ - offset_)), off_t(offset_));
    while (got < 0 && errno == EINTR);
    if (got < 0) {
        setErrorString(qt_error_string(errno));
        return -1;
    }
    offset_ += got;
    return got;
}

}  // namespace pelvane
