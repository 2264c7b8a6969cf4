/*
 * Maps between clip frames and widget pixels, and uses that mapping both to paint the strip and to
 * turn mouse positions into a kept range and a playhead. x and indexAt are the two directions of
 * the mapping. A press decides what is being dragged, and step then applies that press and each
 * later move until the release. Frame numbers are the only lasting state, so a resize needs no
 * recalculation.
 */
#include "Capture/GIF/FilmStrip.h"

#include <QAccessibleWidget>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>

namespace pelvane {

namespace {

const QColor yellow(255, 204, 0);

// The strip is a slider to assistive tools; its label is the widget's accessible name.
QAccessibleInterface* sliderInterface(const QString&, QObject* object) {
    // FilmStrip declares no Q_OBJECT, so its class name can't tell it from a plain QWidget; the
    // cast does. Null leaves other objects to Qt's remaining factories.
    if (auto* strip = dynamic_cast<FilmStrip*>(object)) return new QAccessibleWidget(strip, QAccessible::Slider);
    return nullptr;
}

}  // namespace

FilmStrip::FilmStrip(int frameCount, std::vector<QImage> thumbnails, QWidget* parent)
    : QWidget(parent), frameCount_(frameCount), thumbnails_(std::move(thumbnails)), end_(std::max(frameCount - 1, 0)) {
    static const bool installed = [] {
        QAccessible::installFactory(sliderInterface);
        return true;
    }();
    (void)installed;
    setAccessibleName(QStringLiteral("Kept part of the GIF"));
    setMinimumHeight(44);
    setMaximumHeight(44);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

// Clamps to the whole clip, not to the kept range as a drag does, and doesn't call onChange.
void FilmStrip::setPlayhead(int frame) {
    playhead_ = std::clamp(frame, 0, std::max(frameCount_ - 1, 0));
    update();
}

void FilmStrip::setThumbnails(std::vector<QImage> thumbnails) {
    thumbnails_ = std::move(thumbnails);
    update();
}

void FilmStrip::setFrames(int frameCount, std::vector<QImage> thumbnails) {
    frameCount_ = std::max(frameCount, 0);
    thumbnails_ = std::move(thumbnails);
    start_ = 0;
    end_ = std::max(frameCount_ - 1, 0);
    playhead_ = 0;
    dragging_.reset();
    update();
}

// A 400 pixel wide strip has a 376 pixel track, so with 94 frames each takes 4 pixels and x(10) is
// 12 + 40 = 52. Counting no frames as one avoids a division by zero.
double FilmStrip::x(int i) const {
    const double n = std::max(frameCount_, 1);
    return handle + double(i) / n * (width() - 2 * handle);
}

int FilmStrip::indexAt(double px) const {
    const double span = std::max(width() - 2 * handle, 1.0);
    const int i = int(std::floor((px - handle) / span * frameCount_));
    return std::clamp(i, 0, std::max(frameCount_ - 1, 0));
}

void FilmStrip::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF bounds = rect();
    const QRectF track = bounds.adjusted(handle, 3, -handle, -3);

    p.save();
    QPainterPath clip;
    clip.addRoundedRect(track, 4, 4);
    p.setClipPath(clip);
    p.fillRect(track, Qt::black);
    if (frameCount_ == 0) {
        p.restore();
        return;
    }
    if (!thumbnails_.empty()) {
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        const double w = track.width() / double(thumbnails_.size());
        for (size_t j = 0; j < thumbnails_.size(); ++j)
            p.drawImage(QRectF(track.left() + double(j) * w, track.top(), w, track.height()), thumbnails_[j]);
    }
    // end_ is inclusive, so the kept part stops at the left edge of the frame after it, x(end_ +
    // 1).
    const QColor shade(0, 0, 0, int(std::lround(0.55 * 255)));
    p.fillRect(QRectF(track.left(), track.top(), x(start_) - track.left(), track.height()), shade);
    p.fillRect(QRectF(x(end_ + 1), track.top(), track.right() - x(end_ + 1), track.height()), shade);
    p.restore();

    const QRectF frame(x(start_) - handle, bounds.top(), x(end_ + 1) - x(start_) + 2 * handle, bounds.height());
    // The 3 pixel pen is centred on its path; the inset of 1.5 keeps the whole line inside the
    // frame.
    p.setPen(QPen(yellow, 3));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(frame.adjusted(1.5, 1.5, -1.5, -1.5), 6, 6);
    p.setPen(Qt::NoPen);
    p.setBrush(yellow);
    p.drawRoundedRect(QRectF(frame.left(), frame.top(), handle, frame.height()), 5, 5);
    p.drawRoundedRect(QRectF(frame.right() - handle, frame.top(), handle, frame.height()), 5, 5);

    p.fillRect(QRectF(x(playhead_) - 1, bounds.top() + 1, 2, bounds.height() - 2), Qt::white);
}

void FilmStrip::mousePressEvent(QMouseEvent* event) {
    if (frameCount_ == 0) return;
    const double px = event->position().x();
    // Each handle is grabbed within 12 pixels of its centre, which reaches 6 pixels past either
    // side. Where both zones overlap, the start handle wins.
    if (std::abs(px - (x(start_) - handle / 2)) < handle) dragging_ = Drag::start;
    else if (std::abs(px - (x(end_ + 1) + handle / 2)) < handle) dragging_ = Drag::end;
    else dragging_ = Drag::playhead;
    step(px);
}

void FilmStrip::mouseMoveEvent(QMouseEvent* event) { step(event->position().x()); }

void FilmStrip::mouseReleaseEvent(QMouseEvent*) { dragging_.reset(); }

// The limits keep start_ <= playhead_ <= end_, so at least one frame stays kept: with 10 to 19
// kept, dragging the start to 25 stops at 19. Moving a handle takes the playhead along.
void FilmStrip::step(double px) {
    if (!dragging_) return;
    const int i = indexAt(px);
    switch (*dragging_) {
    case Drag::start:
        start_ = std::min(i, end_);
        playhead_ = start_;
        break;
    case Drag::end:
        end_ = std::max(i, start_);
        playhead_ = end_;
        break;
    case Drag::playhead: playhead_ = std::min(std::max(i, start_), end_); break;
    }
    update();
    if (onChange) onChange();
}

}  // namespace pelvane
