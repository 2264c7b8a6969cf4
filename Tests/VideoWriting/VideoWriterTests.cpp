#include "MediaProbe.h"
#include "Platform/HostClock.h"
#include "VideoWriting/VideoEncoder.h"
#include "VideoWriting/VideoReader.h"
#include "VideoWriting/VideoWriter.h"
#include "Support/TestEnvironment.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <QFile>
#include <QTemporaryDir>
#include <chrono>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace pelvane;
using namespace pelvane::test;
using Codec = VideoWriter::Codec;

namespace {

constexpr double startTime = 5000.25;  // an arbitrary host-clock time for the first frame

struct Feed {
    int width = 192;
    int height = 108;
    int fps = 30;
    int frames = 60;
    bool systemTone = false;
    bool microphoneTone = false;
    // A short pause between frames, like a capture stream; a busy machine still drops some.
    std::chrono::microseconds pause{4000};
};

VideoWriter::Options options(const Feed& feed, Codec codec) {
    return VideoWriter::Options{feed.width, feed.height, feed.fps, codec, feed.systemTone, feed.microphoneTone};
}

// Offers the frames, each followed by the audio of its frame interval, as a capture stream would.
void run(VideoWriter& writer, const Feed& feed) {
    const int samplesPerFrame = 48000 / feed.fps;
    for (int i = 0; i < feed.frames; ++i) {
        const double time = startTime + double(i) / feed.fps;
        writer.appendVideo(makeFrame(feed.width, feed.height, i, time));
        const int64_t first = int64_t(i) * samplesPerFrame;
        if (feed.systemTone)
            writer.appendAudio(makeTone(440, 2, 48000, first, samplesPerFrame), 2, 48000, time, false);
        if (feed.microphoneTone)
            writer.appendAudio(makeTone(1000, 1, 48000, first, samplesPerFrame), 1, 48000, time, true);
        std::this_thread::sleep_for(feed.pause);
    }
}

double endOf(const Feed& feed) { return startTime + double(feed.frames) / feed.fps; }

bool exists(const std::string& path) { return QFile::exists(QString::fromStdString(path)); }

class VideoWriterTest : public ::testing::Test {
protected:
    std::string file(const char* name) const { return (dir.path() + "/" + name).toStdString(); }
    QTemporaryDir dir;
};

}  // namespace

TEST(VideoWriterSettings, BitRateAndKeyFrameIntervalFollowThePixelRate) {
    struct Case {
        int64_t width, height, fps;
        Codec codec;
        int64_t bitRate;
    };
    const Case cases[] = {
        {1920, 1080, 60, Codec::hevc, 7'464'960},  {1920, 1080, 60, Codec::h264, 12'441'600},
        {2880, 1800, 60, Codec::hevc, 18'662'400}, {2880, 1800, 60, Codec::h264, 31'104'000},
        {3840, 2160, 60, Codec::hevc, 29'859'840}, {3840, 2160, 60, Codec::h264, 40'000'000},
        {1280, 720, 24, Codec::hevc, 4'000'000},   {1280, 720, 24, Codec::h264, 4'000'000},
    };
    for (const Case& c : cases) {
        const VideoWriter::Options options{c.width, c.height, c.fps, c.codec, false, false};
        EXPECT_EQ(VideoWriter::averageBitRate(options), c.bitRate) << c.width << "x" << c.height;
    }
    EXPECT_EQ(VideoWriter::maxKeyFrameInterval({1280, 720, 24, Codec::hevc, false, false}), 48);
    EXPECT_EQ(VideoWriter::maxKeyFrameInterval({1920, 1080, 60, Codec::h264, false, false}), 120);

    EXPECT_STREQ(VideoWriter::rawValue(Codec::hevc), "hevc");
    EXPECT_STREQ(VideoWriter::rawValue(Codec::h264), "h264");
    EXPECT_EQ(VideoWriter::codecFromRawValue("h264"), Codec::h264);
    EXPECT_EQ(VideoWriter::codecFromRawValue("H264"), std::nullopt);
}

class VideoWriterCodecTest : public VideoWriterTest, public ::testing::WithParamInterface<Codec> {};

