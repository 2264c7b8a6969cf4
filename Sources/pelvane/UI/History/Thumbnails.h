#pragma once

#include <QCache>
#include <QHash>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QThreadPool>
#include <functional>
#include <vector>

namespace pelvane {

// Still previews of capture files, decoded on a low-priority pool to at most 700 pixels a side and kept
// in a bounded cache, so cards scrolled back into view show at once.
class Thumbnails : public QObject {
    Q_OBJECT
public:
    static constexpr int maxPixelSize = 700;

    // A video's first frame at most maxSide pixels a side; null when it cannot be read. Runs on the pool.
    using VideoFrameReader = std::function<QImage(const QString& path, int maxSide)>;

    explicit Thumbnails(QObject* parent = nullptr);
    ~Thumbnails() override;
    static Thumbnails& shared();

    void setVideoFrameReader(VideoFrameReader reader) { videoFrames_ = std::move(reader); }

    // The cached thumbnail of `key`, else a null image and a decode is started; `done` runs on this
    // thread with the result while `receiver` lives.
    QImage request(const QString& path, bool video, const QString& key, QObject* receiver,
                   std::function<void(const QImage&)> done);
    // Waits for every running decode; for tests and benchmarks.
    void waitForDone();

    // An image file's first image, scaled while decoding so that neither side exceeds maxSide; null when
    // it cannot be read. Any thread.
    static QImage decodeImage(const QString& path, int maxSide);
    // A movie's first picture, scaled down so that neither side exceeds maxSide; the default video reader.
    static QImage decodeVideo(const QString& path, int maxSide);
    // The first image in full, also beyond Qt's default allocation limit; null when it cannot be read.
    static QImage firstImage(const QString& path);

private:
    struct Waiter {
        QPointer<QObject> receiver;
        std::function<void(const QImage&)> done;
    };
    void finish(const QString& key, const QImage& image);

    QThreadPool pool_;
    QCache<QString, QImage> cache_;
    QHash<QString, std::vector<Waiter>> pending_;
    VideoFrameReader videoFrames_;
};

}  // namespace pelvane
