#include "Platform/RegularFileDevice.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace pelvane {

RegularFileDevice::RegularFileDevice(const QString& path, qint64 maxBytes, RegularFile::Links links)
    : maxBytes_(std::max<qint64>(maxBytes, 0)) {
    const int fd = RegularFile::open(QFile::encodeName(path).constData(), links);
    if (fd < 0) {
        setErrorString(qt_error_string(-fd));
        return;
    }
    fd_ = fd;
    // Unbuffered: every read goes to the descriptor at this device's own offset, so none reads ahead past the cap.
    QIODevice::open(QIODevice::ReadOnly | QIODevice::Unbuffered);
}

RegularFileDevice::~RegularFileDevice() { close(); }

void RegularFileDevice::close() {
    if (isOpen()) QIODevice::close();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

qint64 RegularFileDevice::size() const {
    struct stat status {};
    if (fd_ < 0 || ::fstat(fd_, &status) != 0) return 0;
    return std::min<qint64>(status.st_size, maxBytes_);
}

bool RegularFileDevice::seek(qint64 position) {
    if (fd_ < 0 || position < 0 || !QIODevice::seek(position)) return false;
    offset_ = position;
    return true;
}

qint64 RegularFileDevice::readData(char* data, qint64 maxSize) {
    const qint64 wanted = std::min(maxSize, maxBytes_ - offset_);
    if (fd_ < 0 || wanted <= 0) return 0;
    ssize_t got;
    do got = ::pread(fd_, data, size_t(wanted), off_t(offset_));
    while (got < 0 && errno == EINTR);
    if (got < 0) {
        setErrorString(qt_error_string(errno));
        return -1;
    }
    offset_ += got;
    return got;
}

}  // namespace pelvane
