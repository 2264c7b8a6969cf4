#include "UI/History/VideoPreview.h"

#include "VideoWriting/VideoReader.h"

#include <QFile>
#include <QTransform>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

namespace pelvane {

namespace {

// The size, in the stored orientation, that covers `box` once turned upright; never above the stored size.
QSize coveringSize(QSize stored, int turn, QSize box) {
    const bool sideways = turn == 90 || turn == 270;
    const QSize upright = sideways ? stored.transposed() : stored;
    QSize size = upright.scaled(box.expandedTo(QSize(1, 1)), Qt::KeepAspectRatioByExpanding);
    if (size.width() > upright.width() || size.height() > upright.height()) size = upright;
    size = size.expandedTo(QSize(1, 1));
    return sideways ? size.transposed() : size;
}

void play(const QString& path, QSize box, const std::shared_ptr<CardPlayback::Handoff>& handoff) {
    using Clock = std::chrono::steady_clock;
    try {
        VideoReader reader(QFile::encodeName(path).toStdString(), true);
        const int turn = reader.rotation();
        const QSize size = coveringSize(QSize(reader.width(), reader.height()), turn, box);
        const double rate = reader.framesPerSecond();
        const auto interval = std::chrono::duration<double>(rate > 0 ? 1 / rate : 1.0 / 30);
        while (!handoff->stopRequested()) {
            const Clock::time_point begun = Clock::now();
            // The clock starts with the first picture, so opening and seeking don't make it late.
            std::optional<Clock::time_point> start;
            double first = 0;
            Clock::time_point last = begun;
            const auto due = [&](double time) {
                if (!std::isfinite(time)) return Clock::now();
                if (!start) {
                    start = Clock::now();
                    first = time;
                }
                return *start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(time - first));
            };
            bool any = false;
            reader.read(
                0, std::numeric_limits<double>::infinity(), size.width(), size.height(),
                [&](const uint8_t* bgra, int stride, double time) {
                    last = due(time);
                    if (!handoff->sleepUntil(last)) return false;
                    QImage image(size, QImage::Format_RGB32);
                    for (int y = 0; y < size.height(); ++y)
                        std::memcpy(image.scanLine(y), bgra + size_t(stride) * size_t(y), size_t(size.width()) * 4);
                    if (turn) image = image.transformed(QTransform().rotate(turn));
                    any = true;
                    handoff->offer(std::move(image), handoff);
                    return !handoff->stopRequested();
                },
                [&](double time) {
                    // A picture due more than a frame ago is not worth scaling.
                    return !handoff->stopRequested() && Clock::now() <= due(time) + interval;
                });
            if (!any) return;
            // The last picture keeps its time on screen before the loop starts again.
            if (!handoff->sleepUntil(std::max(last + std::chrono::duration_cast<Clock::duration>(interval),
                                     begun + std::chrono::milliseconds(100))))
                return;
        }
    } catch (const VideoReader::ReadError&) {
        // A file that can't be played leaves the preview empty.
    }
}

}  // namespace

VideoPreview::VideoPreview(const QString& path, QSize box, QObject* parent) : CardPlayback(parent) {
    start([path, box](const std::shared_ptr<Handoff>& handoff) { play(path, box, handoff); });
}

}  // namespace pelvane