TEST_P(VideoWriterCodecTest, WritesAFragmentedFileWithVideoAndBothAudioTracks) {
    const std::string path = file("both.mp4");
    Feed feed;
    feed.systemTone = true;
    feed.microphoneTone = true;
    VideoWriter writer(path, options(feed, GetParam()));
    run(writer, feed);
    const VideoWriter::Stats stats = writer.finish(endOf(feed));

    EXPECT_EQ(stats.videoFrames + stats.droppedFrames, feed.frames);
    EXPECT_GE(stats.videoFrames, 1);  // the first frame always finds the queue empty
    const Probe probe = probeMedia(path);
    ASSERT_TRUE(probe.opened);
    const ProbedStream* video = probe.video();
    ASSERT_NE(video, nullptr);
    EXPECT_EQ(video->decodedFrames, stats.videoFrames);
    // The last frame lasts until the end time, so the track ends exactly there.
    EXPECT_NEAR(video->duration, 2.0, 0.5 / 600);
    EXPECT_EQ(video->width, feed.width);
    EXPECT_EQ(video->height, feed.height);
    if (GetParam() == Codec::hevc) {
        EXPECT_EQ(video->codec, "hevc");
        EXPECT_EQ(video->tag, "hvc1");
    } else {
        EXPECT_EQ(video->codec, "h264");
        EXPECT_EQ(video->tag, "avc1");
        EXPECT_EQ(video->profile, 100);  // High
    }

    const auto audio = probe.audio();
    ASSERT_EQ(audio.size(), 2u);
    const double frequencies[] = {440, 1000};
    const int channels[] = {2, 1};
    for (size_t i = 0; i < audio.size(); ++i) {
        EXPECT_EQ(audio[i]->codec, "aac");
        EXPECT_EQ(audio[i]->sampleRate, 48000);
        EXPECT_EQ(audio[i]->channels, channels[i]);
        EXPECT_NEAR(audio[i]->duration, 2.0, 0.05);
        EXPECT_NEAR(audio[i]->zeroCrossingsPerSecond / 2, frequencies[i], frequencies[i] * 0.03);
        EXPECT_NEAR(audio[i]->rms, 0.5 / std::sqrt(2.0), 0.05);
    }

    const auto boxes = topLevelBoxes(path);
    ASSERT_GE(boxes.size(), 3u);
    EXPECT_EQ(boxes[0], "ftyp");
    EXPECT_EQ(boxes[1], "moov");
    EXPECT_EQ(boxes.back(), "mfra");
    const auto fragments = std::count(boxes.begin(), boxes.end(), "moof");
    EXPECT_GE(fragments, 2);  // one-second fragments of a two-second recording (its audio is never dropped)
    EXPECT_LE(fragments, 3);
}

INSTANTIATE_TEST_SUITE_P(Codecs, VideoWriterCodecTest, ::testing::Values(Codec::hevc, Codec::h264),
                         [](const auto& info) { return std::string(VideoWriter::rawValue(info.param)); });

TEST_F(VideoWriterTest, AFullQueueDropsFramesAndCountsEachOfferOnce) {
    const std::string path = file("drops.mp4");
    Feed feed;
    feed.width = 1280;
    feed.height = 720;
    feed.fps = 60;
    feed.frames = 60;
    VideoWriter writer(path, options(feed, Codec::h264));
    // One picture made beforehand and offered again and again: offers far faster than a 720p encoder
    // takes them, however slow the machine.
    VideoFrame frame = makeFrame(feed.width, feed.height, 0, startTime);
    for (int i = 0; i < feed.frames; ++i) {
        frame.time = startTime + double(i) / feed.fps;
        writer.appendVideo(frame);
    }
    const VideoWriter::Stats stats = writer.finish(endOf(feed));
    EXPECT_GT(stats.droppedFrames, 0);
    EXPECT_GE(stats.videoFrames, 1);
    EXPECT_EQ(stats.videoFrames + stats.droppedFrames, feed.frames);
    const Probe probe = probeMedia(path);
    ASSERT_NE(probe.video(), nullptr);
    EXPECT_EQ(probe.video()->decodedFrames, stats.videoFrames);
    EXPECT_NEAR(probe.video()->duration, 1.0, 0.5 / 600);
}

// Frames offered off the frame grid are never closer than a frame interval in the file: a frame that rounds
// onto the slot of the one before takes the next slot if it came later, and is dropped otherwise.
TEST_F(VideoWriterTest, FramesKeepAtLeastTheFrameIntervalApart) {
    struct Case {
        int fps;
        std::vector<double> offsets;  // in frame intervals from the first frame
        int64_t kept;
    } cases[] = {
        {60, {0, 1, 1.1, 2, 3.45, 3.55, 4, 5}, 6},  // 1.1 takes slot 2, 3.55 slot 4; 2 and 4 are dropped
        {15, {0, 0.3, 0.7, 2, 2.2, 4}, 5},          // 0.3 takes slot 1, 2.2 slot 3; 0.7 is dropped
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fps);
        const std::string path = file("grid.mp4");
        Feed feed;
        feed.fps = c.fps;
        VideoWriter writer(path, options(feed, Codec::h264));
        writer.waitUntilReady();
        for (size_t i = 0; i < c.offsets.size(); ++i) {
            writer.appendVideo(makeFrame(feed.width, feed.height, int(i), startTime + c.offsets[i] / c.fps));
            while (writer.queuedFrames() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const VideoWriter::Stats stats = writer.finish(startTime + (c.offsets.back() + 1) / c.fps);
        EXPECT_EQ(stats.videoFrames, c.kept);
        const Probe probe = probeMedia(path);
        ASSERT_NE(probe.video(), nullptr);
        const std::vector<double>& times = probe.video()->packetTimes;
        ASSERT_EQ(int64_t(times.size()), c.kept);
        for (size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], 1.0 / c.fps - 1e-9) << i;
    }
}

