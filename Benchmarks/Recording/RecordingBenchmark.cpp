// The whole capture path of a live recording on two cores: a full-HD area of a busy screen grabbed at
// 60 fps (changed areas, pointer, shared-memory grab) into the MP4 writer, for 10 s. It prints the frames
// not captured in time and the frames the writer dropped, for H.264 and for HEVC.
#include "Platform/ScreenStream.h"
#include "Support/PinCores.h"
#include "Support/PrivateDisplay.h"
#include "VideoWriting/VideoWriter.h"

extern "C" {
#include <libavutil/log.h>
}

#include <QApplication>
#include <QElapsedTimer>
#include <QPaintEvent>
#include <QPainter>
#include <QScreen>
#include <QTimer>
#include <QWidget>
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
class BusyDesktop : public QWidget {
public:
    BusyDesktop() : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint) {
        background_ = QImage(areaWidth, areaHeight, QImage::Format_RGB32);
        for (int y = 0; y < areaHeight; ++y)
            for (int x = 0; x < areaWidth; ++x) {
                int value = 40 + (x + y) / 30;
                if (y % 18 < 12 && (x / 7 + y / 18) % 5 != 0 && x % 7 < 5) value += 120;
                background_.setPixel(x, y, qRgb(value / 3 + 60, value / 2 + 30, std::min(value, 255)));
            }
        setAttribute(Qt::WA_OpaquePaintEvent);
        auto* timer = new QTimer(this);
        timer->setTimerType(Qt::PreciseTimer);
        connect(timer, &QTimer::timeout, this, [this] {
            const QRect before = windowRect();
            ++tick_;
            update(before.united(windowRect()));
            update(QRect(1300, 600, 320, 180));
        });
        timer->start(1000 / fps);
    }

private:
    QRect windowRect() const { return QRect(200 + (tick_ * 6) % 800, 150 + (tick_ * 3) % 400, 800, 500); }
    void paintEvent(QPaintEvent* event) override {
        QPainter painter(this);
        painter.drawImage(event->rect(), background_, event->rect());
        const QRect w = windowRect();
        painter.fillRect(w, QColor(235, 235, 235));
        for (int y = w.top(); y < w.bottom(); y += 20) painter.fillRect(w.left() + 10, y, 700 - (y % 7) * 40, 12, QColor(30, 30, 30));
        painter.fillRect(QRect(1300, 600, 320, 180), QColor::fromHsv((tick_ * 7) % 360, 200, 220));
    }
    QImage background_;
    int tick_ = 0;
};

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
    ScreenStream stream(
        options,
        [&writer](ScreenStream::Frame&& frame) {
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
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < seconds * 1000) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    stream.stop();
    Figures figures{stream.stats(), writer.finish(double(seconds))};
    std::filesystem::remove(path);
    return figures;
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
    QElapsedTimer settle;
    settle.start();
    while (settle.elapsed() < 1000) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    std::printf("Recording: capture path (DAMAGE, XFixes cursor, MIT-SHM grab, MP4 writer), 1920 x 1080 at 60 fps, "
                "%d cores, %d s\n",
                pinned, seconds);
    struct Run {
        VideoWriter::Codec codec;
        const char* name;
    };
    for (const Run& run : {Run{VideoWriter::Codec::h264, "H.264"}, Run{VideoWriter::Codec::hevc, "HEVC"}}) {
        const Figures f = record(run.codec, app.primaryScreen());
        const int64_t due = f.stream.frames + f.stream.late;
        const int64_t offered = f.writer.videoFrames + f.writer.droppedFrames;
        std::printf("%s: %lld of %lld ticks not captured in time (%.1f %%); writer dropped %lld of %lld frames "
                    "(%.1f %%)\n",
                    run.name, static_cast<long long>(f.stream.late), static_cast<long long>(f.stream.ticks + f.stream.late),
                    due ? 100.0 * double(f.stream.late) / double(f.stream.ticks + f.stream.late) : 0.0,
                    static_cast<long long>(f.writer.droppedFrames), static_cast<long long>(offered),
                    offered ? 100.0 * double(f.writer.droppedFrames) / double(offered) : 0.0);
    }
    return 0;
}
