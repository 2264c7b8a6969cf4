/*
 * Draws a square icon button and reports presses on it. The colour and frame functions work the
 * look out from the tint, highlight, hover and accentSelection whenever asked, and paintEvent
 * combines them. Setting accentSelection does not repaint, so a later update, such as the one in
 * setHighlighted, has to show it.
 */
#include "Editor/ToolbarChip.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPalette>
#include <cmath>

namespace pelvane {

ToolbarChip::ToolbarChip(Lucide icon, const QString& tip, Metrics metrics, QWidget* parent)
    : QWidget(parent), icon_(icon), metrics_(metrics) {
    const int side = static_cast<int>(std::lround(metrics.chip));
    setFixedSize(side, side);
    setToolTip(tip);
    setAccessibleName(tip);
    setAttribute(Qt::WA_Hover);
    setFocusPolicy(Qt::NoFocus);
}

QSize ToolbarChip::sizeHint() const {
    const int side = static_cast<int>(std::lround(metrics_.chip));
    return QSize(side, side);
}

// Runs the same callback as a left press, without needing a mouse event.
void ToolbarChip::accessiblePress() {
    if (onClick) onClick();
}

void ToolbarChip::setHighlighted(bool highlighted) {
    highlighted_ = highlighted;
    update();
}

QColor ToolbarChip::backgroundColor() const {
    // A highlight wins over hover, so a highlighted chip does not change as the pointer passes
    // over it.
    const bool hover = hovering_ && !highlighted_;
    if (accentSelection) {
        if (highlighted_) return palette().color(QPalette::Highlight);
        if (hover) {
            QColor label = palette().color(QPalette::WindowText);
            label.setAlphaF(0.08);
            return label;
        }
        return Qt::transparent;
    }
    QColor c = tint_;
    // At alpha 0 the idle chip still paints its background, but nothing shows.
    c.setAlphaF(highlighted_ ? 0.22 : hover ? 0.12 : 0);
    return c;
}

QRectF ToolbarChip::backgroundFrame() const {
    const double inset = accentSelection ? metrics_.selectionInset : 0;
    // With the header metrics, 28 and an inset of 3, accentSelection gives a 22 by 22 square at
    // (3, 3).
    return QRectF(0, 0, metrics_.chip, metrics_.chip).adjusted(inset, inset, -inset, -inset);
}

double ToolbarChip::backgroundRadius() const {
    // Taking the inset off the radius keeps the corners concentric with the chip's: 7 - 3 = 4 for
    // the header.
    return metrics_.radius - (accentSelection ? metrics_.selectionInset : 0);
}

QColor ToolbarChip::iconColor() const { return accentSelection && highlighted_ ? QColor(Qt::white) : tint_; }

void ToolbarChip::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(backgroundColor());
    painter.drawRoundedRect(backgroundFrame(), backgroundRadius(), backgroundRadius());
    const QImage glyph = tinted(image(icon_, metrics_.icon, 2), iconColor());
    // Centres the icon: (28 - 18) / 2 = 5 on each side with the onScreen metrics.
    const double offset = (metrics_.chip - metrics_.icon) / 2;
    painter.drawImage(QRectF(offset, offset, metrics_.icon, metrics_.icon), glyph);
}

void ToolbarChip::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
    if (onClick) onClick();
}

void ToolbarChip::enterEvent(QEnterEvent*) {
    hovering_ = true;
    update();
}

void ToolbarChip::leaveEvent(QEvent*) {
    hovering_ = false;
    update();
}

}  // namespace pelvane