TEST_F(VideoWriterTest, FinishAndCancelFollowTheLifecycle) {
    const Feed feed;
    {
        const std::string path = file("empty.mp4");
        VideoWriter writer(path, options(feed, Codec::h264));
        writer.appendAudio(makeTone(440, 2, 48000, 0, 480), 2, 48000, startTime, false);
        try {
            writer.finish(startTime + 1);
            FAIL() << "finish without frames must throw";
        } catch (const VideoWriter::WriterError& error) {
            EXPECT_EQ(error.code(), VideoWriter::WriterError::Code::noFrames);
            EXPECT_STREQ(error.what(), "Nothing was recorded.");
        }
        EXPECT_FALSE(exists(path));
        EXPECT_EQ(writer.finish(startTime + 2), VideoWriter::Stats{});
        writer.appendVideo(makeFrame(feed.width, feed.height, 0, startTime));
        EXPECT_EQ(writer.finish(startTime + 2), VideoWriter::Stats{});
        EXPECT_FALSE(exists(path));
    }
    {
        const std::string path = file("cancelled.mp4");
        VideoWriter writer(path, options(feed, Codec::h264));
        EXPECT_TRUE(exists(path));
        for (int i = 0; i < 3; ++i) writer.appendVideo(makeFrame(feed.width, feed.height, i, startTime + i / 30.0));
        writer.cancel();
        EXPECT_FALSE(exists(path));
        writer.appendVideo(makeFrame(feed.width, feed.height, 3, startTime + 0.1));
        writer.cancel();
        const VideoWriter::Stats stats = writer.finish(startTime + 1);
        EXPECT_EQ(stats.videoFrames + stats.droppedFrames, 3);
        EXPECT_FALSE(exists(path));
    }
    {
        const std::string path = file("finished.mp4");
        VideoWriter writer(path, options(feed, Codec::hevc));
        writer.appendVideo(makeFrame(feed.width, feed.height, 0, startTime));
        const VideoWriter::Stats stats = writer.finish(startTime + 0.5);
        EXPECT_EQ(stats, (VideoWriter::Stats{1, 0}));
        writer.appendVideo(makeFrame(feed.width, feed.height, 1, startTime + 0.6));
        writer.cancel();
        EXPECT_EQ(writer.finish(startTime + 1), stats);
        ASSERT_TRUE(exists(path));
        const Probe probe = probeMedia(path);
        ASSERT_NE(probe.video(), nullptr);
        EXPECT_EQ(probe.video()->decodedFrames, 1);
        EXPECT_NEAR(probe.video()->duration, 0.5, 0.5 / 600);
    }
}

TEST_F(VideoWriterTest, AWriterDroppedWithoutFinishKeepsItsFile) {
    Feed feed;
    feed.frames = 59;
    const std::string path = file("dropped.mp4");
    {
        VideoWriter writer(path, options(feed, Codec::hevc));
        run(writer, feed);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        writer.appendVideo(makeFrame(feed.width, feed.height, 59, startTime + 59.0 / 30));
    }
    // Closed at the last accepted frame, which lasts one frame interval: with none dropped, at 2 s.
    const Probe probe = probeMedia(path);
    ASSERT_NE(probe.video(), nullptr);
    EXPECT_EQ(topLevelBoxes(path).back(), "mfra");
    const double intervals = probe.video()->duration * 30;
    EXPECT_NEAR(intervals, std::round(intervals), 30 * 0.5 / 600);
    EXPECT_LE(std::round(intervals), 60);
    EXPECT_GE(std::round(intervals), probe.video()->decodedFrames);
    if (probe.video()->decodedFrames == 60) {
        EXPECT_NEAR(probe.video()->duration, 2.0, 0.5 / 600);
    }
}

