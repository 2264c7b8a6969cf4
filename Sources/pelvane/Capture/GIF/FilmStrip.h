#pragma once

#include <QImage>
#include <QWidget>
#include <functional>
#include <optional>
#include <vector>

namespace pelvane {

// A strip of thumbnails spanning a whole clip, split into equal frames: the kept range framed in yellow
// between two handles, the frames outside it shaded, and a white playhead. Dragging a handle moves the
// first or last kept frame; dragging anywhere else moves the playhead within the kept range.
class FilmStrip : public QWidget {
public:
    enum class Drag { start, end, playhead };

    // The width of each handle, and the margin kept free at each end.
    static constexpr double handle = 12;

    FilmStrip(int frameCount, std::vector<QImage> thumbnails, QWidget* parent = nullptr);

    // Called after every drag step.
    std::function<void()> onChange;

    int frameCount() const { return frameCount_; }
    int start() const { return start_; }
    int end() const { return end_; }  // inclusive
    int playhead() const { return playhead_; }
    void setPlayhead(int frame);
    void setThumbnails(std::vector<QImage> thumbnails);
    const std::vector<QImage>& thumbnails() const { return thumbnails_; }
    // Starts over with another clip: all of it kept, the playhead on its first frame. A strip of no frames
    // is an empty track that takes no drags.
    void setFrames(int frameCount, std::vector<QImage> thumbnails);

    // The frame under a horizontal position, clamped to the frames.
    int indexAt(double x) const;
    // The left edge of frame i on the track; x(frameCount) is the track's right end.
    double x(int i) const;

    QSize sizeHint() const override { return {400, 44}; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void step(double px);

    int frameCount_;
    std::vector<QImage> thumbnails_;
    int start_ = 0;
    int end_;
    int playhead_ = 0;
    std::optional<Drag> dragging_;
};

}  // namespace pelvane
