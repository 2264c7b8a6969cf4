/*
 * Frames a live text field with grips and turns presses on them into callbacks. The static
 * functions give the geometry in points with y up, and hit testing, painting and the mask all
 * build on them; the widget itself works in pixels with y down, scale_ to the point. follow
 * derives the widget's geometry from the field and rebuilds the mask, after a move or resize of
 * the field or a change of scale. The constructor does not place the box, so it needs a follow or
 * such an event first.
 */
#include "Editor/TextEditBox.h"

#include "Annotation/ResizeHandle.h"
#include "Widgets/Lucide.h"

#include <QEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <cmath>

namespace pelvane {

namespace {

QColor accent(const QWidget* w) { return w->palette().color(QPalette::Highlight); }

// With y up the top edge is maxY: in a box 100 high, a rect from y 10 to 30 starts at 100 - 30 =
// 70 with y down.
QRectF yDown(const Rect& r, double height) { return QRectF(r.minX(), height - r.maxY(), r.width(), r.height()); }

}  // namespace

TextEditBox::TextEditBox(QWidget* field) : QWidget(field->parentWidget()), field_(field) {
    setAttribute(Qt::WA_TranslucentBackground);
    setMouseTracking(true);
    setFocusPolicy(Qt::NoFocus);
    field->installEventFilter(this);
    // stackUnder works only between siblings, which is why the box is created in the field's
    // parent.
    stackUnder(field);
}

// The margins are 12 at the left, right and bottom and 38 at the top, where the emoji button goes.
// A box of 200 by 100 leaves a content of 176 by 50.
Rect TextEditBox::content(Size s) { return Rect(12, 12, s.width - 24, s.height - 50); }
Rect TextEditBox::outline(Size s) { return content(s).insetBy(-6, -3); }
Rect TextEditBox::resizeGrip(Size s) {
    const Rect o = outline(s);
    return Rect(o.maxX() - 4, o.minY() - 4, 8, 8);
}
Rect TextEditBox::emojiButton(Size s) {
    const Rect o = outline(s);
    return Rect(o.midX() - 12, o.maxY() + 8, 24, 24);
}
std::pair<Point, Point> TextEditBox::sideGrips(Size s) {
    const Rect o = outline(s);
    return {Point{o.minX(), o.midY()}, Point{o.maxX(), o.midY()}};
}

// The order settles overlaps: the resize grip sits on the outline, so it must be tested before the
// band claims the point for a move. The slack around each part matches updateMask, and the two
// have to change together, because a point outside the mask never receives a press.
std::optional<TextEditBox::Part> TextEditBox::partAt(Point p, Size s) {
    if (emojiButton(s).insetBy(-2, -2).contains(p)) return Part::emoji;
    if (resizeGrip(s).insetBy(-5, -5).contains(p)) return Part::resize;
    const auto [left, right] = sideGrips(s);
    if (std::hypot(p.x - left.x, p.y - left.y) <= 9.5 || std::hypot(p.x - right.x, p.y - right.y) <= 9.5)
        return Part::move;
    const Rect o = outline(s);
    if (!o.insetBy(-3, -3).contains(p)) return std::nullopt;
    const Rect inner = o.insetBy(3, 3);
    // A null inner means the outline has no hole, so all of it moves the box.
    if (inner.isNull() || !inner.contains(p)) return Part::move;
    return std::nullopt;
}

// The reverse of content: a field of 176 by 50 gives a box of 200 by 100.
Rect TextEditBox::frameAround(const Rect& f) { return Rect(f.minX() - 12, f.minY() - 12, f.width() + 24, f.height() + 50); }

void TextEditBox::follow() {
    if (!field_) return;
    const QRect f = field_->geometry();
    // The field's frame in y-down coordinates: the box reaches 12 points beyond it left, right and below and
    // 38 above it.
    const auto px = [this](double points) { return int(std::lround(points * scale_)); };
    // At scale 1.5 the margins become 18 pixels at the sides and below and 57 above, so the height
    // grows by 75.
    setGeometry(f.x() - px(12), f.y() - px(38), f.width() + px(24), f.height() + px(50));
    updateMask();
    update();
}

void TextEditBox::setScale(double scale) {
    // Sizes are divided by the scale, so zero, negative values and NaN become 1.
    scale = scale > 0 ? scale : 1;
    if (scale == scale_) return;
    scale_ = scale;
    follow();
}

Size TextEditBox::boxSize() const { return Size{width() / scale_, height() / scale_}; }

QPointF TextEditBox::centreOf(Part part) const {
    const Size s = boxSize();
    const Point c = part == Part::emoji    ? Point{emojiButton(s).midX(), emojiButton(s).midY()}
                    : part == Part::resize ? Point{resizeGrip(s).midX(), resizeGrip(s).midY()}
                                           : sideGrips(s).first;
    return QPointF(c.x * scale_, height() - c.y * scale_);
}

// A press outside the mask reaches the widget beneath, whereas one that is merely ignored would go
// to the parent. That is why the mask is needed besides partAt.
void TextEditBox::updateMask() {
    const Size s = boxSize();
    const double h = s.height;
    QPainterPath parts;
    parts.addEllipse(yDown(emojiButton(s).insetBy(-2, -2), h));
    parts.addRect(yDown(resizeGrip(s).insetBy(-5, -5), h));
    const auto [left, right] = sideGrips(s);
    parts.addEllipse(QPointF(left.x, h - left.y), 9.5, 9.5);
    parts.addEllipse(QPointF(right.x, h - right.y), 9.5, 9.5);
    QPainterPath band;
    band.addRect(yDown(outline(s).insetBy(-3, -3), h));
    QPainterPath inner;
    if (const Rect in = outline(s).insetBy(3, 3); !in.isNull()) inner.addRect(yDown(in, h));
    // The shapes are built in points and scaled once at the end, matching the scale paintEvent
    // sets on its painter.
    parts = QTransform::fromScale(scale_, scale_).map(parts.united(band.subtracted(inner)));
    setMask(QRegion(parts.toFillPolygon().toPolygon()));
}

bool TextEditBox::eventFilter(QObject* watched, QEvent* event) {
    if (watched == field_ && (event->type() == QEvent::Move || event->type() == QEvent::Resize)) follow();
    // The filter only watches; false lets the field handle its own events.
    return false;
}

Point TextEditBox::boxPoint(QPointF local) const { return Point{local.x() / scale_, (height() - local.y()) / scale_}; }

void TextEditBox::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.scale(scale_, scale_);
    const Size s = boxSize();
    const double h = s.height;
    const QColor c = accent(this);
    QColor line = c;
    line.setAlphaF(0.75);
    painter.setPen(QPen(line, 1.5));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(yDown(outline(s), h), 6, 6);
    painter.setPen(QPen(Qt::white, 1.5));
    painter.setBrush(c);
    const auto [left, right] = sideGrips(s);
    painter.drawEllipse(QPointF(left.x, h - left.y), 5.5, 5.5);
    painter.drawEllipse(QPointF(right.x, h - right.y), 5.5, 5.5);
    painter.drawRoundedRect(yDown(resizeGrip(s), h), 1.5, 1.5);
    const QRectF e = yDown(emojiButton(s), h);
    painter.setPen(Qt::NoPen);
    painter.drawEllipse(e);
    const QRectF icon(e.center().x() - 7.5, e.center().y() - 7.5, 15, 15);
    painter.drawImage(icon, tinted(image(Lucide::smile, 15, 2.2), Qt::white));
}

