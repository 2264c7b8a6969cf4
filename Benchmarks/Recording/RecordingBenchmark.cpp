// The whole capture path of a live recording on two cores: a full-HD area of a busy screen grabbed at
// 60 fps (changed areas, pointer, shared-memory grab) into the MP4 writer, for 10 s, everything (the X
// server included) on the same two cores. The screen numbers each frame it paints in a pattern of blocks;
// the file is decoded and every frame painted during the recording that it does not show counts as lost,
// for H.264, for HEVC and for FFmpeg's own x11grab into x264 ultrafast, and so does every one lost in the first
// second. Beside it, where the path lost frames: ticks not captured in time and frames the writer dropped. Then what the live encoder settings
// trade: the PSNR of a clip of the same screen beside the encoder's stock preset.
#include "Platform/ScreenStream.h"
#include "Support/PinCores.h"
#include "Support/PrivateDisplay.h"
#include "VideoWriting/VideoReader.h"
#include "VideoWriting/VideoWriter.h"

extern "C" {
#include <libavutil/log.h>
}

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QPaintEvent>
#include <QPainter>
#include <QProcess>
#include <QScreen>
#include <QThread>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>
#include <unistd.h>
#include <vector>

using namespace pelvane;

namespace {

constexpr int areaWidth = 1920;
constexpr int areaHeight = 1080;
constexpr int fps = 60;
constexpr int cores = 2;
constexpr int seconds = 10;
constexpr int recordingRounds = 3;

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

// The frame number as 16 blocks, black for 0 and white for 1, over a row of their inverse, so a picture
// the encoder smeared reads as no number rather than a wrong one.
constexpr int counterBits = 16;
constexpr int counterBlock = 24;
const QRect counterRect(24, 24, counterBits * counterBlock, 2 * counterBlock);

void paintCounter(QPainter& painter, int number) {
    for (int bit = 0; bit < counterBits; ++bit) {
        const bool set = (number >> bit) & 1;
        const int x = counterRect.x() + bit * counterBlock;
        painter.fillRect(x, counterRect.y(), counterBlock, counterBlock, set ? Qt::white : Qt::black);
        painter.fillRect(x, counterRect.y() + counterBlock, counterBlock, counterBlock, set ? Qt::black : Qt::white);
    }
}

// The number in a decoded BGRA picture; nothing when its two rows disagree.
std::optional<int> readCounter(const uint8_t* bgra, int stride) {
    const auto bright = [&](int x, int y) { return bgra[size_t(y) * size_t(stride) + size_t(x) * 4 + 1] >= 128; };
    int number = 0;
    for (int bit = 0; bit < counterBits; ++bit) {
        const int x = counterRect.x() + bit * counterBlock + counterBlock / 2;
        const bool set = bright(x, counterRect.y() + counterBlock / 2);
        if (set == bright(x, counterRect.y() + counterBlock + counterBlock / 2)) return std::nullopt;
        number |= int(set) << bit;
    }
    return number;
}

class BusyDesktop : public QWidget {
public:
    BusyDesktop() : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint) {
        setAttribute(Qt::WA_OpaquePaintEvent);
        clock_.start();
        scheduleNext();
    }

    // The numbers painted so far, in order: each was on screen until the next one.
    const std::vector<int>& painted() const { return painted_; }

private:
    // Frames follow the clock at exactly the frame rate (a 16 ms timer would paint 62.5 a second); one
    // painted late is followed by the one due then.
    void scheduleNext() {
        const qint64 due = (int64_t(tick_) + 1) * 1000000000 / fps;
        QTimer::singleShot(int(std::max<qint64>(0, (due - clock_.nsecsElapsed()) / 1000000)), Qt::PreciseTimer, this,
                           [this] {
                               const QRect before = windowRect(tick_);
                               tick_ = std::max(tick_ + 1, int(clock_.nsecsElapsed() * fps / 1000000000));
                               update(before.united(windowRect(tick_)));
                               update(detailRect);
                               update(counterRect);
                               scheduleNext();
                           });
    }

