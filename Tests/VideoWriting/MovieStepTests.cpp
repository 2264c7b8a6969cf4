#include "MediaProbe.h"
#include "Platform/Shutdown.h"
#include "Support/FileFaults.h"
#include "VideoWriting/FFmpeg.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <atomic>
#include <chrono>
#include <optional>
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
