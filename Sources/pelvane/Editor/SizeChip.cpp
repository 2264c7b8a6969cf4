/*
 * Paints two numbers, one above the other, on a button of fixed size and turns a left press into
 * onClick. The setters only store a value and schedule a repaint; paintEvent reads them all
 * afresh, so they can be called in any order.
 */
#include "Editor/SizeChip.h"

#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPainter>

namespace pelvane {

namespace {
QFont labelFont() {
    QFont font;
    font.setPixelSize(9);
    font.setWeight(QFont::DemiBold);
    font.setStyleHint(QFont::Monospace);
    font.setFamily(QStringLiteral("DejaVu Sans Mono"));
    return font;
}
}  // namespace

SizeChip::SizeChip(QWidget* parent) : QWidget(parent) {
    setFixedSize(44, 28);
    const QString tip = QStringLiteral("Selection size \u2014 click to set exact width \u00D7 height");
    setToolTip(tip);
    setAccessibleName(tip);
    setFocusPolicy(Qt::NoFocus);
}

void SizeChip::set(int64_t width, int64_t height) {
    width_ = QString::number(width);
    height_ = QString::number(height);
    update();
}

void SizeChip::setTint(const QColor& tint) {
    tint_ = tint;
    update();
}

void SizeChip::setHighlighted(bool highlighted) {
    highlighted_ = highlighted;
    update();
}

void SizeChip::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (highlighted_) {
        QColor bg = tint_;
        // The alpha goes on a copy, so the digits below are still drawn in the full tint.
        bg.setAlphaF(0.22);
        painter.setPen(Qt::NoPen);
        painter.setBrush(bg);
        painter.drawRoundedRect(QRectF(rect()), 8, 8);
    }
    const QFont font = labelFont();
    const QFontMetricsF metrics(font);
    painter.setFont(font);
    painter.setPen(tint_);
    const double h = metrics.height();
    const double w = width() - 4;
    const Qt::Alignment centred = Qt::AlignHCenter | Qt::AlignVCenter;
    painter.setClipRect(rect());
    painter.drawText(QRectF(2, 3, w, h), centred, width_);
    // Placed from the bottom edge: with a line height of 11 it starts at 28 - 3 - 11 = 14, just
    // where the first line, from 3 to 14, ends. A taller font makes the two overlap.
    painter.drawText(QRectF(2, height() - 3 - h, w, h), centred, height_);
}

void SizeChip::mousePressEvent(QMouseEvent* event) {
    // The base class ignores the press, which lets it travel on to the parent widget.
    if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
    // Fires on the press and does not wait for the release. Without a callback the press is still
    // consumed.
    if (onClick) onClick();
}

}  // namespace pelvane