    void paintEvent(QPaintEvent* event) override {
        QPainter painter(this);
        paintDesktop(painter, background_, event->rect(), tick_);
        if (!event->region().intersects(counterRect)) return;
        paintCounter(painter, tick_);
        if (painted_.empty() || painted_.back() != tick_) painted_.push_back(tick_);
    }
    QImage background_ = desktopBackground();
    QElapsedTimer clock_;
    int tick_ = 0;
    std::vector<int> painted_;
};

// The numbers a recording shows and those it misses: every number painted between the first and the last
// it shows (the start and stop themselves are not the path's to keep) that no picture of it shows; and of
// them, those painted in the first second after the first it shows, where an encoder still warming up loses
// frames.
struct Counted {
    int64_t pictures = 0;
    int64_t unreadable = 0;
    int64_t onScreen = 0;
    int64_t missing = 0;
    int64_t onScreenAtStart = 0;
    int64_t missingAtStart = 0;
    bool read = false;
};

Counted countFrames(const std::string& path, const std::vector<int>& painted) {
    Counted counted;
    std::set<int> shown;
    try {
        VideoReader reader(path);
        reader.read(0, INFINITY, areaWidth, areaHeight, [&](const uint8_t* bgra, int stride, double) {
            ++counted.pictures;
            if (const std::optional<int> number = readCounter(bgra, stride)) shown.insert(*number);
            else ++counted.unreadable;
            return true;
        });
    } catch (const VideoReader::ReadError& error) {
        std::printf("%s could not be read: %s\n", path.c_str(), error.what());
        return counted;
    }
    counted.read = !shown.empty();
    if (!counted.read) return counted;
    for (const int number : painted) {
        if (number < *shown.begin() || number > *shown.rbegin()) continue;
        const bool atStart = number < *shown.begin() + fps;
        ++counted.onScreen;
        counted.onScreenAtStart += atStart;
        if (shown.count(number)) continue;
        ++counted.missing;
        counted.missingAtStart += atStart;
    }
    return counted;
}

