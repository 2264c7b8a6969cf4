// Hovers a 720p and a 1080p video card of the history panel, pinned to two cores, and measures what the
// preview shows: frames taken by the card per second beside the video's own rate, the process's CPU over
// that time, and how much memory the process keeps after the first hover and after several more.
#include "History/HistoryStore.h"
#include "Models/AppSettings.h"
#include "Platform/UserDefaults.h"
#include "Support/PinCores.h"
#include "Support/PrivateDisplay.h"
#include "Support/SilentPanel.h"
#include "UI/History/HistoryCard.h"
#include "UI/History/HistoryPanel.h"
#include "UI/History/HistoryRail.h"
#include "UI/History/ShadowedGlass.h"
#include "UI/History/VideoPreview.h"
#include "VideoWriting/VideoWriter.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <thread>

using namespace pelvane;

namespace {

constexpr int fps = 30;
constexpr int seconds = 6;
constexpr int cores = 2;
constexpr double hoverSeconds = 5;
constexpr int hoverCycles = 4;

// A screen recording's kind of picture: a gradient, a moving window and a line of changing blocks.
bool writeClip(const std::string& path, int width, int height) {
    try {
        VideoWriter writer(path, VideoWriter::Options{width, height, fps, VideoWriter::Codec::h264, false, false});
        writer.waitUntilReady();
        const size_t stride = size_t(width) * 4;
        for (int i = 0; i < seconds * fps; ++i) {
            std::shared_ptr<uint8_t> pixels(new uint8_t[stride * size_t(height)], std::default_delete<uint8_t[]>());
            uint8_t* p = pixels.get();
            for (int y = 0; y < height; ++y)
                for (int x = 0; x < width; ++x) {
                    uint8_t* px = p + stride * size_t(y) + size_t(x) * 4;
                    px[0] = uint8_t(x * 255 / width);
                    px[1] = uint8_t(y * 255 / height);
                    px[2] = uint8_t((i * 4) & 255);
                    px[3] = 255;
                }
            const int left = (i * 13) % (width / 2), top = height / 4;
            for (int y = top; y < top + height / 3; ++y) std::memset(p + stride * size_t(y) + size_t(left) * 4, 0xf0, size_t(width / 3) * 4);
            for (int b = 0; b < 16; ++b) {
                const uint8_t shade = uint8_t(((i + b) * 37) & 255);
                for (int y = height - 40; y < height - 8; ++y)
                    std::memset(p + stride * size_t(y) + size_t(b * width / 16) * 4, shade, size_t(width / 20) * 4);
            }
            while (writer.queuedFrames() > 2) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            writer.appendVideo(VideoFrame{pixels, width, height, int(stride), double(i) / fps});
        }
        writer.finish(double(seconds));
        return true;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "writing %s failed: %s\n", path.c_str(), error.what());
        return false;
    }
}

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double residentMB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024;
    return 0;
}

void pump(QApplication& app, double forSeconds) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < forSeconds * 1000) {
        app.processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Turns the event loop until `ready` holds, as the program waits for it; a busy machine only makes it later.
// Gives up after a few minutes, so a broken build still ends.
template <typename Ready>
bool pumpUntil(QApplication& app, Ready ready) {
    QElapsedTimer timer;
    timer.start();
    while (!ready()) {
        if (timer.elapsed() > 300000) return false;
        app.processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // Before the X server starts, which inherits it.
    std::printf("history video preview: %d cores\n", pinToCores(cores));
    PrivateDisplay display;
    if (!display.isRunning()) {
        std::fprintf(stderr, "no Xvfb\n");
        return 1;
    }
    QApplication app(argc, argv);
    QTemporaryDir dir;
    const QString folder = dir.filePath("Screenshots");
    QDir().mkpath(folder);
    struct Clip {
        const char* name;
        int width, height;
        QString path;
    } clips[] = {{"720p", 1280, 720, folder + "/pelvane-clip-720.mp4"}, {"1080p", 1920, 1080, folder + "/pelvane-clip-1080.mp4"}};
    for (Clip& clip : clips)
        if (!writeClip(QFile::encodeName(clip.path).toStdString(), clip.width, clip.height)) return 1;

    UserDefaults defaults(dir.filePath("settings.json"));
    AppSettings settings(defaults, dir.filePath("autostart.desktop"));
    settings.setSaveDirectoryPath(folder);
    HistoryStore store(settings, dir.filePath("support"));
    pumpUntil(app, [&] { return !store.scanning() && store.items().size() >= 2; });
    HistoryPanel panel(silentPanelServices(store, settings));
    panel.show();
    HistoryRail* rail = panel.rail();

    // A clip whose figure can't be taken is named, and the other clip is still measured.
    bool failed = false;
    for (const Clip& clip : clips) {
        const HistoryCard* card = nullptr;
        if (!pumpUntil(app, [&] { return (card = rail->card(clip.path)) != nullptr; })) {
            std::fprintf(stderr, "no card for %s\n", qPrintable(clip.path));
            failed = true;
            continue;
        }
        const double before = residentMB();
        double shownRate = 0, cpu = 0, afterFirst = 0;
        bool shown = true;
        for (int cycle = 0; cycle < hoverCycles && shown; ++cycle) {
            rail->setHovered(clip.path);
            const VideoPreview* preview = card->videoPreview();
            // The first frame's wait (opening the file) is not part of the rate.
            shown = preview && pumpUntil(app, [&] { return preview->framesShown() > 0; });
            if (!shown) break;
            const int firstShown = preview->framesShown();
            const double cpuStart = cpuSeconds();
            QElapsedTimer wall;
            wall.start();
            pump(app, hoverSeconds);
            const double elapsed = wall.elapsed() / 1000.0;
            if (cycle == 0) {
                shownRate = (preview->framesShown() - firstShown) / elapsed;
                cpu = (cpuSeconds() - cpuStart) / elapsed;
            }
            rail->setHovered(std::nullopt);
            VideoPreview::waitForStopped();
            pump(app, 0.2);
            if (cycle == 0) afterFirst = residentMB();
        }
        if (!shown) {
            std::fprintf(stderr, "the %s card showed no preview\n", clip.name);
            rail->setHovered(std::nullopt);
            failed = true;
            continue;
        }
        const QSize box = card->previewBox().size();
        std::printf("hovered %s card (%dx%d points), %d fps video: %.1f frames shown/s, shown/video rate %.2f; "
                    "CPU %.0f %% of one core; memory kept after the first hover %+.1f MB, after %d more %+.1f MB\n",
                    clip.name, box.width(), box.height(), fps, shownRate, shownRate / fps, cpu * 100,
                    afterFirst - before, hoverCycles - 1, residentMB() - afterFirst);
    }
    return failed ? 1 : 0;
}