void TextEditBox::mousePressEvent(QMouseEvent* event) {
    dragging_ = partAt(boxPoint(event->position()), boxSize());
    // Global positions, because the box may move under the pointer during a drag and local ones
    // would shift with it.
    startPoint_ = lastPoint_ = event->globalPosition();
    if (!dragging_) return event->ignore();
    switch (*dragging_) {
    case Part::move: setCursor(Qt::ClosedHandCursor); break;
    case Part::resize:
        setCursor(ResizeHandle(ResizeHandle::bottomRight).cursor());
        if (onResizeBegin) onResizeBegin();
        break;
    case Part::emoji:
        if (onEmoji) onEmoji();
        break;
    }
}

void TextEditBox::mouseMoveEvent(QMouseEvent* event) {
    const QPointF p = event->globalPosition();
    // A move reports the step since the last event, a resize the whole way since the press. From
    // (100, 100) through (110, 105) to (120, 110), a move gives (10, -5) twice, a resize (10, 5)
    // and then (20, 10).
    if (dragging_ == Part::move && onMove) onMove(Size{p.x() - lastPoint_.x(), lastPoint_.y() - p.y()});
    else if (dragging_ == Part::resize && onResize) onResize(Size{p.x() - startPoint_.x(), p.y() - startPoint_.y()});
    lastPoint_ = p;
    // Mouse tracking delivers moves without a button too, and these pick the cursor for the part
    // under the pointer.
    if (!dragging_) {
        const auto part = partAt(boxPoint(event->position()), boxSize());
        setCursor(part == Part::resize ? ResizeHandle(ResizeHandle::bottomRight).cursor()
                  : part == Part::move ? Qt::OpenHandCursor
                  : part == Part::emoji ? Qt::PointingHandCursor
                                        : Qt::ArrowCursor);
    }
}

void TextEditBox::mouseReleaseEvent(QMouseEvent*) {
    if (dragging_ == Part::move || dragging_ == Part::resize) setCursor(Qt::OpenHandCursor);
    dragging_.reset();
}

}  // namespace pelvane
