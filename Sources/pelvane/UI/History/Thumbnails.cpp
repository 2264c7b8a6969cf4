/*
 * Decodes small previews on low-priority pool threads and keeps them in a memory cache. A request
 * is answered from the cache or joins the job pending under its key; pump starts the newest queued
 * jobs, and finish, posted back to this object's thread, caches the picture, calls the waiters and
 * pumps again. The cache, queue, pending jobs and running count have no lock, so request, forget
 * and waitForDone belong on that same thread. Workers get copies of what they need.
 */
#include "UI/History/Thumbnails.h"

#include "VideoWriting/VideoReader.h"

#include "GIFEncoding/GIFReader.h"
#include "GIFEncoding/GIFScaler.h"
#include "History/MediaProbe.h"
#include "Platform/Log.h"
#include "Platform/Shutdown.h"

#include <QCoreApplication>
#include <QFile>
#include <QImageReader>
#include <QThread>
#include <fcntl.h>

namespace pelvane {

namespace {

// Several stitched high-resolution screens pass Qt's default limit of 128 MB.
constexpr int allocationLimitMB = 2048;

QSize bounded(QSize size, int maxSide) {
    // Never enlarges. A very thin picture keeps at least one pixel: 10000 × 10 within 100 would be
    // 100 × 0 and becomes 100 × 1.
    if (size.width() <= maxSide && size.height() <= maxSide) return size;
    return size.scaled(maxSide, maxSide, Qt::KeepAspectRatio).expandedTo(QSize(1, 1));
}

}  // namespace

Thumbnails::Thumbnails(QObject* parent) : QObject(parent), videoFrames_(&Thumbnails::decodeVideo) {
    // The same limit as in pump, so a started job gets a thread and waiting jobs stay in queue_,
    // where they can still be reordered or dropped.
    pool_.setMaxThreadCount(workers);
    pool_.setThreadPriority(QThread::LowPriority);
    cache_.setMaxCost(96 * 1024);  // KiB
}

// Running decodes post their result to this object, so they must end before its members go.
Thumbnails::~Thumbnails() { pool_.waitForDone(); }

Thumbnails& Thumbnails::shared() {
    static Thumbnails* thumbnails = [] {
        auto* made = new Thumbnails;
        // Previews nobody will see are not decoded once the program quits; the one being decoded is waited for.
        Shutdown::track(&made->pool_, true);
        return made;
    }();
    return *thumbnails;
}

QImage Thumbnails::decodeVideo(const QString& path, int maxSide) {
    // Scaled while converting, and turned upright as the file's rotation tag says.
    // Only movies of ours, read in bounded time; the quit stops it rather than wait.
    std::optional<VideoReader::Picture> picture =
        VideoReader::firstPicture(QFile::encodeName(path).toStdString(), maxSide, true);
    if (!picture || picture->width <= 0 || picture->height <= 0) return {};
    // The picture moves to the heap because the QImage only points at its pixels. The cleanup
    // function deletes it when the last image sharing them is gone.
    auto* pixels = new VideoReader::Picture(std::move(*picture));
    return QImage(pixels->bgra.data(), pixels->width, pixels->height, pixels->width * 4, QImage::Format_RGB32,
                  [](void* owned) { delete static_cast<VideoReader::Picture*>(owned); }, pixels);
}

QImage Thumbnails::decodeImage(const QString& path, int maxSide) {
    // A GIF's first frame composed on its canvas from what it covers, with the reader's bounds, and scaled
    // as it is composed: a huge canvas is never held whole.
    MediaProbe::PixelSize header;
    if (MediaProbe::gifHeaderSizeAt(AT_FDCWD, QFile::encodeName(path).constData(), header)) {
        const std::unique_ptr<GIFReader> gif = GIFReader::open(QFile::encodeName(path).toStdString());
        const GIFCanvas* canvas = gif ? gif->canvas(0) : nullptr;
        // Once the header says GIF, a failure ends here; the Qt reader is not tried.
        if (!canvas) return {};
        GIFScaler scaler(gif->width(), gif->height(), maxSide, maxSide);
        scaler.update(*canvas, {});
        const RgbaImage& scaled = scaler.image();
        // The inner QImage borrows the scaler's pixels, which die on return, hence the deep copy.
        return QImage(scaled.pixels.data(), scaled.width, scaled.height, scaled.width * 4, QImage::Format_RGBA8888).copy();
    }
    RegularFileDevice file(path, MediaProbe::maxImageBytes);
    if (!file.isOpen()) return {};
    QImageReader reader(&file);
    reader.setAllocationLimit(allocationLimitMB);
    // HEIF has no Qt reader here: libheif decodes it whole.
    if (!MediaProbe::qtCaptureFormat(reader) || !reader.canRead()) {
        const QImage full = MediaProbe::image(path);
        if (full.isNull()) return {};
        const QSize size = bounded(full.size(), maxSide);
        // The target already has the right proportions; ignoring the ratio here gives exactly that
        // size, including a side raised to 1.
        return size == full.size() ? full : full.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    }
    const QSize size = reader.size();
    // With the size known before decoding, the reader can scale as it reads and may never hold the
    // full picture.
    if (size.isValid()) {
        const QSize target = bounded(size, maxSide);
        if (target != size) reader.setScaledSize(target);
    }
    QImage image = reader.read();
    if (image.isNull()) return {};
    // Catches images whose size was not known beforehand.
    const QSize target = bounded(image.size(), maxSide);
    return target == image.size() ? image : image.scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

// Reads at full size, without the GIF branch or the bounds of decodeImage.
QImage Thumbnails::firstImage(const QString& path) {
    RegularFileDevice file(path, MediaProbe::maxImageBytes);
    if (!file.isOpen()) return {};
    QImageReader reader(&file);
    reader.setAllocationLimit(allocationLimitMB);
    return MediaProbe::qtCaptureFormat(reader) && reader.canRead() ? reader.read() : MediaProbe::image(path);
}

QImage Thumbnails::request(const QString& path, bool video, const QString& key, QObject* receiver,
                           std::function<void(const QImage&)> done) {
    // A cached picture is returned directly and `done` is not called. Otherwise the result is null
    // and `done` follows later, with a null image if decoding fails.
    if (const QImage* cached = cache_.object(key)) return *cached;
    auto it = pending_.find(key);
    // The key alone identifies a job: a second request under a pending key joins it, and its own
    // path and `video` are ignored.
    if (it == pending_.end()) it = pending_.insert(key, Job{path, video, {}, false});
    it->waiters.push_back({receiver, std::move(done)});
    // A running job is not queued again, which would decode it twice; finish serves the new waiter
    // too.
    if (!it->running) {
        // Asked again: it is the newest request now.
        queue_.removeOne(key);
        queue_.push_back(key);
        pump();
    }
    return {};
}

void Thumbnails::forget(QObject* receiver) {
    for (auto it = pending_.begin(); it != pending_.end();) {
        std::erase_if(it->waiters, [receiver](const Waiter& w) { return !w.receiver || w.receiver == receiver; });
        // A running job stays listed even without waiters, so a new request can still join it, and
        // its picture still reaches the cache.
        if (it->waiters.empty() && !it->running) {
            queue_.removeOne(it.key());
            it = pending_.erase(it);
        } else {
            ++it;
        }
    }
}

void Thumbnails::pump() {
    if (Shutdown::begun()) return;
    while (running_ < workers && !queue_.isEmpty()) {
        // Newest first: the cards just scrolled into view.
        const QString key = queue_.takeLast();
        Job& job = pending_[key];
        std::erase_if(job.waiters, [](const Waiter& w) { return !w.receiver; });
        if (job.waiters.empty()) {
            pending_.remove(key);
            continue;
        }
        job.running = true;
        ++running_;
        const VideoFrameReader videoFrames = videoFrames_;
        QPointer<Thumbnails> self(this);
        pool_.start([self, path = job.path, video = job.video, key, videoFrames] {
            appLog("Thumbnails").debug("decoding the preview of %s", qPrintable(path));
            const QImage image = video ? (videoFrames ? videoFrames(path, maxPixelSize) : QImage())
                                       : decodeImage(path, maxPixelSize);
            if (image.isNull()) appLog("Thumbnails").debug("no preview can be made of %s", qPrintable(path));
            // Queued to the object's thread, since the worker must not touch the cache or the
            // jobs. The pointer is checked again when the call arrives.
            QMetaObject::invokeMethod(self.data(), [self, key, image] {
                if (self) self->finish(key, image);
            }, Qt::QueuedConnection);
        });
    }
}

void Thumbnails::finish(const QString& key, const QImage& image) {
    --running_;
    // The job leaves pending_ before any callback runs, so a waiter may call request or forget
    // without disturbing this loop.
    const std::vector<Waiter> waiters = pending_.take(key).waiters;
    // Costs are in KiB like the cache limit: 80000 bytes count as 78, and a tiny picture counts as
    // 1 rather than nothing. Failures are not cached, so a later request tries again.
    if (!image.isNull()) cache_.insert(key, new QImage(image), std::max<qsizetype>(1, image.sizeInBytes() / 1024));
    for (const Waiter& waiter : waiters)
        if (waiter.receiver) waiter.done(image);
    pump();
}

void Thumbnails::waitForDone() {
    // An idle pool is not enough: running_ drops only in finish, whose calls are still posted and
    // are delivered here. Each finish may start further jobs, hence the loop.
    while (running_ > 0) {
        pool_.waitForDone();
        QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
    }
}

}  // namespace pelvane
