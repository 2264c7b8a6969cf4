/*
 * Lays the given widgets out in one row and paints the rounded fill and thin border behind them.
 * The only state is dark_: paintEvent asks both colour getters for it afresh, so setDark just
 * stores it and schedules a repaint. paintShadow is static and touches no member, since whoever
 * calls it supplies the painter and the frame.
 */
#include "Editor/PillGroup.h"

#include "Halvor/Theme.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>

namespace pelvane {

PillGroup::PillGroup(const std::vector<QWidget*>& views, QWidget* parent) : QWidget(parent) {
    setFocusPolicy(Qt::NoFocus);
    auto* stack = new QHBoxLayout(this);
    stack->setContentsMargins(8, 2, 8, 2);
    stack->setSpacing(4);
    // Ties the group to the layout's size hint, so it grows and shrinks with its views and cannot
    // be resized from outside.
    stack->setSizeConstraint(QLayout::SetFixedSize);
    for (QWidget* view : views) stack->addWidget(view, 0, Qt::AlignVCenter);
}

void PillGroup::setDark(bool dark) {
    dark_ = dark;
    update();
}

QColor PillGroup::backgroundColor() const { return dark_ ? QColor(255, 255, 255, 26) : QColor(Qt::white); }

QColor PillGroup::borderColor() const {
    return halvor::Theme::resolve(halvor::Theme::Token::hairline,
                                  dark_ ? halvor::Appearance::Scheme::dark : halvor::Appearance::Scheme::light);
}

void PillGroup::paintShadow(QPainter& painter, const QRectF& frame) {
    // A blur of radius 2 as three widening rings whose alphas add up to about 0.08 at the edge.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    const QRectF shifted = frame.translated(0, 1);
    // The widest ring comes first: they grow by 1.5, 0.75 and 0 with alphas 5, 5 and 10. Inside
    // the frame all three stack, while the outermost band gets only 5.
    for (int ring = 2; ring >= 0; --ring) {
        painter.setBrush(QColor(0, 0, 0, ring == 0 ? 10 : 5));
        const double grow = ring * 0.75;
        painter.drawRoundedRect(shifted.adjusted(-grow, -grow, grow, grow), radius + grow, radius + grow);
    }
    painter.restore();
}

void PillGroup::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The pen is 0.5 wide and centred on the path, so an inset of half that keeps the whole stroke
    // within the widget, where it is not cut off.
    const QRectF frame = QRectF(rect()).adjusted(0.25, 0.25, -0.25, -0.25);
    painter.setPen(QPen(borderColor(), 0.5));
    painter.setBrush(backgroundColor());
    painter.drawRoundedRect(frame, radius, radius);
}

}  // namespace pelvane
