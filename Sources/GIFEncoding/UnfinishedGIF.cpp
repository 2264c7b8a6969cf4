/*
 * Walks a GIF block by block to find where its last whole frame ends and, when no trailer was
 * reached, cuts the file there and writes one. The scan pulls bytes through a windowed reader and
 * hands each image's data to a walker that follows the LZW codes to their end code. The reader's
 * position ties it together: it is noted after each whole frame, and that offset is where the file
 * is cut. The file is changed only after the scan is over, and a read error during it leaves the
 * file untouched.
 */
#include "GIFEncoding/UnfinishedGIF.h"

#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace pelvane::UnfinishedGIF {

namespace {

constexpr uint8_t extensionIntroducer = 0x21;
constexpr uint8_t imageSeparator = 0x2C;
constexpr uint8_t trailer = 0x3B;

// Follows a frame's LZW codes just far enough to see whether they reach the end code, which the writer puts
// last: data that a power loss turned into zeros ends in an empty block without it.
class CodeWalker {
public:
    // Members are initialised in declaration order, so end_ can build on clear_. A minimum code
    // size of 2 gives clear 4, end 5, codes 3 bits wide at first and 6 as the first free table
    // entry.
    explicit CodeWalker(int minCodeSize)
        : clear_(1 << minCodeSize), end_(clear_ + 1), minWidth_(minCodeSize + 1) { reset(); }

    void feed(uint8_t byte) {
        if (ended_ || broken_) return;
        // Codes are packed lowest bit first. At most 11 bits are left over from the byte before,
        // so 19 bits at most are held and the 32-bit store cannot overflow.
        bits_ |= uint32_t(byte) << held_;
        held_ += 8;
        while (held_ >= width_ && !ended_ && !broken_) {
            const int code = int(bits_ & ((1u << width_) - 1));
            bits_ >>= width_;
            held_ -= width_;
            take(code);
        }
    }
    bool ended() const { return ended_; }

private:
    void reset() {
        width_ = minWidth_;
        next_ = end_ + 1;
        first_ = true;
    }
    void take(int code) {
        if (code == clear_) return reset();
        if (code == end_) {
            ended_ = true;
            return;
        }
        // A code equal to next_ names the entry this very code completes, which is valid LZW. The
        // first code after a clear completes none, so it must lie below next_.
        if (code > next_ || (first_ && code >= next_)) {
            broken_ = true;
            return;
        }
        if (!first_ && next_ < 4096) ++next_;
        first_ = false;
        // Only the table's size is tracked, since that alone sets the code width. With a minimum
        // size of 2, next_ stands at 6, 7 and 8 after the first three codes, so the fourth is read
        // with 4 bits.
        if (next_ >= (1 << width_) && width_ < 12) ++width_;
    }

    const int clear_;
    const int end_;
    const int minWidth_;
    int width_ = 0;
    int next_ = 0;
    bool first_ = true;
    uint32_t bits_ = 0;
    int held_ = 0;
    bool ended_ = false;
    bool broken_ = false;
};

// Reads the file front to back through a small window.
class Reader {
public:
    Reader(int fd, off_t size) : fd_(fd), size_(size), buffer_(64 * 1024) {}

