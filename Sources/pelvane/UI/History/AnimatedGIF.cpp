#include "UI/History/AnimatedGIF.h"

#include "GIFEncoding/GIFReader.h"
#include "GIFEncoding/GIFScaler.h"

#include <QCoreApplication>
#include <QFile>
#include <QThreadPool>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace pelvane {

namespace {

using Clock = std::chrono::steady_clock;

// One worker per playing preview: at most two cards are highlighted, the rest are previews just stopped.
QThreadPool& workers() {
    static QThreadPool* pool = [] {
        auto* p = new QThreadPool;
        p->setMaxThreadCount(4);
        p->setExpiryTimeout(5000);
        return p;
    }();
    return *pool;
}

}  // namespace

struct AnimatedGIF::Playback {
    QString path;
    QSize box;
    std::mutex lock;
    std::condition_variable wake;
    bool stopped = false;
    // Also seen by the reader, which gives up a frame half decoded.
    std::atomic<bool> halt{false};
    std::optional<QImage> waiting;
    // Read and written on the GUI thread only.
    AnimatedGIF* owner = nullptr;

    // Sleeps until `due`; false when stopped meanwhile.
    bool sleepUntil(Clock::time_point due) {
        std::unique_lock guard(lock);
        return !wake.wait_until(guard, due, [&] { return stopped; });
    }
    // Hands a frame over, replacing one the GUI thread has not taken yet.
    void offer(QImage image, const std::shared_ptr<Playback>& self) {
        bool post = false;
        {
            std::lock_guard guard(lock);
            if (stopped) return;
            post = !waiting;
            waiting = std::move(image);
        }
        if (post)
            QMetaObject::invokeMethod(QCoreApplication::instance(), [self] {
                if (self->owner) self->owner->take();
            }, Qt::QueuedConnection);
    }

    void run(const std::shared_ptr<Playback>& self) {
        // A file that can't be read leaves the preview empty.
        const std::unique_ptr<GIFReader> reader = GIFReader::open(QFile::encodeName(path).toStdString());
        if (!reader) return;
        reader->setStop(&halt);
        GIFScaler scaler(reader->width(), reader->height(), box.width(), box.height());
        int count = reader->frameCount();
        Clock::time_point due = Clock::now();
        for (int index = 0; !halt;) {
            const GIFCanvas* canvas = reader->canvas(index);
            if (!canvas) {
                // Damage from this frame on: what comes before it plays on its own.
                if (index == 0 || halt) return;
                count = index;
                index = 0;
                continue;
            }
            scaler.update(*canvas, reader->takeChanges());
            const RgbaImage& scaled = scaler.image();
            QImage image = QImage(scaled.pixels.data(), scaled.width, scaled.height, scaled.width * 4, QImage::Format_RGBA8888)
                               .convertToFormat(QImage::Format_ARGB32_Premultiplied);
            if (!sleepUntil(due)) return;
            offer(std::move(image), self);
            if (count == 1) return;
            // Delays under 0.02 s are shown as 0.02 s; a worker that fell behind goes on from now.
            due = std::max(due, Clock::now() - std::chrono::milliseconds(100)) +
                  std::chrono::duration_cast<Clock::duration>(
                      std::chrono::duration<double>(std::max(reader->delaySeconds(index), 0.02)));
            index = (index + 1) % count;
        }
    }
};

AnimatedGIF::AnimatedGIF(const QString& path, QSize box, QObject* parent)
    : QObject(parent), playback_(std::make_shared<Playback>()) {
    playback_->path = path;
    playback_->box = box.expandedTo(QSize(1, 1));
    playback_->owner = this;
    workers().start([playback = playback_] { playback->run(playback); });
}

AnimatedGIF::~AnimatedGIF() {
    playback_->owner = nullptr;
    playback_->halt = true;
    {
        std::lock_guard guard(playback_->lock);
        playback_->stopped = true;
        playback_->waiting.reset();
    }
    playback_->wake.notify_all();
}

void AnimatedGIF::take() {
    std::optional<QImage> image;
    {
        std::lock_guard guard(playback_->lock);
        image.swap(playback_->waiting);
    }
    if (!image) return;
    frame_ = std::move(*image);
    ++shown_;
    emit frameChanged();
}

void AnimatedGIF::waitForStopped() { workers().waitForDone(); }

}  // namespace pelvane
