#include "UI/History/VideoPreview.h"

#include "VideoWriting/VideoReader.h"

#include <QCoreApplication>
#include <QFile>
#include <QThreadPool>
#include <QTransform>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <limits>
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

// The size, in the stored orientation, that covers `box` once turned upright; never above the stored size.
QSize coveringSize(QSize stored, int turn, QSize box) {
    const bool sideways = turn == 90 || turn == 270;
    const QSize upright = sideways ? stored.transposed() : stored;
    QSize size = upright.scaled(box.expandedTo(QSize(1, 1)), Qt::KeepAspectRatioByExpanding);
    if (size.width() > upright.width() || size.height() > upright.height()) size = upright;
    size = size.expandedTo(QSize(1, 1));
    return sideways ? size.transposed() : size;
}

}  // namespace

struct VideoPreview::Playback {
    QString path;
    QSize box;
    std::mutex lock;
    std::condition_variable wake;
    bool stopped = false;
    std::optional<QImage> waiting;
    // Read and written on the GUI thread only.
    VideoPreview* owner = nullptr;

    bool stopRequested() {
        std::lock_guard guard(lock);
        return stopped;
    }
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
        try {
            VideoReader reader(QFile::encodeName(path).toStdString());
            const int turn = reader.rotation();
            const QSize size = coveringSize(QSize(reader.width(), reader.height()), turn, box);
            const double rate = reader.framesPerSecond();
            const auto interval = std::chrono::duration<double>(rate > 0 ? 1 / rate : 1.0 / 30);
            while (!stopRequested()) {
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
                        if (!sleepUntil(last)) return false;
                        QImage image(size, QImage::Format_RGB32);
                        for (int y = 0; y < size.height(); ++y)
                            std::memcpy(image.scanLine(y), bgra + size_t(stride) * size_t(y), size_t(size.width()) * 4);
                        if (turn) image = image.transformed(QTransform().rotate(turn));
                        any = true;
                        offer(std::move(image), self);
                        return !stopRequested();
                    },
                    [&](double time) {
                        // A picture due more than a frame ago is not worth scaling.
                        return !stopRequested() && Clock::now() <= due(time) + interval;
                    });
                if (!any) return;
                // The last picture keeps its time on screen before the loop starts again.
                if (!sleepUntil(std::max(last + std::chrono::duration_cast<Clock::duration>(interval),
                                         begun + std::chrono::milliseconds(100))))
                    return;
            }
        } catch (const VideoReader::ReadError&) {
            // A file that can't be played leaves the preview empty.
        }
    }
};

VideoPreview::VideoPreview(const QString& path, QSize box, QObject* parent)
    : QObject(parent), playback_(std::make_shared<Playback>()) {
    playback_->path = path;
    playback_->box = box;
    playback_->owner = this;
    workers().start([playback = playback_] { playback->run(playback); });
}

VideoPreview::~VideoPreview() {
    playback_->owner = nullptr;
    {
        std::lock_guard guard(playback_->lock);
        playback_->stopped = true;
        playback_->waiting.reset();
    }
    playback_->wake.notify_all();
}

void VideoPreview::take() {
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

void VideoPreview::waitForStopped() { workers().waitForDone(); }

}  // namespace pelvane
