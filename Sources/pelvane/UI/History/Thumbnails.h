#pragma once

#include <QCache>
#include <QHash>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QThreadPool>
#include <functional>
#include <vector>

namespace pelvane {

// Still previews of capture files, decoded on a low-priority pool to at most 700 pixels a side and kept
// in a bounded cache, so cards scrolled back into view show at once. The newest request is decoded first,
// and a request whose receivers are all gone is dropped before it starts.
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

    // The cached thumbnail of `key`, else a null image and a decode is queued; `done` runs on this
    // thread with the result while `receiver` lives.
    QImage request(const QString& path, bool video, const QString& key, QObject* receiver,
                   std::function<void(const QImage&)> done);
    // Drops the receiver's requests that have not started (its card left the view).
    void forget(QObject* receiver);
    // Runs every queued decode to its end and delivers the results; for tests and benchmarks.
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
    struct Job {
        QString path;
        bool video = false;
        std::vector<Waiter> waiters;
        bool running = false;
    };
    static constexpr int workers = 2;
    void pump();
    void finish(const QString& key, const QImage& image);

    QThreadPool pool_;
    QCache<QString, QImage> cache_;
    QHash<QString, Job> pending_;
    // Keys waiting to start, oldest first.
    QStringList queue_;
    int running_ = 0;
    VideoFrameReader videoFrames_;
};

}  // namespace pelvane