TEST_F(VideoWriterTest, AudioBeforeTheFirstFrameIsNotWritten) {
    const std::string path = file("late-start.mp4");
    Feed feed;
    feed.systemTone = true;
    feed.frames = 30;
    VideoWriter writer(path, options(feed, Codec::h264));
    // A loud tone before the first frame, then silence.
    for (int i = 0; i < 10; ++i)
        writer.appendAudio(makeTone(440, 2, 48000, i * 4800, 4800), 2, 48000, startTime - 1 + i * 0.1, false);
    for (int i = 0; i < feed.frames; ++i) {
        const double time = startTime + double(i) / feed.fps;
        writer.appendVideo(makeFrame(feed.width, feed.height, i, time));
        writer.appendAudio(std::vector<float>(1600 * 2, 0.0f), 2, 48000, time, false);
        std::this_thread::sleep_for(feed.pause);
    }
    writer.finish(endOf(feed));
    const Probe probe = probeMedia(path);
    ASSERT_EQ(probe.audio().size(), 1u);
    EXPECT_NEAR(probe.audio()[0]->duration, 1.0, 0.05);
    EXPECT_LT(probe.audio()[0]->rms, 0.001);
}

TEST_F(VideoWriterTest, GapsInTheAudioBecomeSilenceAndOddSizesAreCut) {
    const std::string path = file("odd.mp4");
    Feed feed;
    feed.width = 101;
    feed.height = 75;
    feed.frames = 60;
    feed.systemTone = true;
    VideoWriter writer(path, options(feed, Codec::hevc));
    for (int i = 0; i < feed.frames; ++i) {
        const double time = startTime + double(i) / feed.fps;
        writer.appendVideo(makeFrame(feed.width, feed.height, i, time));
        // Audio only in the first second, at 44.1 kHz mono: resampled, then a gap until the end.
        if (i < 30) writer.appendAudio(makeTone(440, 1, 44100, i * 1470, 1470), 1, 44100, time, false);
        std::this_thread::sleep_for(feed.pause);
    }
    writer.appendAudio(makeTone(440, 1, 48000, 0, 480), 1, 48000, endOf(feed) - 0.01, false);
    writer.finish(endOf(feed));
    const Probe probe = probeMedia(path);
    ASSERT_NE(probe.video(), nullptr);
    EXPECT_EQ(probe.video()->width, 100);
    EXPECT_EQ(probe.video()->height, 74);
    ASSERT_EQ(probe.audio().size(), 1u);
    EXPECT_EQ(probe.audio()[0]->channels, 2);
    EXPECT_NEAR(probe.audio()[0]->duration, 2.0, 0.05);
    // Half the track is tone, half silence; mono spreads to both channels at -3 dB.
    EXPECT_NEAR(probe.audio()[0]->rms, 0.5 / std::sqrt(2.0) * std::sqrt(0.5) * std::sqrt(0.5), 0.02);
}

