// The whole capture path of a live recording on two cores: a full-HD area of a busy screen grabbed at
// 60 fps (changed areas, pointer, shared-memory grab) into the MP4 writer, for 10 s. It prints the frames
// not captured in time, the frames the writer dropped and both together, for H.264 and for HEVC; then what
// the live encoder settings trade: the PSNR of a clip of the same screen beside the encoder's stock preset.
#include "Platform/ScreenStream.h"
#include "Support/PinCores.h"
#include "Support/PrivateDisplay.h"
#include "VideoWriting/VideoReader.h"
#include "VideoWriting/VideoWriter.h"

extern "C" {
#include <libavutil/log.h>
}

#include <QApplication>
#include <QEventLoop>
#include <QPaintEvent>
#include <QPainter>
#include <QScreen>
#include <QThread>
#include <QTimer>
#include <QWidget>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <unistd.h>

using namespace pelvane;

namespace {

constexpr int areaWidth = 1920;
constexpr int areaHeight = 1080;
constexpr int fps = 60;
constexpr int cores = 2;
constexpr int seconds = 10;

// A desktop: text-like stripes, a window that moves every frame and a block of changing detail.
QImage desktopBackground() {
    QImage background(areaWidth, areaHeight, QImage::Format_RGB32);
    for (int y = 0; y < areaHeight; ++y)
        for (int x = 0; x < areaWidth; ++x) {
            int value = 40 + (x + y) / 30;
            if (y % 18 < 12 && (x / 7 + y / 18) % 5 != 0 && x % 7 < 5) value += 120;
            background.setPixel(x, y, qRgb(value / 3 + 60, value / 2 + 30, std::min(value, 255)));
        }
    return background;
}

QRect windowRect(int tick) { return QRect(200 + (tick * 6) % 800, 150 + (tick * 3) % 400, 800, 500); }
const QRect detailRect(1300, 600, 320, 180);

void paintDesktop(QPainter& painter, const QImage& background, const QRect& area, int tick) {
    painter.drawImage(area, background, area);
    const QRect w = windowRect(tick);
    painter.fillRect(w, QColor(235, 235, 235));
    for (int y = w.top(); y < w.bottom(); y += 20) painter.fillRect(w.left() + 10, y, 700 - (y % 7) * 40, 12, QColor(30, 30, 30));
    painter.fillRect(detailRect, QColor::fromHsv((tick * 7) % 360, 200, 220));
}

class BusyDesktop : public QWidget {
public:
    BusyDesktop() : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint) {
        setAttribute(Qt::WA_OpaquePaintEvent);
        auto* timer = new QTimer(this);
        timer->setTimerType(Qt::PreciseTimer);
        connect(timer, &QTimer::timeout, this, [this] {
            const QRect before = windowRect(tick_);
            ++tick_;
            update(before.united(windowRect(tick_)));
            update(detailRect);
        });
        timer->start(1000 / fps);
    }

private:
    void paintEvent(QPaintEvent* event) override {
        QPainter painter(this);
        paintDesktop(painter, background_, event->rect(), tick_);
    }
    QImage background_ = desktopBackground();
    int tick_ = 0;
};

