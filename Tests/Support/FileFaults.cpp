#include "Support/FileFaults.h"

#include <QDir>
#include <QFile>

#include <sys/mount.h>

namespace pelvane::test {

SmallFileSystem::SmallFileSystem(QString folder) : folder_(std::move(folder)) {
    QDir().mkpath(folder_);
    mounted_ = ::mount("tmpfs", QFile::encodeName(folder_).constData(), "tmpfs", MS_NOSUID | MS_NODEV,
                       "size=256k,mode=0700") == 0;
}

SmallFileSystem::~SmallFileSystem() {
    if (mounted_) ::umount2(QFile::encodeName(folder_).constData(), MNT_DETACH);
}

void SmallFileSystem::fill() {
    const QByteArray path = QFile::encodeName(folder_ + "/filler");
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const QByteArray block(4096, 'x');
    while (::write(fd, block.constData(), block.size()) > 0) {
    }
    // The last partial block too.
    while (::write(fd, "x", 1) > 0) {
    }
    ::close(fd);
}

void SmallFileSystem::drain() { QFile::remove(folder_ + "/filler"); }

WaitingWriter::WaitingWriter(std::string fifo) : fifo_(std::move(fifo)) {
    thread_ = std::thread([this] {
        const int fd = ::open(fifo_.c_str(), O_WRONLY | O_CLOEXEC);
        in_ = true;
        if (fd >= 0) ::close(fd);
    });
}

WaitingWriter::~WaitingWriter() {
    const int reader = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    thread_.join();
    if (reader >= 0) ::close(reader);
}

}  // namespace pelvane::test