TEST_P(VideoWriterCodecTest, TheFirstFrameOpensTheFileInItsColours) {
    // The encoder warms up on blank pictures first; none of them reaches the file, and a decoder starts at
    // the first frame.
    const std::string path = file("first.mp4");
    const int width = 64, height = 48, frames = 10;
    VideoWriter writer(path, VideoWriter::Options{width, height, 30, GetParam(), false, false});
    const auto solid = [&](uint8_t r, uint8_t g, uint8_t b, double time) {
        auto pixels = std::shared_ptr<uint8_t[]>(new uint8_t[size_t(width) * height * 4]);
        for (int i = 0; i < width * height; ++i) {
            pixels[size_t(i) * 4] = b;
            pixels[size_t(i) * 4 + 1] = g;
            pixels[size_t(i) * 4 + 2] = r;
            pixels[size_t(i) * 4 + 3] = 255;
        }
        return VideoFrame{std::shared_ptr<const uint8_t>(pixels, pixels.get()), width, height, width * 4, time};
    };
    for (int i = 0; i < frames; ++i) {
        writer.appendVideo(i == 0 ? solid(220, 30, 40, startTime) : solid(20, 200, 90, startTime + i / 30.0));
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    const VideoWriter::Stats stats = writer.finish(startTime + frames / 30.0);
    const Probe probe = probeMedia(path);
    ASSERT_NE(probe.video(), nullptr);
    EXPECT_EQ(probe.video()->decodedFrames, stats.videoFrames);
    const auto first = VideoReader::firstPicture(path);
    ASSERT_TRUE(first);
    // Red, neither a blank nor a later, green picture.
    const uint8_t* centre = first->bgra.data() + (size_t(height / 2) * width + width / 2) * 4;
    EXPECT_GT(centre[2], 180);
    EXPECT_LT(centre[1], 80);
    EXPECT_LT(centre[0], 80);
}

TEST(VideoEncoderWarmUp, EveryStageHasRunBeforeTheFirstFrame) {
    // With the look-ahead a small machine records with, pictures come out only after it has filled: a warm-up
    // that stops before then leaves the look-ahead's first pass and the frame threads' first pictures to the
    // recording's first half second. Warm-up packets are thrown away, and `enough` still cuts it short.
    for (const Codec codec : {Codec::hevc, Codec::h264}) {
        SCOPED_TRACE(VideoWriter::rawValue(codec));
        const VideoWriter::Options options{320, 240, 60, codec, false, false};
        VideoEncoder encoder(options, 2, VideoWriter::Tuning::live);
        EXPECT_GE(encoder.warmUp(64, [] { return false; }), VideoEncoder::warmPackets);
        int written = 0;
        encoder.flush([&written](AVPacket*) { ++written; });
        EXPECT_EQ(written, 0);
        VideoEncoder stopped(options, 2, VideoWriter::Tuning::live);
        EXPECT_EQ(stopped.warmUp(64, [] { return true; }), 0);
    }
}

TEST(VideoWriterPriority, EncodingThreadsRunBelowTheCaller) {
    // Read from the system, not from what was asked: every thread the writer and its encoder started.
    const auto threads = threadNiceValues;
    const auto before = threads();
    const int own = before.at(int(::gettid()));
    QTemporaryDir dir;
    for (const Codec codec : {Codec::hevc, Codec::h264}) {
        VideoWriter writer((dir.path() + "/priority.mp4").toStdString(),
                           VideoWriter::Options{320, 240, 30, codec, false, false}, 2);
        int started = 0;
        for (const auto& [thread, nice] : threads()) {
            if (before.count(thread)) continue;
            ++started;
            // x265 lowers its pool's workers further by itself.
            EXPECT_GE(nice, std::min(own + VideoWriter::encoderNiceness, 19)) << "thread " << thread;
        }
        EXPECT_GE(started, 2) << VideoWriter::rawValue(codec);  // the writer's own and the encoder's
        EXPECT_EQ(threads().at(int(::gettid())), own);
        writer.cancel();
    }
}

// The file is new and only its owner's: one in its place, or a link there, is replaced, never written through.
TEST_F(VideoWriterTest, AnExistingFileIsReplaced) {
    const std::string elsewhere = file("elsewhere.mp4");
    std::ofstream(elsewhere) << "elsewhere";
    ASSERT_EQ(::chmod(elsewhere.c_str(), 0644), 0);
    const std::string taken = file("taken.mp4"), link = file("link.mp4");
    std::ofstream(taken) << std::string(100000, 'x');
    ASSERT_EQ(::chmod(taken.c_str(), 0644), 0);
    ASSERT_EQ(::symlink(elsewhere.c_str(), link.c_str()), 0);
    for (const std::string& path : {taken, link, file("new.mp4")}) {
        SCOPED_TRACE(path);
        const Feed feed;
        VideoWriter writer(path, options(feed, Codec::h264));
        struct stat status {};
        ASSERT_EQ(::lstat(path.c_str(), &status), 0);
        EXPECT_TRUE(S_ISREG(status.st_mode));
        EXPECT_EQ(status.st_mode & 07777, 0600u);
        writer.appendVideo(makeFrame(feed.width, feed.height, 0, startTime));
        writer.finish(startTime + 1);
        const auto boxes = topLevelBoxes(path);
        ASSERT_FALSE(boxes.empty());
        EXPECT_EQ(boxes[0], "ftyp");
        EXPECT_EQ(probeMedia(path).video()->decodedFrames, 1);
        ASSERT_EQ(::lstat(path.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0600u);
    }
    EXPECT_EQ(fileBytes(elsewhere), "elsewhere");
}

TEST_F(VideoWriterTest, ErrorsCarryTheirTexts) {
    const Feed feed;
    try {
        VideoWriter writer(file("missing/folder.mp4"), options(feed, Codec::h264));
        FAIL() << "a file in a missing folder cannot be written";
    } catch (const VideoWriter::MediaError& error) {
        EXPECT_STREQ(error.what(), "No such file or directory");
    }
    for (auto bad : {VideoWriter::Options{0, 100, 30, Codec::h264, false, false},
                     VideoWriter::Options{100, 100, 0, Codec::hevc, false, false}}) {
        try {
            VideoWriter writer(file("bad.mp4"), bad);
            FAIL() << "options without frames cannot be encoded";
        } catch (const VideoWriter::WriterError& error) {
            EXPECT_EQ(error.code(), VideoWriter::WriterError::Code::cannotAddInput);
            EXPECT_STREQ(error.what(), "The video writer couldn't add its video track.");
        }
        EXPECT_FALSE(exists(file("bad.mp4")));
    }
    EXPECT_STREQ(VideoWriter::WriterError::cannotStart().what(), "The video writer couldn't start.");
    EXPECT_STREQ(VideoWriter::WriterError::cannotFinish().what(), "The video couldn't be finished.");
}

// A live recording cut off at any moment keeps what was shown until some time before the cut, whatever the
// screen does: ten frames a second, one a second, or only the first. Its pictures reach the file while it runs,
// the still one too, so the process is killed once they reach two seconds before the time it has run, at the
// earliest a set time after its first frame, however long a busy machine takes; the cut damages nothing before.
// How far the file trails the screen is the video writing benchmark's to tell.
TEST_F(VideoWriterTest, AKilledRecordingKeepsAllButItsLastTwoSeconds) {
    enum class Screen { moving, changingOnceASecond, still };
    const struct {
        const char* name;
        Codec codec;
        Screen screen;
    } cases[] = {
        {"HEVC, moving", Codec::hevc, Screen::moving},
        {"HEVC, changing once a second", Codec::hevc, Screen::changingOnceASecond},
        {"HEVC, still", Codec::hevc, Screen::still},
        {"H.264, moving", Codec::h264, Screen::moving},
        {"H.264, changing once a second", Codec::h264, Screen::changingOnceASecond},
        {"H.264, still", Codec::h264, Screen::still},
    };
    constexpr double cutAfter = 3.5;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = file("killed.mp4");
        // The file the case before left would pass for this one's.
        ::unlink(path.c_str());
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            Feed feed;
            // Sound, whose fragments the muxer writes while a still picture waits, beside two of them.
            feed.systemTone = c.screen != Screen::changingOnceASecond;
            VideoWriter writer(path, options(feed, c.codec));
            writer.followLiveTime();
            writer.waitUntilReady();
            const double start = hostTime();
            const int samplesPerFrame = 48000 / feed.fps;
            // Until it is killed, or given up on.
            for (int i = 0;; ++i) {
                const double time = start + double(i) / feed.fps;
                std::this_thread::sleep_for(std::chrono::duration<double>(time - hostTime()));
                if (time - start >= 120) _exit(1);
                if ((c.screen == Screen::moving && i % 3 == 0) || (i % feed.fps == 0 && c.screen == Screen::changingOnceASecond) ||
                    i == 0)
                    writer.appendVideo(makeFrame(feed.width, feed.height, i, time));
                if (feed.systemTone)
                    writer.appendAudio(makeTone(440, 2, 48000, int64_t(i) * samplesPerFrame, samplesPerFrame), 2,
                                       48000, time, false);
            }
        }
        const auto forked = std::chrono::steady_clock::now();
        const bool caughtUp = waitForWholeSeconds(path, cutAfter - 2, true);
        std::this_thread::sleep_until(forked + std::chrono::duration<double>(cutAfter));
        ::kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status));
        ASSERT_TRUE(caughtUp) << "the pictures never reached the file";
        const auto boxes = topLevelBoxes(path);
        EXPECT_EQ(std::count(boxes.begin(), boxes.end(), "mfra"), 0);
        const Probe probe = probeMedia(path);
        ASSERT_TRUE(probe.opened);
        ASSERT_NE(probe.video(), nullptr);
        // Every picture in it decodes, the one written last, ahead of the muxer, too; nothing follows it.
        EXPECT_GE(probe.video()->decodedFrames, 1);
        EXPECT_EQ(size_t(probe.video()->decodedFrames), probe.video()->packetTimes.size());
        EXPECT_EQ(boxes.back(), "mdat");
        EXPECT_GE(probe.video()->duration, cutAfter - 2);
        EXPECT_EQ(probe.audio().size(), c.screen != Screen::changingOnceASecond ? 1u : 0u);
    }
}

