#include "UI/History/Thumbnails.h"

#include "VideoWriting/VideoReader.h"

#include "History/MediaProbe.h"

#include <QFile>
#include <QImageReader>
#include <QThread>

namespace pelvane {

namespace {

// Several stitched high-resolution screens pass Qt's default limit of 128 MB.
constexpr int allocationLimitMB = 2048;

QSize bounded(QSize size, int maxSide) {
    if (size.width() <= maxSide && size.height() <= maxSide) return size;
    return size.scaled(maxSide, maxSide, Qt::KeepAspectRatio).expandedTo(QSize(1, 1));
}

}  // namespace

Thumbnails::Thumbnails(QObject* parent) : QObject(parent), videoFrames_(&Thumbnails::decodeVideo) {
    pool_.setMaxThreadCount(2);
    pool_.setThreadPriority(QThread::LowPriority);
    cache_.setMaxCost(96 * 1024);  // KiB
}

Thumbnails::~Thumbnails() { pool_.waitForDone(); }

Thumbnails& Thumbnails::shared() {
    static Thumbnails* thumbnails = new Thumbnails;
    return *thumbnails;
}

QImage Thumbnails::decodeVideo(const QString& path, int maxSide) {
    const std::optional<VideoReader::Picture> picture = VideoReader::firstPicture(QFile::encodeName(path).toStdString());
    if (!picture || picture->width <= 0 || picture->height <= 0) return {};
    const QImage frame(picture->bgra.data(), picture->width, picture->height, picture->width * 4, QImage::Format_RGB32);
    if (frame.width() <= maxSide && frame.height() <= maxSide) return frame.copy();
    return frame.scaled(maxSide, maxSide, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

QImage Thumbnails::decodeImage(const QString& path, int maxSide) {
    QImageReader reader(path);
    reader.setDecideFormatFromContent(true);
    reader.setAllocationLimit(allocationLimitMB);
    // HEIF has no Qt reader here: libheif decodes it whole.
    if (!reader.canRead()) {
        const QImage full = MediaProbe::image(path);
        if (full.isNull()) return {};
        const QSize size = bounded(full.size(), maxSide);
        return size == full.size() ? full : full.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    }
    const QSize size = reader.size();
    if (size.isValid()) {
        const QSize target = bounded(size, maxSide);
        if (target != size) reader.setScaledSize(target);
    }
    QImage image = reader.read();
    if (image.isNull()) return {};
    const QSize target = bounded(image.size(), maxSide);
    return target == image.size() ? image : image.scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

QImage Thumbnails::firstImage(const QString& path) {
    QImageReader reader(path);
    reader.setDecideFormatFromContent(true);
    reader.setAllocationLimit(allocationLimitMB);
    return reader.canRead() ? reader.read() : MediaProbe::image(path);
}

QImage Thumbnails::request(const QString& path, bool video, const QString& key, QObject* receiver,
                           std::function<void(const QImage&)> done) {
    if (const QImage* cached = cache_.object(key)) return *cached;
    auto& waiters = pending_[key];
    const bool running = !waiters.empty();
    waiters.push_back({receiver, std::move(done)});
    if (running) return {};
    const VideoFrameReader videoFrames = videoFrames_;
    QPointer<Thumbnails> self(this);
    pool_.start([self, path, video, key, videoFrames] {
        const QImage image = video ? (videoFrames ? videoFrames(path, maxPixelSize) : QImage())
                                   : decodeImage(path, maxPixelSize);
        QMetaObject::invokeMethod(self.data(), [self, key, image] {
            if (self) self->finish(key, image);
        }, Qt::QueuedConnection);
    });
    return {};
}

void Thumbnails::finish(const QString& key, const QImage& image) {
    const std::vector<Waiter> waiters = pending_.take(key);
    if (!image.isNull()) cache_.insert(key, new QImage(image), std::max<qsizetype>(1, image.sizeInBytes() / 1024));
    for (const Waiter& waiter : waiters)
        if (waiter.receiver) waiter.done(image);
}

void Thumbnails::waitForDone() { pool_.waitForDone(); }

}  // namespace pelvane
