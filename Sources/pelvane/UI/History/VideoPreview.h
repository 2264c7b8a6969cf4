#pragma once

#include <QImage>
#include <QObject>
#include <QSize>
#include <memory>

namespace pelvane {

// A video playing muted, without controls, in an endless loop, for as long as it lives; the card paints
// its latest frame. A worker decodes and scales each picture to just cover the card, paced to the
// pictures' times: a picture already late is left out unscaled, and at most one waits for the GUI thread
// (a newer one replaces it). Destroying the preview stops the worker without waiting for it.
class VideoPreview : public QObject {
    Q_OBJECT
public:
    // `box` is the area to cover, in device pixels.
    VideoPreview(const QString& path, QSize box, QObject* parent = nullptr);
    ~VideoPreview() override;
    // Empty until the first frame arrives, and for a file that can't be played.
    QImage frame() const { return frame_; }
    // Frames taken by the GUI thread so far.
    int framesShown() const { return shown_; }

    // Waits until every stopped preview's worker has ended; for tests and benchmarks.
    static void waitForStopped();

signals:
    void frameChanged();

private:
    struct Playback;
    void take();

    std::shared_ptr<Playback> playback_;
    QImage frame_;
    int shown_ = 0;
};

}  // namespace pelvane