TEST_F(VideoWriterTest, ACopyCutInsideAFragmentDecodesTheFragmentsBeforeIt) {
    const std::string path = file("whole.mp4");
    Feed feed;
    feed.frames = 120;  // 4 seconds
    feed.systemTone = true;
    VideoWriter writer(path, options(feed, Codec::h264));
    run(writer, feed);
    writer.finish(endOf(feed));

    std::ifstream whole(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(whole)), std::istreambuf_iterator<char>());
    // Cut halfway through the media data of the third fragment.
    size_t offset = 0, cutAt = 0;
    int fragments = 0;
    while (offset + 8 <= bytes.size() && !cutAt) {
        const auto byte = [&](size_t i) { return uint64_t(uint8_t(bytes[offset + i])); };
        const uint64_t size = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
        const std::string type = bytes.substr(offset + 4, 4);
        if (size < 8) break;
        if (type == "moof") ++fragments;
        if (type == "mdat" && fragments == 3) cutAt = offset + size / 2;
        offset += size;
    }
    ASSERT_GT(cutAt, 0u) << "no third fragment";
    const std::string cut = file("cut.mp4");
    std::ofstream(cut, std::ios::binary).write(bytes.data(), std::streamsize(cutAt));
    const Probe probe = probeMedia(cut);
    ASSERT_TRUE(probe.opened);
    ASSERT_NE(probe.video(), nullptr);
    EXPECT_GE(probe.video()->decodedFrames, 1);
    ASSERT_EQ(probe.audio().size(), 1u);
    EXPECT_GE(probe.audio()[0]->duration, 1.95);
}


