/*
 * Draws a fixed-size capsule whose width is worked out once from its text and optional marks;
 * sizeHint() and paintEvent() must agree on the same offsets.
 */
#include "Halvor/StatusPill.h"

#include "Halvor/SymbolIcon.h"
#include "Halvor/Theme.h"

#include <QPainter>
#include <QPainterPath>

namespace halvor {

StatusPill::StatusPill(QString text, Kind kind, bool showCheck, std::optional<QColor> dot, QWidget* parent)
    : QWidget(parent), text_(std::move(text)), kind_(kind), showCheck_(showCheck), dot_(std::move(dot)) {
    setFont(Theme::font(11, QFont::DemiBold));
    // The font has to be set before this, because sizeHint() measures the text with it.
    setFixedSize(sizeHint());
    setAccessibleName(text_);
    Theme::follow(this, [] {});
}

// Eight units of padding on each side, plus 10 for a dot and 12 for a check: a text 40 wide with a
// check gives 16 + 40 + 12 = 68.
QSize StatusPill::sizeHint() const {
    int w = 16 + fontMetrics().horizontalAdvance(text_);
    if (dot_) w += 6 + 4;
    if (showCheck_) w += 8 + 4;
    return {w, 20};
}

void StatusPill::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const bool success = kind_ == Kind::success;
    p.fillPath(Theme::rounded(rect(), 10), Theme::color(success ? Theme::Token::successTint : Theme::Token::control));
    const QColor ink = Theme::color(success ? Theme::Token::successInk : Theme::Token::inkSecondary);
    qreal x = 8;
    if (dot_) {
        QPainterPath circle;
        circle.addEllipse(QRectF(x, 7, 6, 6));
        p.fillPath(circle, *dot_);
        x += 10;
    }
    if (showCheck_) {
        p.drawImage(QPointF(x, 6), SymbolIcon::image("checkmark", 8, ink, devicePixelRatioF()));
        x += 12;
    }
    p.setPen(ink);
    p.drawText(QRectF(x, 0, width() - x - 8, 20), Qt::AlignVCenter | Qt::AlignLeft, text_);
}

}  // namespace halvor