// Serves the desktop's painting for a while, sleeping between events as an application does.
void runEventLoop(int milliseconds) {
    QEventLoop loop;
    QTimer::singleShot(milliseconds, Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
}

struct Figures {
    ScreenStream::Stats stream;
    VideoWriter::Stats writer;
    Counted counted;
    qint64 readyMilliseconds = 0;  // from the writer's creation until its encoder had warmed up
};

std::string temporaryMovie(const char* name) {
    return (std::filesystem::temp_directory_path() / (name + std::to_string(getpid()) + ".mp4")).string();
}

Figures record(VideoWriter::Codec codec, QScreen* screen, const BusyDesktop& desktop) {
    const std::string path = temporaryMovie("pelvane-capture-bench-");
    std::optional<VideoWriter> writer;
    QElapsedTimer created;
    created.start();
    writer.emplace(path, VideoWriter::Options{areaWidth, areaHeight, fps, codec, false, false}, cores);
    writer->followLiveTime();
    // As the app does, the stream starts once the encoder has warmed up.
    writer->waitUntilReady();
    const qint64 ready = created.elapsed();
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
            writer->appendVideo(VideoFrame{pixels, frame.width, frame.height, frame.bytesPerRow, frame.time});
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
    Figures figures{stream.stats(), writer->finish(double(seconds)), {}, ready};
    writer.reset();
    figures.counted = countFrames(path, desktop.painted());
    std::filesystem::remove(path);
    return figures;
}

// The peer: FFmpeg grabbing the same area of the same display into x264 ultrafast, as a user runs it.
Counted recordWithFFmpeg(const BusyDesktop& desktop) {
    const std::string path = temporaryMovie("ffmpeg-capture-bench-");
    QProcess ffmpeg;
    ffmpeg.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    ffmpeg.start("ffmpeg", {"-nostdin", "-loglevel", "error", "-y", "-f", "x11grab", "-framerate", QString::number(fps),
                            "-video_size", QStringLiteral("%1x%2").arg(areaWidth).arg(areaHeight), "-i",
                            QString::fromLocal8Bit(qgetenv("DISPLAY")) + "+0,0", "-t", QString::number(seconds),
                            "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                            QString::fromStdString(path)});
    if (!ffmpeg.waitForStarted(5000)) return {};
    QElapsedTimer waited;
    waited.start();
    while (ffmpeg.state() != QProcess::NotRunning && waited.elapsed() < (seconds + 60) * 1000) runEventLoop(20);
    if (ffmpeg.state() != QProcess::NotRunning) {
        ffmpeg.kill();
        ffmpeg.waitForFinished(5000);
    }
    Counted counted = ffmpeg.exitCode() == 0 ? countFrames(path, desktop.painted()) : Counted{};
    std::filesystem::remove(path);
    return counted;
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
                "%d cores, %d s, median of %d\n",
                pinned, seconds, recordingRounds);
    struct Run {
        VideoWriter::Codec codec;
        const char* name;
        const char* stock;
    };
    const Run runs[] = {{VideoWriter::Codec::h264, "H.264", "x264 ultrafast"},
                        {VideoWriter::Codec::hevc, "HEVC", "x265 ultrafast"}};
    // Each recorder runs a few times, in turn, so all meet the same load; the line gives the median run by
    // frames missed, with the fewest and most beside it.
    struct Line {
        const char* name;
        std::vector<Figures> figures;
    };
    std::vector<Line> lines{{"H.264", {}}, {"ffmpeg", {}}, {"HEVC", {}}};
    for (int round = 0; round < recordingRounds; ++round) {
        lines[0].figures.push_back(record(runs[0].codec, app.primaryScreen(), desktop));
        lines[1].figures.push_back(Figures{{}, {}, recordWithFFmpeg(desktop)});
        lines[2].figures.push_back(record(runs[1].codec, app.primaryScreen(), desktop));
    }
    const auto percent = [](int64_t part, int64_t whole) { return whole ? 100.0 * double(part) / double(whole) : 0.0; };
    for (Line& line : lines) {
        std::vector<Figures>& all = line.figures;
        std::erase_if(all, [](const Figures& f) { return !f.counted.read; });
        if (all.empty()) {
            std::printf("%-6s no numbered frame could be read from the files\n", line.name);
            continue;
        }
        std::sort(all.begin(), all.end(), [&](const Figures& a, const Figures& b) {
            return percent(a.counted.missing, a.counted.onScreen) < percent(b.counted.missing, b.counted.onScreen);
        });
        const Figures& f = all[all.size() / 2];
        const Counted& c = f.counted;
        std::printf("%-6s missed %lld of the %lld frames shown on screen (%.1f %%; runs %.1f to %.1f %%), in the first "
                    "second %lld of %lld (%.1f %%), %lld pictures, %lld unreadable",
                    line.name, static_cast<long long>(c.missing), static_cast<long long>(c.onScreen),
                    percent(c.missing, c.onScreen), percent(all.front().counted.missing, all.front().counted.onScreen),
                    percent(all.back().counted.missing, all.back().counted.onScreen),
                    static_cast<long long>(c.missingAtStart), static_cast<long long>(c.onScreenAtStart),
                    percent(c.missingAtStart, c.onScreenAtStart), static_cast<long long>(c.pictures),
                    static_cast<long long>(c.unreadable));
        if (line.name == lines[1].name) {
            std::printf(" (x11grab, x264 ultrafast)\n");
            continue;
        }
        std::printf("; %lld of %lld ticks not captured in time, writer dropped %lld of %lld frames; encoder ready "
                    "%lld ms after the writer was made\n",
                    static_cast<long long>(f.stream.late), static_cast<long long>(f.stream.ticks + f.stream.late),
                    static_cast<long long>(f.writer.droppedFrames),
                    static_cast<long long>(f.writer.videoFrames + f.writer.droppedFrames),
                    static_cast<long long>(f.readyMilliseconds));
    }
    std::printf("goal: HEVC misses <= 1 %% of the frames shown, in the first second too\n");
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
