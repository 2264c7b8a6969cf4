// Two tiny GIFs over huge canvases, as a tester made them: 14 KB of 600 one-pixel frames over 8192 × 8192,
// and 959 bytes of 40 over 16384 × 4096. Each is loaded by the GIF trim window (until its strip and first
// preview are in) and played by a history card's preview for 60 frames, beside two peers on the same file:
// giflib reading every frame (DGifSlurp, which composes nothing) and Qt's QMovie stepping through the first
// 10 frames at full canvas (what the card used to play on the GUI thread; each takes seconds), allowed to
// decode the whole canvas; the card is compared per frame. Each row runs in a process of its own, so its
// peak memory is its own: printed as the peak resident size and its growth over the process's size before
// the work. The trim's save (21 of the 600 frames kept) runs beside FFmpeg decoding every frame of the same
// file; its goal is at most FFmpeg's time and 256 MB.
#include "../Tests/Support/SparseGif.h"
#include "Capture/GIF/GIFTrimWindow.h"
#include "UI/History/AnimatedGIF.h"

#include <QApplication>
#include <QEventLoop>
#include <QImageReader>
#include <QMovie>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <gif_lib.h>
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace pelvane;
namespace fs = std::filesystem;

namespace {

constexpr int cardFrames = 60;
constexpr int movieFrames = 10;

struct Figures {
    double wall = 0;  // seconds
    double cpu = 0;   // seconds of every thread
    double peakMB = 0;
    double grownMB = 0;
    bool ok = false;
};

double cpuSeconds() {
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Resident and peak resident size, MB, from /proc.
double statusMB(const char* field) {
    FILE* status = std::fopen("/proc/self/status", "r");
    if (!status) return 0;
    char line[256];
    double kb = 0;
    while (std::fgets(line, sizeof line, status))
        if (std::strncmp(line, field, std::strlen(field)) == 0) kb = std::atof(line + std::strlen(field));
    std::fclose(status);
    return kb / 1024;
}

bool waitFor(const std::function<bool()>& done, int seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        QEventLoop loop;
        QTimer::singleShot(2, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

// Runs `work` in a child process with its own application object and hands back its figures.
Figures measure(const std::function<bool()>& work) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return {};
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeFds[0]);
        qputenv("QT_QPA_PLATFORM", "offscreen");
        int argc = 1;
        char name[] = "HugeGIFBenchmark";
        char* argv[] = {name, nullptr};
        QApplication app(argc, argv);
        Figures f;
        const double before = statusMB("VmRSS:");
        const double cpu = cpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        f.ok = work();
        f.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        f.cpu = cpuSeconds() - cpu;
        f.peakMB = statusMB("VmHWM:");
        f.grownMB = f.peakMB - before;
        if (::write(pipeFds[1], &f, sizeof f) != ssize_t(sizeof f)) _exit(1);
        _exit(0);
    }
    ::close(pipeFds[1]);
    Figures f;
    if (::read(pipeFds[0], &f, sizeof f) != ssize_t(sizeof f)) f = {};
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return f;
}

bool trimWindowLoads(const QString& path) {
    GIFTrimWindow* window = GIFTrimWindow::show(path, {});
    const bool loaded = waitFor([&] { return window->isLoaded() && !window->isPreviewPending(); }, 600);
    window->close();
    return loaded;
}

bool cardPlays(const QString& path) {
    AnimatedGIF preview(path, QSize(340, 170));
    return waitFor([&] { return preview.framesShown() >= cardFrames; }, 600);
}

bool giflibReads(const std::string& path) {
    int error = 0;
    GifFileType* gif = DGifOpenFileName(path.c_str(), &error);
    if (!gif) return false;
    const bool ok = DGifSlurp(gif) == GIF_OK;
    DGifCloseFile(gif, &error);
    return ok;
}

bool trimSaves(const QString& path, int frames, int first, int last) {
    try {
        GIFTrimWindow::rewriteNow(path, std::vector<double>(size_t(frames), 0.02), first, last);
        return true;
    } catch (...) {
        return false;
    }
}

// Every frame decoded by FFmpeg's own GIF decoder, as its command-line tool does.
bool ffmpegDecodes(const std::string& path, int frames) {
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) return false;
    int decoded = 0;
    AVCodecContext* codec = nullptr;
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    const int stream = avformat_find_stream_info(format, nullptr) >= 0
                           ? av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0)
                           : -1;
    if (stream >= 0) {
        const AVCodec* decoder = avcodec_find_decoder(format->streams[stream]->codecpar->codec_id);
        codec = decoder ? avcodec_alloc_context3(decoder) : nullptr;
        if (codec && avcodec_parameters_to_context(codec, format->streams[stream]->codecpar) >= 0 &&
            avcodec_open2(codec, decoder, nullptr) >= 0) {
            auto drain = [&] {
                while (avcodec_receive_frame(codec, frame) >= 0) {
                    ++decoded;
                    av_frame_unref(frame);
                }
            };
            while (av_read_frame(format, packet) >= 0) {
                if (packet->stream_index == stream && avcodec_send_packet(codec, packet) >= 0) drain();
                av_packet_unref(packet);
            }
            avcodec_send_packet(codec, nullptr);
            drain();
        }
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&codec);
    avformat_close_input(&format);
    return decoded == frames;
}

