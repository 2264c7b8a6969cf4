#pragma once

#include <QImage>
#include <QObject>
#include <QSize>
#include <memory>

namespace pelvane {

// A GIF playing in an endless loop for as long as it lives; the card paints its latest frame. A worker
// composes each frame from what it changes and scales it to fit the card, paced to the frames' delays, with
// the GIF reader's bounds, so a huge canvas costs what its frames cover, never the GUI thread. At most one
// frame waits for the GUI thread (a newer one replaces it). Destroying the preview stops the worker without
// waiting for it.
class AnimatedGIF : public QObject {
    Q_OBJECT
public:
    // `box` is the area to fit, in device pixels.
    AnimatedGIF(const QString& path, QSize box, QObject* parent = nullptr);
    ~AnimatedGIF() override;
    // Empty until the first frame arrives, and for a file that can't be read.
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
