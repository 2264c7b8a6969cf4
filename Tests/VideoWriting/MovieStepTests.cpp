#include "MediaProbe.h"
#include "Platform/Shutdown.h"
#include "Support/FileFaults.h"
#include "VideoWriting/FFmpeg.h"
#include "VideoWriting/MediaInfo.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <optional>
#include <sys/prctl.h>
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

// Runs `work` in a child process of its own and begins the quit there a second later: it can't be taken back.
// The child's status: `work`'s; 2 when it ended only `within` or more after the quit, 3 before the quit. A child
// that never ends is killed and gives -1, failing the test instead of hanging it.
int statusOnTheQuit(std::chrono::milliseconds within, const std::function<int()>& work) {
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) {
        // It holds the file system's device too: killed with the test, it keeps no connection nobody serves.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(1);
        std::atomic<Clock::time_point> quitAt{Clock::time_point::max()};
        std::thread quit([&] {
            std::this_thread::sleep_for(1s);
            quitAt = Clock::now();
            Shutdown::begin();
        });
        const int status = work();
        const auto ended = Clock::now();
        quit.join();
        ::_exit(ended < quitAt.load() ? 3 : ended - quitAt.load() < within ? status : 2);
    }
    int status = 0;
    pid_t ended = 0;
    for (const auto giveUp = Clock::now() + 100s; ended == 0 && Clock::now() < giveUp;) {
        ended = ::waitpid(child, &status, WNOHANG);
        if (ended == 0) std::this_thread::sleep_for(50ms);
    }
    if (ended == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        return -1;
    }
    return ended == child && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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

    // The open and the stream facts read at once; the packets reach the stalled part, which takes minutes.
    EXPECT_EQ(statusOnTheQuit(10s, [&] {
        constexpr int longLimitMs = 120000;
        ff::Movie movie;
        if (movie.open(trickling.path().c_str(), true, longLimitMs) != 0 || movie.readStreamInfo() < 0) return 1;
        AVPacket* packet = ff::av_packet_alloc();
        int result = 0;
        while (result >= 0) {
            ff::av_packet_unref(packet);
            result = movie.readPacket(packet);
        }
        ff::av_packet_free(&packet);
        return result == AVERROR_EXIT && movie.stopped() ? 0 : 1;
    }), 0);
}

// What the history reads of a movie whose pictures are on a stalled disk: the stream facts, read from its first
// pictures, end at once on the quit, where their own limit would hold the quit for seconds.
TEST_F(MovieSteps, TheQuitEndsTheReadingOfAMoviesFactsOnAStalledDisk) {
    const std::string written = file("written.mp4");
    // Large pictures: the first alone takes longer to read than a step may.
    ASSERT_TRUE(writeMovie(written, {.width = 640, .height = 360}));
    const std::string bytes = fileBytes(written);
    std::optional<BoxSpan> pictures;
    for (const BoxSpan& box : wholeBoxes(bytes))
        if (box.type == "mdat") pictures = box;
    // Read 16 bytes at a time, they take far longer than a step may. The header behind them reads at once, as does
    // the file's first read, which starts before them.
    ASSERT_TRUE(pictures && (pictures->end - pictures->start) / 16 * TricklingFileSystem::trickleDelay >
                                std::chrono::milliseconds(2 * ff::movieStepLimitMs));
    const std::string mountPoint = file("slow");
    ASSERT_EQ(::mkdir(mountPoint.c_str(), 0700), 0);
    TricklingFileSystem trickling(mountPoint, bytes, pictures->start, pictures->end);
    if (!trickling.mounted()) GTEST_SKIP() << "mounting a FUSE file system needs root and /dev/fuse";
    EXPECT_EQ(statusOnTheQuit(5s, [&] { return readMediaInfo(trickling.path(), true).playable ? 1 : 0; }), 0);
}