// System audio as a sound server delivers it: 20 ms buffers whose stamps jitter by tens of milliseconds,
// now and then one stamped far too late, from a sound card whose clock runs a little fast. A beep train
// stays in step with the frames' clock and whole: no beep moves or grows, and none has a hole. A first stamp
// that is off, or samples the server lost, are caught up with between beeps.
TEST_F(VideoWriterTest, SystemAudioStaysContinuousAndInStepWithTheFrames) {
    struct Case {
        const char* name;
        double firstStampError;  // seconds
        double lostFrom, lostUntil;  // host seconds after the start whose samples never arrive
    };
    const Case cases[] = {
        {"jitter", 0, 0, 0},
        {"late first stamp", 0.06, 0, 0},
        {"early first stamp", -0.05, 0, 0},
        {"lost samples", 0, 1.87, 1.97},
    };
    constexpr double clockRate = 1.0003;  // sound-card samples per host-clock sample
    constexpr double seconds = 8;
    const auto beepAt = [](int k) { return 0.5 + 0.6 * k; };
    constexpr double beepLength = 0.15;
    constexpr int beeps = 12;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = file("beeps.mp4");
        VideoWriter writer(path, options({.systemTone = true}, Codec::h264));
        writer.appendVideo(makeFrame(192, 108, 0, startTime));
        uint32_t random = 2463534242u;
        constexpr int chunk = 960;
        for (int64_t first = 0, index = 0; double(first) / (48000 * clockRate) < seconds; first += chunk, ++index) {
            const double host = double(first) / (48000 * clockRate);
            if (host >= c.lostFrom && host < c.lostUntil) continue;
            std::vector<float> samples(chunk * 2, 0.0f);
            for (int i = 0; i < chunk; ++i) {
                const double t = double(first + i) / (48000 * clockRate);
                for (int k = 0; k < beeps; ++k)
                    if (t >= beepAt(k) && t < beepAt(k) + beepLength)
                        samples[size_t(i) * 2] = samples[size_t(i) * 2 + 1] =
                            float(0.5 * std::sin(2 * M_PI * 1000 * double(first + i) / 48000));
            }
            random ^= random << 13;
            random ^= random >> 17;
            random ^= random << 5;
            double jitter = -0.012 + 0.040 * double(random % 1000) / 1000;  // -12 to +28 ms
            if (index % 40 == 39) jitter += 0.09;
            if (index == 0) jitter = c.firstStampError;
            writer.appendAudio(samples, 2, 48000, startTime + host + jitter, false);
        }
        writer.finish(startTime + seconds);

        const std::vector<Beep> found = beepsIn(audioTimeline(path));
        ASSERT_EQ(found.size(), size_t(beeps));
        for (int k = 0; k < beeps; ++k) {
            SCOPED_TRACE(k);
            EXPECT_NEAR(found[size_t(k)].start, beepAt(k), 0.04);
            EXPECT_NEAR(found[size_t(k)].length, beepLength * clockRate, 0.01);
        }
    }
}

