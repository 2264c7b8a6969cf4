// How fast the MP4 writer encodes a 1920 x 1080 screen at 60 fps on two cores, how many frames a live
// recording loses when the source delivers every frame in real time, and how far the file's whole pictures,
// all a kill leaves, trail the screen.
#include "Support/PinCores.h"
#include "VideoWriting/Mp4Fragments.h"
#include "VideoWriting/VideoEncoder.h"
#include "VideoWriting/VideoWriter.h"

extern "C" {
#include <libavutil/log.h>
}

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace pelvane;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int width = 1920;
constexpr int height = 1080;
constexpr int fps = 60;
constexpr int cores = 2;

// A desktop-like picture: a still background with text-like stripes, a window that moves a little each
// frame and a small area of changing detail (a video or an animation).
std::vector<VideoFrame> makeScreens(int count) {
    std::vector<VideoFrame> frames;
    for (int index = 0; index < count; ++index) {
        auto pixels = std::shared_ptr<uint8_t[]>(new uint8_t[size_t(width) * height * 4]);
        uint32_t noise = 12345u + uint32_t(index) * 2654435761u;
        const int windowX = 200 + index * 6;
        const int windowY = 150 + index * 3;
        for (int y = 0; y < height; ++y) {
            uint8_t* row = pixels.get() + size_t(y) * width * 4;
            for (int x = 0; x < width; ++x) {
                uint8_t* p = row + x * 4;
                uint8_t value = uint8_t(40 + (x + y) / 30);
                if (y % 18 < 12 && (x / 7 + y / 18) % 5 != 0 && x % 7 < 5) value = uint8_t(value + 120);
                p[0] = value;
                p[1] = uint8_t(value / 2 + 30);
                p[2] = uint8_t(value / 3 + 60);
                const bool inWindow = x >= windowX && x < windowX + 800 && y >= windowY && y < windowY + 500;
                if (inWindow) {
                    const bool text = (y - windowY) % 20 < 12 && ((x - windowX) / 8) % 6 != 0 && (x % 8) < 6;
                    p[0] = p[1] = p[2] = text ? 30 : 235;
                }
                if (x >= 1300 && x < 1620 && y >= 600 && y < 780) {
                    noise ^= noise << 13;
                    noise ^= noise >> 17;
                    noise ^= noise << 5;
                    p[0] = uint8_t((x + index * 4) & 0xff);
                    p[1] = uint8_t((y + (noise & 15)) & 0xff);
                    p[2] = uint8_t(index * 9);
                }
                p[3] = 255;
            }
        }
        frames.push_back(VideoFrame{std::shared_ptr<const uint8_t>(pixels, pixels.get()), width, height,
                                    width * 4, 0});
    }
    return frames;
}

// Encodes as fast as it can: seconds of video per second of work.
double encodingSpeed(VideoWriter::Codec codec, const std::vector<VideoFrame>& screens, int frames) {
    VideoEncoder encoder(VideoWriter::Options{width, height, fps, codec, false, false}, cores);
    const auto start = Clock::now();
    for (int i = 0; i < frames; ++i)
        encoder.encode(screens[size_t(i) % screens.size()], int64_t(i) * VideoEncoder::timescale / fps,
                       [](AVPacket*) {});
    encoder.flush([](AVPacket*) {});
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    return double(frames) / fps / elapsed;
}

// A live recording: every frame offered on time for `seconds`, as a busy screen would deliver them.
VideoWriter::Stats liveRecording(VideoWriter::Codec codec, const std::vector<VideoFrame>& screens, int seconds) {
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("pelvane-bench-" + std::to_string(getpid()) + ".mp4")).string();
    VideoWriter writer(path, VideoWriter::Options{width, height, fps, codec, true, false}, cores);
    const auto start = Clock::now();
    const std::vector<float> audio(size_t(48000 / fps) * 2, 0.0f);
    for (int i = 0; i < seconds * fps; ++i) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(int64_t(i) * 1'000'000 / fps));
        VideoFrame frame = screens[size_t(i) % screens.size()];
        frame.time = double(i) / fps;
        writer.appendVideo(frame);
        writer.appendAudio(audio, 2, 48000, frame.time, false);
    }
    const VideoWriter::Stats stats = writer.finish(double(seconds));
    std::filesystem::remove(path);
    return stats;
}

// How far the file's whole pictures trail the frames' clock during a live recording of `seconds` of a screen that
// changes every `every` frames (0: only the first frame comes): the worst lag in seconds, read every 100 ms from
// the second second on, which is what a kill then would lose.
double worstLag(VideoWriter::Codec codec, const std::vector<VideoFrame>& screens, int every, int seconds) {
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("pelvane-lag-bench-" + std::to_string(getpid()) + ".mp4")).string();
    VideoWriter writer(path, VideoWriter::Options{width, height, fps, codec, false, false}, cores);
    writer.followLiveTime();
    writer.waitUntilReady();
    const auto start = Clock::now();
    auto nextRead = start + std::chrono::seconds(2);
    double worst = 0;
    for (int i = 0; i < seconds * fps; ++i) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(int64_t(i) * 1'000'000 / fps));
        if (i == 0 || (every > 0 && i % every == 0)) {
            VideoFrame frame = screens[size_t(i) % screens.size()];
            frame.time = double(i) / fps;
            writer.appendVideo(frame);
        }
        if (Clock::now() < nextRead) continue;
        nextRead += std::chrono::milliseconds(100);
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat status {};
        const auto found = ::fstat(fd, &status) == 0 ? Mp4Fragments::scan(fd, status.st_size) : std::nullopt;
        ::close(fd);
        const double now = std::chrono::duration<double>(Clock::now() - start).count();
        worst = std::max(worst, now - (found ? found->pictureSeconds : 0));
    }
    writer.finish(double(seconds));
    std::filesystem::remove(path);
    return worst;
}

}  // namespace

int main() {
    av_log_set_level(AV_LOG_QUIET);
    const int pinned = pinToCores(cores);
    std::printf("VideoWriting: 1920 x 1080 at 60 fps, %d cores, %d encoder threads\n", pinned, cores);
    const auto screens = makeScreens(16);
    struct Run {
        VideoWriter::Codec codec;
        const char* name;
    };
    for (const Run& run : {Run{VideoWriter::Codec::h264, "H.264 (libx264 ultrafast, High profile)"},
                           Run{VideoWriter::Codec::hevc, "HEVC (libx265 ultrafast, narrowed for a few cores)"}}) {
        const double speed = encodingSpeed(run.codec, screens, 5 * fps);
        std::printf("%s: encodes %.2f x faster than real time\n", run.name, speed);
        const VideoWriter::Stats stats = liveRecording(run.codec, screens, 10);
        const int64_t offered = stats.videoFrames + stats.droppedFrames;
        std::printf("%s: 10 s live recording: %lld of %lld frames dropped (%.1f %%)\n", run.name,
                    static_cast<long long>(stats.droppedFrames), static_cast<long long>(offered),
                    offered ? 100.0 * double(stats.droppedFrames) / double(offered) : 0.0);
        constexpr double allowed = 2;
        const double busy = worstLag(run.codec, screens, 1, 8);
        const double ticking = worstLag(run.codec, screens, fps, 8);
        const double still = worstLag(run.codec, screens, 0, 8);
        std::printf("%s: a kill loses at most %.2f s of a busy screen, %.2f s of one that changes once a second, "
                    "%.2f s of a still one (%.2f, %.2f and %.2f x the %.0f s allowed)\n",
                    run.name, busy, ticking, still, busy / allowed, ticking / allowed, still / allowed, allowed);
    }
    return 0;
}
