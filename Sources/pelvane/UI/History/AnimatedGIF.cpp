#include "UI/History/AnimatedGIF.h"

#include "GIFEncoding/GIFReader.h"
#include "GIFEncoding/GIFScaler.h"

#include <QFile>
#include <algorithm>
#include <chrono>

namespace pelvane {

namespace {

void play(const QString& path, QSize box, const std::shared_ptr<CardPlayback::Handoff>& handoff) {
    using Clock = std::chrono::steady_clock;
    // A file that can't be read leaves the preview empty.
    const std::unique_ptr<GIFReader> reader = GIFReader::open(QFile::encodeName(path).toStdString());
    if (!reader) return;
    reader->setStop(&handoff->halt);
    GIFScaler scaler(reader->width(), reader->height(), box.width(), box.height());
    int count = reader->frameCount();
    Clock::time_point due = Clock::now();
    for (int index = 0; !handoff->halt;) {
        const GIFCanvas* canvas = reader->canvas(index);
        if (!canvas) {
            // Damage from this frame on: what comes before it plays on its own.
            if (index == 0 || handoff->halt) return;
            count = index;
            index = 0;
            continue;
        }
        scaler.update(*canvas, reader->takeChanges());
        const RgbaImage& scaled = scaler.image();
        QImage image = QImage(scaled.pixels.data(), scaled.width, scaled.height, scaled.width * 4, QImage::Format_RGBA8888)
                           .convertToFormat(QImage::Format_ARGB32_Premultiplied);
        if (!handoff->sleepUntil(due)) return;
        handoff->offer(std::move(image), handoff);
        if (count == 1) return;
        // Delays under 0.02 s are shown as 0.02 s; a worker that fell behind goes on from now.
        due = std::max(due, Clock::now() - std::chrono::milliseconds(100)) +
              std::chrono::duration_cast<Clock::duration>(
                  std::chrono::duration<double>(std::max(reader->delaySeconds(index), 0.02)));
        index = (index + 1) % count;
    }
}

}  // namespace

AnimatedGIF::AnimatedGIF(const QString& path, QSize box, QObject* parent) : CardPlayback(parent) {
    start([path, box = box.expandedTo(QSize(1, 1))](const std::shared_ptr<Handoff>& handoff) { play(path, box, handoff); });
}

}  // namespace pelvane
