// Video to GIF of a whole 90 s 1280 × 720 recording at 15 frames a second, beside FFmpeg making the same GIF
// from the same file and range with palettegen, then paletteuse (two passes: one pass with both would hold
// every picture until the palette is made). Each runs in a process of its own, so that its peak resident
// memory is its own; for FFmpeg the time is both passes' and the peak the larger. Printed as ratios.
#include "Capture/GIF/VideoToGIF.h"

#include <QByteArray>
#include <QString>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace pelvane;
namespace fs = std::filesystem;

namespace {

constexpr int seconds = 90;
constexpr int gifFramesPerSecond = 15;

struct Run {
    double wall = 0;       // seconds
    double peakMB = 0;     // the process's peak resident size
    bool ok = false;
};

// Runs `child` in a process of its own: its wall time, its peak resident size and whether it exited with 0.
template <class Child>
Run inProcess(Child child) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid < 0) return {};
    if (pid == 0) ::_exit(child());
    int status = 0;
    rusage usage{};
    if (::wait4(pid, &status, 0, &usage) != pid) return {};
    return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), double(usage.ru_maxrss) / 1024,
            WIFEXITED(status) && WEXITSTATUS(status) == 0};
}

Run ffmpeg(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"ffmpeg", "-nostdin", "-y", "-loglevel", "error"});
    return inProcess([&] {
        std::vector<char*> argv;
        for (std::string& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        ::execvp("ffmpeg", argv.data());
        return 127;
    });
}

double sizeMB(const std::string& path) {
    std::error_code error;
    const auto size = fs::file_size(path, error);
    return error ? 0 : double(size) / (1024 * 1024);
}

}  // namespace

int main() {
    char folderTemplate[] = "/tmp/pelvane-video-gif-bench-XXXXXX";
    if (!::mkdtemp(folderTemplate)) return 1;
    const std::string folder = folderTemplate;
    const std::string video = folder + "/recording.mp4";
    const std::string palette = folder + "/palette.png";
    const std::string theirs = folder + "/ffmpeg.gif";
    const std::string size = "1280x720";

    // A recording as ours are written: fragmented, a key picture every 2 s, the picture moving throughout.
    const Run made = ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=" + size + ":rate=30:duration=" + std::to_string(seconds),
                             "-c:v", "libx264", "-preset", "veryfast", "-g", "60", "-pix_fmt", "yuv420p", "-movflags",
                             "+frag_keyframe+empty_moov+default_base_moof", video});
    if (!made.ok) {
        std::fprintf(stderr, "could not make the %d s recording with ffmpeg\n", seconds);
        fs::remove_all(folder);
        return 1;
    }

    const Run mine = inProcess([&] {
        try {
            VideoToGIF::Job job;
            job.video = QString::fromStdString(video);
            job.framesPerSecond = gifFramesPerSecond;
            job.folder = QString::fromStdString(folder);
            const QString gif = VideoToGIF::convertNow(job);
            return std::rename(gif.toLocal8Bit().constData(), (folder + "/ours.gif").c_str()) == 0 ? 0 : 1;
        } catch (const std::exception& error) {
            std::fprintf(stderr, "video to GIF failed: %s\n", error.what());
            return 1;
        }
    });

    const std::string fps = "fps=" + std::to_string(gifFramesPerSecond);
    const Run first = ffmpeg({"-i", video, "-vf", fps + ",palettegen", palette});
    const Run second = ffmpeg({"-i", video, "-i", palette, "-lavfi", "[0:v]" + fps + "[x];[x][1:v]paletteuse", theirs});
    const Run peer{first.wall + second.wall, std::max(first.peakMB, second.peakMB), first.ok && second.ok};

    std::printf("video to GIF, %d s %s recording at %d fps\n", seconds, size.c_str(), gifFramesPerSecond);
    if (!mine.ok) std::printf("  ours failed after %.2f s\n", mine.wall);
    else
        std::printf("  ours                         %8.2f s   peak %7.1f MB   GIF %7.1f MB\n", mine.wall, mine.peakMB,
                    sizeMB(folder + "/ours.gif"));
    if (!peer.ok) std::printf("  ffmpeg failed\n");
    else
        std::printf("  ffmpeg palettegen+paletteuse %8.2f s   peak %7.1f MB   GIF %7.1f MB (passes %.2f s + %.2f s)\n",
                    peer.wall, peer.peakMB, sizeMB(theirs), first.wall, second.wall);
    if (mine.ok && peer.ok)
        std::printf("  time ratio (ours/ffmpeg) %.2fx   peak memory ratio %.2fx\n", mine.wall / peer.wall, mine.peakMB / peer.peakMB);
    fs::remove_all(folder);
    return mine.ok && peer.ok ? 0 : 1;
}
