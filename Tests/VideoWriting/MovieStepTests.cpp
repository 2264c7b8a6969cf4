#include "MediaProbe.h"
#include "Platform/Shutdown.h"
#include "VideoWriting/FFmpeg.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <linux/fuse.h>
#include <optional>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace pelvane;
using namespace pelvane::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// A real file system, served from the test through the kernel's FUSE device, that holds one file,
// "movie.mp4", with the bytes given: reads are answered at once, but those that start within the stalled
// span give 16 bytes each after `trickleDelay`, as from a failing disk. Mounting needs root; `mounted()` says whether
// it worked.
class TricklingFileSystem {
public:
    static constexpr auto trickleDelay = 50ms;

    TricklingFileSystem(const std::string& folder, std::string bytes, uint64_t stallFrom, uint64_t stallTo)
        : folder_(folder), bytes_(std::move(bytes)), stallFrom_(stallFrom), stallTo_(stallTo) {
        device_ = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
        if (device_ < 0) return;
        const std::string options = "fd=" + std::to_string(device_) + ",rootmode=40000,user_id=0,group_id=0";
        if (::mount("pelvane-trickle", folder_.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0) return;
        mounted_ = true;
        server_ = std::thread([this] { serve(); });
    }

    ~TricklingFileSystem() {
        if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
        // A request still being served ends with the device.
        if (device_ >= 0) ::close(device_);
        if (server_.joinable()) server_.join();
    }

    bool mounted() const { return mounted_; }
    std::string path() const { return folder_ + "/movie.mp4"; }

private:
    static constexpr uint64_t fileNode = 2;

    fuse_attr attributes(uint64_t node) const {
        fuse_attr attr{};
        attr.ino = node;
        attr.nlink = 1;
        attr.blksize = 4096;
        if (node == FUSE_ROOT_ID) {
            attr.mode = S_IFDIR | 0700;
        } else {
            attr.mode = S_IFREG | 0600;
            attr.size = bytes_.size();
            attr.blocks = (bytes_.size() + 511) / 512;
        }
        return attr;
    }

    void reply(uint64_t unique, int error, const void* data = nullptr, size_t size = 0) {
        std::vector<char> out(sizeof(fuse_out_header) + size);
        fuse_out_header header{uint32_t(out.size()), -error, unique};
        std::memcpy(out.data(), &header, sizeof header);
        if (size) std::memcpy(out.data() + sizeof header, data, size);
        (void)!::write(device_, out.data(), out.size());
    }

    void serve() {
        std::vector<char> buffer(1 << 20);
        for (;;) {
            const ssize_t got = ::read(device_, buffer.data(), buffer.size());
            if (got < 0 && errno == EINTR) continue;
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
                uint64_t size = read.offset < bytes_.size() ? std::min<uint64_t>(read.size, bytes_.size() - read.offset) : 0;
                if (read.offset >= stallFrom_ && read.offset < stallTo_ && size > 0) {
                    std::this_thread::sleep_for(trickleDelay);
                    size = std::min<uint64_t>(size, 16);
                }
                reply(in.unique, 0, bytes_.data() + std::min<uint64_t>(read.offset, bytes_.size()), size);
                break;
            }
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

    std::string folder_;
    std::string bytes_;
    uint64_t stallFrom_;
    uint64_t stallTo_;
    int device_ = -1;
    bool mounted_ = false;
    std::thread server_;
};

class MovieSteps : public ::testing::Test {
protected:
    void SetUp() override { ff::load(); }

    std::string file(const char* name) const { return (dir.path() + "/" + name).toStdString(); }

    // A movie with pictures and sound, far larger than FFmpeg's read buffer, so that its packets come through
    // many reads of the file.
    std::string writeTestMovie(bool fragmented) {
        const std::string path = file("movie.mp4");
        MovieOptions options;
        options.width = 640;
        options.height = 360;
        options.frames = 120;
        options.keyInterval = 10;
        options.tone = true;
        options.fragmented = fragmented;
        EXPECT_TRUE(writeMovie(path, options));
        return path;
    }

    QTemporaryDir dir;
};

struct Packet {
    int stream;
    int64_t pts;
    int size;
    friend bool operator==(const Packet&, const Packet&) = default;
};

// Every packet of the movie, read step by step with a pause of `pause` after each; the error that ended
// the reading early, if any, in `error`.
std::vector<Packet> readPackets(ff::Movie& movie, std::chrono::milliseconds pause, int& error) {
    std::vector<Packet> packets;
    AVPacket* packet = ff::av_packet_alloc();
    error = 0;
    for (;;) {
        const int result = movie.readPacket(packet);
        if (result == AVERROR_EOF) break;
        if (result < 0) {
            error = result;
            break;
        }
        // A packet flagged damaged is one the reading lost.
        if (packet->flags & AV_PKT_FLAG_CORRUPT) error = AVERROR_INVALIDDATA;
        packets.push_back({packet->stream_index, packet->pts, packet->size});
        ff::av_packet_unref(packet);
        std::this_thread::sleep_for(pause);
    }
    ff::av_packet_free(&packet);
    return packets;
}

}  // namespace

// Each step has the whole limit to itself: a reader that takes its time over each packet, so that the whole
// reading lasts several times the limit, gets every packet to the end, as one that reads at once does.
TEST_F(MovieSteps, AReadingLastingManyTimesTheStepLimitGetsEveryPacketToTheEnd) {
    const std::string path = writeTestMovie(true);
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    ASSERT_GT(status.st_size, 8 * 32768) << "the movie fits FFmpeg's read buffer";

    int error = 0;
    ff::Movie whole;
    ASSERT_EQ(whole.open(path.c_str()), 0);
    ASSERT_GE(whole.readStreamInfo(), 0);
    const std::vector<Packet> all = readPackets(whole, 0ms, error);
    ASSERT_EQ(error, 0);
    ASSERT_GT(all.size(), 120u);

    constexpr int limitMs = 500;
    const auto pause = std::chrono::milliseconds(limitMs * 5 / int(all.size()) + 1);
    ff::Movie slow;
    const auto start = Clock::now();
    ASSERT_EQ(slow.open(path.c_str(), false, limitMs), 0);
    std::this_thread::sleep_for(pause);
    ASSERT_GE(slow.readStreamInfo(), 0);
    const std::vector<Packet> read = readPackets(slow, pause, error);
    EXPECT_EQ(error, 0) << "the reading stopped after " << read.size() << " of " << all.size() << " packets";
    EXPECT_FALSE(slow.stopped());
    EXPECT_EQ(read, all);
    EXPECT_GT(Clock::now() - start, std::chrono::milliseconds(4 * limitMs));
}

// A step on a file whose reads trickle (a failing disk) ends at its limit, stopped, while the steps before it
// read at once; the quit ends such a step at once, long before its limit. The quit is begun in a child
// process of its own: it can't be taken back.
TEST_F(MovieSteps, AStepOnAStalledFileEndsAtItsLimitAndTheQuitEndsItAtOnce) {
    // Whole, so that its header is read from the movie box alone; the second half of its pictures stalls.
    const std::string bytes = fileBytes(writeTestMovie(false));
    std::optional<BoxSpan> pictures;
    for (const BoxSpan& box : wholeBoxes(bytes))
        if (box.type == "mdat") pictures = box;
    ASSERT_TRUE(pictures && pictures->end - pictures->start > 65536);
    const std::string mountPoint = file("slow");
    ASSERT_EQ(::mkdir(mountPoint.c_str(), 0700), 0);
    TricklingFileSystem trickling(mountPoint, bytes, (pictures->start + pictures->end) / 2, pictures->end);
    if (!trickling.mounted()) GTEST_SKIP() << "mounting a FUSE file system needs root and /dev/fuse";

    constexpr int limitMs = 2000;
    {
        ff::Movie movie;
        ASSERT_EQ(movie.open(trickling.path().c_str(), false, limitMs), 0);
        ASSERT_GE(movie.readStreamInfo(), 0);
        AVPacket* packet = ff::av_packet_alloc();
        int result = 0;
        Clock::duration last{};
        int packets = 0, damaged = 0;
        while (result >= 0) {
            ff::av_packet_unref(packet);
            const auto start = Clock::now();
            result = movie.readPacket(packet);
            last = Clock::now() - start;
            packets += result >= 0;
            damaged += result >= 0 && (packet->flags & AV_PKT_FLAG_CORRUPT);
        }
        ff::av_packet_free(&packet);
        EXPECT_GT(packets, 0);
        EXPECT_EQ(damaged, 0) << "a packet cut short by the limit was handed out";
        EXPECT_EQ(result, AVERROR_EXIT) << "the stalled step ended otherwise: " << result;
        EXPECT_TRUE(movie.stopped());
        EXPECT_GE(last, std::chrono::milliseconds(limitMs));
        // The step ends at the first read after its limit, however long the file would have taken.
        EXPECT_LT(last, std::chrono::milliseconds(limitMs) + 10 * TricklingFileSystem::trickleDelay + 3s);
    }

    // The child reports how the stalled step ended: 0 stopped at once by the quit, 1 ended otherwise, 2 ended
    // only after a long time.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        constexpr int longLimitMs = 120000;
        ff::Movie movie;
        if (movie.open(trickling.path().c_str(), true, longLimitMs) != 0 || movie.readStreamInfo() < 0) ::_exit(1);
        std::atomic<Clock::time_point> quitAt{Clock::time_point::max()};
        std::thread quit([&] {
            // By now the reading has reached the stalled part of the file, which takes minutes to read.
            std::this_thread::sleep_for(1s);
            quitAt = Clock::now();
            Shutdown::begin();
        });
        AVPacket* packet = ff::av_packet_alloc();
        int result = 0;
        while (result >= 0) {
            ff::av_packet_unref(packet);
            result = movie.readPacket(packet);
        }
        const auto ended = Clock::now();
        quit.join();
        if (result != AVERROR_EXIT || !movie.stopped()) ::_exit(1);
        ::_exit(ended - quitAt.load() < 10s ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