    std::optional<uint8_t> byte() {
        if (pos_ >= size_ || failed_) return std::nullopt;
        // Refills the window only when the position has left it, so skipped data beyond the window
        // is never read.
        if (pos_ < start_ || pos_ >= start_ + off_t(length_)) {
            ssize_t got;
            do {
                got = ::pread(fd_, buffer_.data(), buffer_.size(), pos_);
            } while (got < 0 && errno == EINTR);
            if (got <= 0) {
                // Reading nothing counts as the end of the file; only a real error sets failed_,
                // which then stops all further reads.
                failed_ = got < 0;
                return std::nullopt;
            }
            start_ = pos_;
            length_ = size_t(got);
        }
        return buffer_[size_t(pos_++ - start_)];
    }
    bool read(uint8_t* out, size_t count) {
        for (size_t i = 0; i < count; ++i) {
            const auto b = byte();
            if (!b) return false;
            out[i] = *b;
        }
        return true;
    }
    bool skip(off_t count) {
        // A block reaching past the end of the file is refused with the position unmoved.
        if (size_ - pos_ < count) return false;
        pos_ += count;
        return true;
    }
    // A frame's image data up to and including its empty terminator; true when it is all there and its codes
    // reach the end code.
    bool readImageData(CodeWalker& codes) {
        for (;;) {
            const auto length = byte();
            if (!length) return false;
            if (*length == 0) return codes.ended();
            for (int i = 0; i < *length; ++i) {
                const auto b = byte();
                if (!b) return false;
                codes.feed(*b);
            }
        }
    }
    // A graphic control extension's sub-blocks; its delay when it has one, in hundredths.
    bool readControl(int& delay) {
        const auto length = byte();
        if (!length) return false;
        uint8_t fields[4] = {};
        if (*length == 4) {
            if (!read(fields, 4)) return false;
            // Low byte first: 0x2C, 0x01 is 300 hundredths, or three seconds.
            delay = fields[1] | fields[2] << 8;
        } else if (*length != 0 && !skip(*length)) {
            return false;
        }
        // A length of zero was already the terminator, so no further one is looked for.
        return *length == 0 || skipSubBlocks();
    }
    // Data sub-blocks up to and including their empty terminator.
    bool skipSubBlocks() {
        for (;;) {
            const auto length = byte();
            if (!length) return false;
            if (*length == 0) return true;
            if (!skip(*length)) return false;
        }
    }
    off_t pos() const { return pos_; }
    bool failed() const { return failed_; }

private:
    int fd_;
    off_t size_;
    std::vector<uint8_t> buffer_;
    off_t start_ = 0;
    size_t length_ = 0;
    off_t pos_ = 0;
    bool failed_ = false;
};

struct Scan {
    int64_t frames = 0;
    int64_t hundredths = 0;  // the whole frames' delays
    off_t wholeEnd = 0;  // just after the last whole frame
    bool finished = false;
};

std::optional<Scan> scan(Reader& in) {
    uint8_t header[13];
    if (!in.read(header, sizeof header)) return std::nullopt;
    const std::string signature(reinterpret_cast<const char*>(header), 6);
    if (signature != "GIF89a" && signature != "GIF87a") return std::nullopt;
    // The low three bits give the colour table's size: 7 means 3 << 8, or 768 bytes for 256
    // colours.
    if ((header[10] & 0x80) && !in.skip(off_t(3) << ((header[10] & 0x07) + 1))) return std::nullopt;

    Scan result;
    int delay = 0;  // of the frame the last control extension introduces
    for (;;) {
        const auto introducer = in.byte();
        if (!introducer) break;
        if (*introducer == trailer) {
            result.finished = true;
            break;
        }
        if (*introducer == extensionIntroducer) {
            const auto label = in.byte();
            if (!label || !(*label == 0xF9 ? in.readControl(delay) : in.skipSubBlocks())) break;
            continue;
        }
        if (*introducer != imageSeparator) break;
        uint8_t descriptor[9];
        if (!in.read(descriptor, sizeof descriptor)) break;
        if ((descriptor[8] & 0x80) && !in.skip(off_t(3) << ((descriptor[8] & 0x07) + 1))) break;
        const auto codeSize = in.byte();
        // The upper limit keeps the first code width within LZW's 12 bits.
        if (!codeSize || *codeSize < 1 || *codeSize > 11) break;
        CodeWalker codes(*codeSize);
        if (!in.readImageData(codes)) break;
        ++result.frames;
        result.hundredths += delay;
        // A delay belongs to one frame; the next one without a control extension counts as zero.
        delay = 0;
        result.wholeEnd = in.pos();
    }
    // Leaving the loop early is normal for a file cut short, but after a read error whole frames
    // may follow unseen, so no result is given that the file could be cut by.
    if (in.failed()) return std::nullopt;
    return result;
}

}  // namespace

Outcome close(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return {};
    Outcome outcome;
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_nlink != 1) {
        ::close(fd);
        return outcome;
    }
    // Released with the descriptor.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // errno is looked at before the descriptor is closed, as closing may change it.
        outcome.kind = errno == EWOULDBLOCK ? Outcome::Kind::inUse : Outcome::Kind::failed;
        ::close(fd);
        return outcome;
    }
    Reader in(fd, status.st_size);
    const std::optional<Scan> found = scan(in);
    if (!found) {
        outcome.kind = in.failed() ? Outcome::Kind::failed : Outcome::Kind::noWholeFrame;
    } else if (found->finished) {
        outcome = {Outcome::Kind::finished, found->frames, double(found->hundredths) / 100};
    } else if (found->frames == 0) {
        outcome.kind = Outcome::Kind::noWholeFrame;
    } else {
        const uint8_t end = trailer;
        // The order matters: cut, write the trailer at the new end, then flush both to disk. With
        // wholeEnd at 5000 the file ends up 5001 bytes long.
        const bool closed = ::ftruncate(fd, found->wholeEnd) == 0 && ::pwrite(fd, &end, 1, found->wholeEnd) == 1 &&
                            ::fsync(fd) == 0;
        outcome = {closed ? Outcome::Kind::closed : Outcome::Kind::failed, found->frames, double(found->hundredths) / 100};
    }
    ::close(fd);
    return outcome;
}

}  // namespace pelvane::UnfinishedGIF
