/*
 * Gives tests storage that misbehaves on demand: a file system that runs full, one whose reads
 * slow to a trickle over a chosen range, and a writer that waits on a FIFO until someone reads.
 * Both file systems are real kernel mounts and need the right to mount; without it mounted_ stays
 * false. A thread of this process serves the trickling one over FUSE, so that thread has to start
 * and stop in step with the mount.
 */
#include "Support/FileFaults.h"

#include <QDir>
#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/fuse.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <vector>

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
    // Ends only when a write fails, which this mount brings about at 256k, so call it only while
    // the file system is mounted.
    while (::write(fd, block.constData(), block.size()) > 0) {
    }
    // The last partial block too.
    while (::write(fd, "x", 1) > 0) {
    }
    ::close(fd);
}

void SmallFileSystem::drain() { QFile::remove(folder_ + "/filler"); }

TricklingFileSystem::TricklingFileSystem(std::string folder, std::string bytes, uint64_t stallFrom, uint64_t stallTo)
    : folder_(std::move(folder)), bytes_(std::move(bytes)), stallFrom_(stallFrom), stallTo_(stallTo) {
    QDir().mkpath(QFile::decodeName(folder_.c_str()));
    device_ = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (device_ < 0) return;
    const std::string options = "fd=" + std::to_string(device_) + ",rootmode=40000,user_id=0,group_id=0";
    if (::mount("pelvane-trickle", folder_.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0) return;
    mounted_ = true;
    server_ = std::thread([this] { serve(); });
    // The server thread must already be running: this stat sends a request that only serve() can
    // answer. The device's minor number is the connection's number in the control file system,
    // which the destructor needs.
    struct stat status {};
    if (::stat(folder_.c_str(), &status) == 0) connection_ = minor(status.st_dev);
}

TricklingFileSystem::~TricklingFileSystem() {
    if (mounted_) {
        // Files still open on it (a player's) would keep it, and the server waiting, for ever: the connection
        // is aborted through a control file system of its own, which fails every request still to come.
        const std::string control = folder_ + "-control";
        if (connection_ && ::mkdir(control.c_str(), 0700) == 0) {
            if (::mount("fusectl", control.c_str(), "fusectl", 0, nullptr) == 0) {
                const int abort = ::open((control + "/" + std::to_string(connection_) + "/abort").c_str(), O_WRONLY | O_CLOEXEC);
                if (abort >= 0) {
                    (void)!::write(abort, "1", 1);
                    ::close(abort);
                }
                ::umount2(control.c_str(), MNT_DETACH);
            }
            ::rmdir(control.c_str());
        }
        ::umount2(folder_.c_str(), MNT_DETACH);
    }
    // Aborting or unmounting makes the server's read fail, which ends its loop. The device is
    // closed only after the join, because the thread reads from it until then.
    if (server_.joinable()) server_.join();
    if (device_ >= 0) ::close(device_);
}

void TricklingFileSystem::reply(uint64_t unique, int error, const void* data, size_t size) {
    std::vector<char> out(sizeof(fuse_out_header) + size);
    // FUSE expects the total length and a negated errno, with header and data in a single write;
    // callers pass the errno as a positive number.
    const fuse_out_header header{uint32_t(out.size()), -error, unique};
    std::memcpy(out.data(), &header, sizeof header);
    if (size) std::memcpy(out.data() + sizeof header, data, size);
    (void)!::write(device_, out.data(), out.size());
}

void TricklingFileSystem::serve() {
    constexpr uint64_t fileNode = 2;
    const auto attributes = [this](uint64_t node) {
        fuse_attr attr{};
        attr.ino = node;
        attr.nlink = 1;
        attr.blksize = 4096;
        attr.mode = node == FUSE_ROOT_ID ? S_IFDIR | 0700 : S_IFREG | 0600;
        if (node != FUSE_ROOT_ID) {
            attr.size = bytes_.size();
            // Counted in units of 512 bytes, rounded up: 1000 bytes give 2 blocks.
            attr.blocks = (bytes_.size() + 511) / 512;
        }
        return attr;
    };
    // Each read must have room for a whole request, so this is far larger than the 64 KiB
    // max_write announced below.
    std::vector<char> buffer(1 << 20);
    for (;;) {
        const ssize_t got = ::read(device_, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        // Besides a truncated request, this covers the error that read gives once the connection
        // is gone, the normal end of the thread.
        if (got < ssize_t(sizeof(fuse_in_header))) return;
        fuse_in_header in;
        std::memcpy(&in, buffer.data(), sizeof in);
        const char* body = buffer.data() + sizeof in;
        switch (in.opcode) {
        case FUSE_INIT: {
            fuse_init_out init{};
            init.major = FUSE_KERNEL_VERSION;
            init.minor = FUSE_KERNEL_MINOR_VERSION;
            init.max_write = 1 << 16;
            reply(in.unique, 0, &init, sizeof init);
            break;
        }
        case FUSE_LOOKUP:
            if (in.nodeid == FUSE_ROOT_ID && std::strcmp(body, "movie.mp4") == 0) {
                fuse_entry_out entry{};
                entry.nodeid = fileNode;
                entry.attr = attributes(fileNode);
                reply(in.unique, 0, &entry, sizeof entry);
            } else {
                reply(in.unique, ENOENT);
            }
            break;
        case FUSE_GETATTR: {
            fuse_attr_out attr{};
            attr.attr = attributes(in.nodeid);
            reply(in.unique, 0, &attr, sizeof attr);
            break;
        }
        case FUSE_OPEN: {
            // Every read reaches the server, with the size the reader asked for.
            fuse_open_out open{};
            open.open_flags = FOPEN_DIRECT_IO;
            reply(in.unique, 0, &open, sizeof open);
            break;
        }
        case FUSE_READ: {
            fuse_read_in read;
            std::memcpy(&read, body, sizeof read);
            // An offset past the end is pulled back to it, which leaves a size of 0 and so reads
            // as end of file.
            const uint64_t at = std::min<uint64_t>(read.offset, bytes_.size());
            uint64_t size = std::min<uint64_t>(read.size, bytes_.size() - at);
            // Only where a read starts counts: one that begins before stallFrom_ gets its full
            // size even if it runs into the range. Inside it, a request for 4096 bytes waits and
            // then gets at most 16, and other requests wait too, since one thread serves them all.
            if (at >= stallFrom_ && at < stallTo_ && size > 0) {
                std::this_thread::sleep_for(trickleDelay);
                size = std::min<uint64_t>(size, 16);
            }
            reply(in.unique, 0, bytes_.data() + at, size);
            break;
        }
        // The kernel expects no reply to these.
        case FUSE_FORGET:
        case FUSE_BATCH_FORGET:
        case FUSE_INTERRUPT: break;
        case FUSE_FLUSH:
        case FUSE_RELEASE:
        case FUSE_RELEASEDIR: reply(in.unique, 0); break;
        default: reply(in.unique, ENOSYS); break;
        }
    }
}

WaitingWriter::WaitingWriter(std::string fifo) : fifo_(std::move(fifo)) {
    thread_ = std::thread([this] {
        const int fd = ::open(fifo_.c_str(), O_WRONLY | O_CLOEXEC);
        // Opening a FIFO for writing blocks until it has a reader, so this turns true only once
        // one came or the open failed.
        in_ = true;
        if (fd >= 0) ::close(fd);
    });
}

WaitingWriter::~WaitingWriter() {
    // Opens without blocking and so frees a writer that is still waiting, without which the join
    // would hang. It stays open until the thread has finished.
    const int reader = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    thread_.join();
    if (reader >= 0) ::close(reader);
}

}  // namespace pelvane::test
