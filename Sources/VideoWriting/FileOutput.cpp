/*
 * Gives a muxer an AVIOContext whose writes and seeks land on a descriptor opened here. open
 * creates the file and ties the context to it through the two callbacks; close flushes, then frees
 * the context, then closes the descriptor. The callbacks reach the descriptor through a pointer to
 * fd_, so the object must stay in place while the output is open.
 */
#include "VideoWriting/FileOutput.h"

#include "VideoWriting/FFmpeg.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pelvane {

namespace {

int writePacket(void* opaque, uint8_t* data, int size) {
    const int fd = *static_cast<int*>(opaque);
    int left = size;
    while (left > 0) {
        // write may take fewer bytes than asked: of 65536 with 40000 taken, the loop goes on with
        // the remaining 25536.
        const ssize_t n = ::write(fd, data, size_t(left));
        if (n < 0) {
            if (errno == EINTR) continue;
            return AVERROR(errno);
        }
        data += n;
        left -= int(n);
    }
    return size;
}

int64_t seekOutput(void* opaque, int64_t offset, int whence) {
    const int fd = *static_cast<int*>(opaque);
    // AVSEEK_SIZE asks for the file's size and must leave the position alone.
    if (whence == AVSEEK_SIZE) {
        struct stat status {};
        return ::fstat(fd, &status) == 0 ? int64_t(status.st_size) : AVERROR(errno);
    }
    const off_t at = ::lseek(fd, off_t(offset), whence & ~AVSEEK_FORCE);
    return at < 0 ? AVERROR(errno) : int64_t(at);
}

}  // namespace

int FileOutput::open(const std::string& path) {
    close();
    // O_EXCL makes an existing path fail here, before the unlink below could remove somebody
    // else's file.
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) return AVERROR(errno);
    constexpr int bufferSize = 1 << 16;
    auto* buffer = static_cast<unsigned char*>(ff::av_malloc(bufferSize));
    if (buffer) io_ = ff::avio_alloc_context(buffer, bufferSize, 1, &fd_, nullptr, writePacket, seekOutput);
    if (!io_) {
        ff::av_free(buffer);
        ::close(fd_);
        fd_ = -1;
        ::unlink(path.c_str());
        return AVERROR(ENOMEM);
    }
    io_->seekable = AVIO_SEEKABLE_NORMAL;
    return 0;
}

int FileOutput::close() {
    int error = 0;
    if (io_) {
        ff::avio_flush(io_);
        error = io_->error;
        // Freeing the context doesn't free its buffer, and FFmpeg may have replaced the one given
        // at open, so the context's current pointer is freed.
        ff::av_freep(&io_->buffer);
        ff::avio_context_free(&io_);
    }
    if (fd_ >= 0 && ::close(fd_) != 0 && error == 0) error = AVERROR(errno);
    fd_ = -1;
    return error;
}

}  // namespace pelvane