// Recordings written side by side, so that each encoder's threads are interrupted at random: every picture of
// each decodes as it was given, at sizes the encoder's blocks do and do not divide, down to its last corner.
TEST_F(VideoWriterTest, EveryPictureDecodesAsGivenWhileOtherRecordingsEncodeBesideIt) {
    struct Case {
        int width, height;
        Codec codec;
    };
    const Case cases[] = {{640, 400, Codec::hevc}, {192, 108, Codec::hevc}, {600, 400, Codec::h264}};
    constexpr int sideBySide = 6;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "×" << c.height << (c.codec == Codec::hevc ? " HEVC" : " H.264"));
        const StillRecording still{{{0, 10}, {6.15, 20}, {6.52, 30}}, 12.62, c.codec, true, c.width, c.height};
        std::vector<std::string> paths;
        std::vector<std::thread> writers;
        bool written[sideBySide] = {};
        for (int i = 0; i < sideBySide; ++i) paths.push_back(file(("side" + std::to_string(i) + ".mp4").c_str()));
        for (int i = 0; i < sideBySide; ++i)
            writers.emplace_back([&, i] { written[i] = writeStillRecording(paths[size_t(i)], still); });
        for (std::thread& writer : writers) writer.join();
        for (int i = 0; i < sideBySide; ++i) {
            SCOPED_TRACE(paths[size_t(i)]);
            ASSERT_TRUE(written[i]);
            // The worst mean error of an 8 × 8 block, outside the block of noise no encoder keeps at this rate: at
            // most 17 where all is well, above 100 where a block is corrupted.
            std::vector<double> worst;
            VideoReader reader(paths[size_t(i)]);
            reader.read(-1, std::numeric_limits<double>::infinity(), c.width, c.height,
                        [&](const uint8_t* bgra, int stride, double) {
                            if (worst.size() >= still.pictures.size()) return false;
                            const VideoFrame given = makeFrame(c.width, c.height, still.pictures[worst.size()].index, 0);
                            double blockWorst = 0;
                            for (int by = 0; by + 8 <= c.height; by += 8)
                                for (int bx = 0; bx + 8 <= c.width; bx += 8) {
                                    if (bx < c.width / 4 + 8 && by < c.height / 4 + 8) continue;
                                    int sum = 0;
                                    for (int y = by; y < by + 8; ++y)
                                        for (int x = bx * 4; x < (bx + 8) * 4; ++x)
                                            if (x % 4 != 3)
                                                sum += std::abs(int(bgra[size_t(stride) * size_t(y) + size_t(x)]) -
                                                                int(given.bgra.get()[size_t(given.bytesPerRow) * size_t(y) + size_t(x)]));
                                    blockWorst = std::max(blockWorst, sum / 192.0);
                                }
                            worst.push_back(blockWorst);
                            return true;
                        });
            ASSERT_EQ(worst.size(), still.pictures.size());
            for (size_t p = 0; p < worst.size(); ++p) EXPECT_LT(worst[p], 24) << "picture " << p;
        }
        for (const std::string& path : paths) ::unlink(path.c_str());
    }
}


// An HEVC recording whose encoder falls behind goes on with a shallow encoder in the same track: both depths
// write the same headers, byte for byte, at any size and thread count.
TEST_F(VideoWriterTest, BothDepthsOfTheLiveHEVCEncoderWriteTheSameHeaders) {
    for (const auto& [width, height, threads] : {std::tuple{192, 108, 0}, std::tuple{601, 399, 2}, std::tuple{1920, 1080, 4}}) {
        SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(height) + ", threads " + std::to_string(threads));
        const VideoWriter::Options hevc{width, height, 30, Codec::hevc, false, false};
        const VideoEncoder full(hevc, threads, VideoWriter::Tuning::live, VideoEncoder::Depth::full);
        const VideoEncoder shallow(hevc, threads, VideoWriter::Tuning::live, VideoEncoder::Depth::shallow);
        const auto headers = [](const VideoEncoder& encoder) {
            const AVCodecContext* context = encoder.context();
            return std::string(reinterpret_cast<const char*>(context->extradata), size_t(context->extradata_size));
        };
        EXPECT_FALSE(headers(full).empty());
        EXPECT_EQ(headers(full), headers(shallow));
    }
}

// A still screen costs one push of repeats, which brings its picture out of the encoder, however long it lasts:
// from then on the file is carried along without encoding anything.
TEST_F(VideoWriterTest, AStillScreenCostsOnePushOfRepeatsHoweverLongItLasts) {
    constexpr double seconds = 4;
    for (const Codec codec : {Codec::hevc, Codec::h264}) {
        SCOPED_TRACE(codec == Codec::hevc ? "HEVC" : "H.264");
        const Feed feed;
        // How many pictures the encoder takes before it gives the first back.
        int depth = 0;
        {
            VideoEncoder encoder(options(feed, codec), 0, VideoWriter::Tuning::live);
            encoder.warmUp(32, [] { return false; });
            bool out = false;
            encoder.encode(makeFrame(feed.width, feed.height, 1, 0), 0, [&](AVPacket*) { out = true; });
            for (depth = 1; !out && depth < 100; ++depth)
                encoder.repeat(depth * 20, [&](AVPacket*) { out = true; });
        }
        const std::string path = file("still.mp4");
        ::unlink(path.c_str());
        VideoWriter writer(path, options(feed, codec));
        writer.followLiveTime();
        writer.waitUntilReady();
        const double start = hostTime();
        writer.appendVideo(makeFrame(feed.width, feed.height, 1, start));
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        writer.finish(start + seconds);
        const Probe probe = probeMedia(path);
        ASSERT_NE(probe.video(), nullptr);
        EXPECT_LE(probe.video()->decodedFrames, depth + 2) << "depth " << depth;
        EXPECT_DOUBLE_EQ(probe.video()->duration, seconds);
    }
}