// Serves the desktop's painting for a while, sleeping between events as an application does.
void runEventLoop(int milliseconds) {
    QEventLoop loop;
    QTimer::singleShot(milliseconds, Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
}

struct Figures {
    ScreenStream::Stats stream;
    VideoWriter::Stats writer;
};

Figures record(VideoWriter::Codec codec, QScreen* screen) {
    const std::string path =
        (std::filesystem::temp_directory_path() / ("pelvane-capture-bench-" + std::to_string(getpid()) + ".mp4")).string();
    VideoWriter writer(path, VideoWriter::Options{areaWidth, areaHeight, fps, codec, false, false}, cores);
    ScreenStream::Options options;
    options.monitor = screen->name();
    options.source = QRectF(0, 0, areaWidth, areaHeight);
    options.output = QSize(areaWidth, areaHeight);
    options.framesPerSecond = fps;
    std::atomic<bool> started{false};
    ScreenStream stream(
        options,
        [&writer, &started](ScreenStream::Frame&& frame) {
            started = true;
            // As the app's sink does: the pixels go back to the stream's pool once the writer is done.
            auto* bytes = new std::vector<uint8_t>(std::move(frame.bytes));
            const std::shared_ptr<const uint8_t> pixels(bytes->data(), [bytes, pool = frame.pool](const uint8_t*) {
                pool->give(std::move(*bytes));
                delete bytes;
            });
            writer.appendVideo(VideoFrame{pixels, frame.width, frame.height, frame.bytesPerRow, frame.time});
        },
        [](const QString& error) { std::printf("stream failed: %s\n", qPrintable(error)); });
    QString error;
    if (!stream.start(&error)) {
        std::printf("the stream did not start: %s\n", qPrintable(error));
        return {};
    }
    // The stream prepares its buffers before the first tick; the seconds count from its first frame.
    while (!started) runEventLoop(5);
    runEventLoop(seconds * 1000);
    stream.stop();
    Figures figures{stream.stats(), writer.finish(double(seconds))};
    std::filesystem::remove(path);
    return figures;
}

// What the live tuning trades: a clip of the same desktop encoded offline (no frame dropped) with it and with
// the encoder's stock preset at the same bit rate, decoded and compared with what was painted.
struct Quality {
    double psnr = 0;        // dB, over B, G and R of every frame
    double bitRate = 0;     // Mbit/s the file came to
};

QImage clipFrame(const QImage& background, int tick) {
    QImage image(areaWidth, areaHeight, QImage::Format_RGB32);
    QPainter painter(&image);
    paintDesktop(painter, background, image.rect(), tick);
    return image;
}

Quality clipQuality(VideoWriter::Codec codec, VideoWriter::Tuning tuning, const QImage& background) {
    constexpr int frames = 2 * fps;
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("pelvane-quality-bench-" + std::to_string(getpid()) + ".mp4")).string();
    {
        VideoWriter writer(path, VideoWriter::Options{areaWidth, areaHeight, fps, codec, false, false}, cores, tuning);
        for (int i = 0; i < frames; ++i) {
            auto image = std::make_shared<QImage>(clipFrame(background, i));
            while (writer.queuedFrames() >= VideoWriter::queueCapacity) QThread::msleep(1);
            writer.appendVideo(VideoFrame{std::shared_ptr<const uint8_t>(image, image->constBits()), areaWidth,
                                          areaHeight, int(image->bytesPerLine()), double(i) / fps});
        }
        writer.finish(double(frames) / fps);
    }
    Quality quality;
    quality.bitRate = double(std::filesystem::file_size(path)) * 8 / (double(frames) / fps) / 1e6;
    double squares = 0;
    int64_t samples = 0;
    VideoReader reader(path);
    reader.read(0, INFINITY, areaWidth, areaHeight, [&](const uint8_t* bgra, int stride, double time) {
        const QImage source = clipFrame(background, int(std::lround(time * fps)));
        for (int y = 0; y < areaHeight; ++y) {
            const uint8_t* decoded = bgra + size_t(y) * stride;
            const uint8_t* painted = source.constScanLine(y);
            for (int x = 0; x < areaWidth * 4; ++x) {
                if (x % 4 == 3) continue;
                const int error = int(decoded[x]) - int(painted[x]);
                squares += error * error;
            }
        }
        samples += int64_t(areaWidth) * areaHeight * 3;
        return true;
    });
    std::filesystem::remove(path);
    quality.psnr = samples ? 10 * std::log10(255.0 * 255.0 * double(samples) / std::max(squares, 1.0)) : 0;
    return quality;
}

}  // namespace

int main(int argc, char** argv) {
    av_log_set_level(AV_LOG_QUIET);
    const int pinned = pinToCores(cores);
    PrivateDisplay display;
    if (!display.isRunning()) {
        std::printf("Recording: no private display\n");
        return 0;
    }
    QApplication app(argc, argv);
    BusyDesktop desktop;
    desktop.setGeometry(0, 0, areaWidth, areaHeight);
    desktop.show();
    runEventLoop(1000);
    std::printf("Recording: capture path (DAMAGE, XFixes cursor, MIT-SHM grab, MP4 writer), 1920 x 1080 at 60 fps, "
                "%d cores, %d s\n",
                pinned, seconds);
    struct Run {
        VideoWriter::Codec codec;
        const char* name;
        const char* stock;
    };
    const Run runs[] = {{VideoWriter::Codec::h264, "H.264", "x264 ultrafast"},
                        {VideoWriter::Codec::hevc, "HEVC", "x265 ultrafast"}};
    for (const Run& run : runs) {
        const Figures f = record(run.codec, app.primaryScreen());
        const int64_t due = f.stream.ticks + f.stream.late;
        const int64_t offered = f.writer.videoFrames + f.writer.droppedFrames;
        const auto percent = [](int64_t part, int64_t whole) { return whole ? 100.0 * double(part) / double(whole) : 0.0; };
        std::printf("%s: %lld of %lld ticks not captured in time (%.1f %%); writer dropped %lld of %lld frames (%.1f %%); "
                    "lost in all %.1f %% of the frames due\n",
                    run.name, static_cast<long long>(f.stream.late), static_cast<long long>(due),
                    percent(f.stream.late, due), static_cast<long long>(f.writer.droppedFrames),
                    static_cast<long long>(offered), percent(f.writer.droppedFrames, offered),
                    percent(f.stream.late + f.writer.droppedFrames, due));
    }
    const QImage background = desktopBackground();
    for (const Run& run : runs) {
        const Quality live = clipQuality(run.codec, VideoWriter::Tuning::live, background);
        const Quality stock = clipQuality(run.codec, VideoWriter::Tuning::stock, background);
        std::printf("%s quality, 2 s clip at %.1f Mbit/s asked: live settings %.2f dB PSNR (%.1f Mbit/s), %s "
                    "%.2f dB (%.1f Mbit/s): %+.2f dB\n",
                    run.name,
                    double(VideoWriter::averageBitRate({areaWidth, areaHeight, fps, run.codec, false, false})) / 1e6,
                    live.psnr, live.bitRate, run.stock, stock.psnr, stock.bitRate, live.psnr - stock.psnr);
    }
    return 0;
}