bool movieSteps(const QString& path) {
    // Allowed to decode the whole canvas, as the thumbnails' reader is.
    QImageReader::setAllocationLimit(2048);
    QMovie movie(path);
    movie.setCacheMode(QMovie::CacheNone);
    for (int i = 0; i < movieFrames; ++i) {
        if (!movie.jumpToNextFrame()) return false;
        if (movie.currentImage().isNull()) return false;
    }
    return true;
}

void row(const char* label, const Figures& f) {
    if (!f.ok) {
        std::printf("  %-34s failed\n", label);
        return;
    }
    std::printf("  %-34s %8.3f s wall %8.3f s CPU   peak %7.1f MB (+%.1f MB)\n", label, f.wall, f.cpu, f.peakMB, f.grownMB);
}

void run(const fs::path& folder, int width, int height, int frames) {
    const std::string file = (folder / ("huge-" + std::to_string(width) + "x" + std::to_string(height) + ".gif")).string();
    test::writeSparseGif(file, width, height, frames);
    const QString path = QString::fromStdString(file);
    std::printf("%d x %d canvas, %d one-pixel frames, %lld bytes\n", width, height, frames,
                static_cast<long long>(fs::file_size(file)));
    const Figures trim = measure([&] { return trimWindowLoads(path); });
    const Figures slurp = measure([&] { return giflibReads(file); });
    const Figures card = measure([&] { return cardPlays(path); });
    const Figures movie = measure([&] { return movieSteps(path); });
    row("trim window load (ours)", trim);
    row("giflib DGifSlurp (peer)", slurp);
    row("card preview, 60 frames (ours)", card);
    row("QMovie, 10 frames (peer)", movie);
    if (trim.ok && slurp.ok)
        std::printf("  trim load / DGifSlurp: time %.2f, peak memory %.2f\n", trim.wall / slurp.wall, trim.peakMB / slurp.peakMB);
    if (card.ok && movie.ok)
        std::printf("  card / QMovie: CPU per frame %.4f, peak memory %.2f\n", (card.cpu / cardFrames) / (movie.cpu / movieFrames),
                    card.peakMB / movie.peakMB);

    // 21 frames kept from the second on, as a user trims off the start; the file is made again for each run.
    const int last = std::min(frames - 1, 21);
    const Figures ffmpeg = measure([&] { return ffmpegDecodes(file, frames); });
    const Figures save = measure([&] {
        test::writeSparseGif(file, width, height, frames);
        return trimSaves(path, frames, 1, last);
    });
    test::writeSparseGif(file, width, height, frames);
    char label[64];
    std::snprintf(label, sizeof label, "trim save, %d of %d kept (ours)", last, frames);
    row(label, save);
    row("FFmpeg decoding every frame (peer)", ffmpeg);
    if (save.ok && ffmpeg.ok)
        std::printf("  trim save / FFmpeg decode: time %.2f, peak memory %.2f (goal: time at most 1, peak at most 256 MB)\n",
                    save.wall / ffmpeg.wall, save.peakMB / ffmpeg.peakMB);
}

}  // namespace

int main() {
    char pattern[] = "/tmp/pelvane-huge-gif-bench-XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    const fs::path folder = pattern;
    run(folder, 8192, 8192, 600);
    run(folder, 16384, 4096, 40);
    fs::remove_all(folder);
    return 0;
}
