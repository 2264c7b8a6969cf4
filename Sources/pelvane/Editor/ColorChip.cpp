/*
 * Draws the swatch and chevron and ties the chip to the one colour panel that chips share. A press
 * opens the panel with the chip's colour and global rectangle, or hides it if it is already open
 * for this chip. Colours come back through a callback that updates the swatch first and then tells
 * the owner.
 */
#include "Editor/ColorChip.h"

#include "Widgets/Lucide.h"
#include "Widgets/ColorPanel.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPointer>

namespace pelvane {

ColorChip::ColorChip(QWidget* parent) : QWidget(parent) {
    setFixedSize(44, 28);
    setToolTip(QStringLiteral("Colour"));
    setAccessibleName(QStringLiteral("Colour"));
    setFocusPolicy(Qt::NoFocus);
}

// The shared panel can outlive the chip, so it is told to close for this one.
ColorChip::~ColorChip() { ColorPanel::shared().closeFor(this); }

void ColorChip::setColor(const QColor& color) {
    color_ = color;
    update();
}

void ColorChip::setTint(const QColor& tint) {
    tint_ = tint;
    update();
}

void ColorChip::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    if (!plain) {
        QColor bg = tint_;
        bg.setAlphaF(0.12);
        painter.setBrush(bg);
        painter.drawRoundedRect(QRectF(rect()), 8, 8);
    }
    QColor ring = tint_;
    ring.setAlphaF(0.35);
    painter.setPen(QPen(ring, 1));
    painter.setBrush(color_);
    painter.drawEllipse(QRectF(7, 6, 16, 16));
    QColor chevron = tint_;
    chevron.setAlphaF(0.8);
    painter.drawImage(QRectF(27, 9, 10, 10), tinted(image(Lucide::chevronDown, 10, 2.5), chevron));
}

void ColorChip::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
    ColorPanel& panel = ColorPanel::shared();
    if (panel.isOpenFor(this)) {
        panel.hide();
        return;
    }
    // The callback is held outside the chip; the guarded pointer turns a colour that arrives after
    // the chip's end into nothing.
    QPointer<ColorChip> self(this);
    panel.open(this, color_, QRect(mapToGlobal(QPoint(0, 0)), size()), [self](const QColor& color) {
        if (!self) return;
        // Stored first, so a handler that reads color() gets the new value.
        self->setColor(color);
        if (self->onColorChange) self->onColorChange(color);
    });
}

}  // namespace pelvane
