/*
 * Draws a push button entirely by itself, in an accent or a tinted look. The two factories are the
 * way in, since the constructor is private: they fix the look, the font and, for the secondary
 * look, the colours. paintEvent() then reads the live button state through lookOpacity() and
 * paints box and label as one layer.
 */
#include "Halvor/ThemeButton.h"

#include "Halvor/Theme.h"

#include <QPainter>
#include <cmath>

namespace halvor {

ThemeButton::ThemeButton(const QString& text, bool primary, qreal height, QWidget* parent)
    : QPushButton(text, parent), primary_(primary), height_(height) {
    setCursor(Qt::PointingHandCursor);
    setFixedHeight(int(std::ceil(height)));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // Nothing to apply here: colours are looked up while painting, so the repaint that follow()
    // requests is enough.
    Theme::follow(this, [] {});
}

ThemeButton* ThemeButton::primary(const QString& text, qreal height, int fontSize, QWidget* parent) {
    auto* b = new ThemeButton(text, true, height, parent);
    b->setFont(Theme::font(fontSize, QFont::DemiBold));
    return b;
}

ThemeButton* ThemeButton::secondary(const QString& text, qreal height, int fontSize, QColor tint, QColor ink,
                                    QFont::Weight weight, QWidget* parent) {
    auto* b = new ThemeButton(text, false, height, parent);
    b->setFont(Theme::font(fontSize, weight));
    // An invalid colour means "use the token" in paintEvent(); a valid one stays the same in both
    // appearances.
    b->tint_ = std::move(tint);
    b->ink_ = std::move(ink);
    return b;
}

ThemeButton* ThemeButton::secondary(const QString& text, qreal height, int fontSize, QFont::Weight weight,
                                    QWidget* parent) {
    return secondary(text, height, fontSize, QColor(), QColor(), weight, parent);
}

qreal ThemeButton::lookOpacity() const {
    const qreal pressed = isDown() ? (primary_ ? 0.85 : 0.8) : 1.0;
    // The factors multiply: a secondary button that is both down and disabled gets 0.8 * 0.45 =
    // 0.36.
    return pressed * (isEnabled() ? 1.0 : 0.45);
}

QSize ThemeButton::sizeHint() const {
    // The 24 is the 12-point inset on each side that paintEvent() leaves around the label; change
    // both together.
    return {fontMetrics().horizontalAdvance(text()) + 24, int(std::ceil(height_))};
}

void ThemeButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    Theme::paintLayer(painter, size(), lookOpacity(), [this](QPainter& p) {
        // The primary box gives up its last point to the glow, which is the same box moved down by
        // one: at height 28 the box spans 0 to 27 and the glow 1 to 28.
        const QRectF box = QRectF(rect()).adjusted(0, 0, 0, primary_ ? -1 : 0);
        QColor fill, ink;
        if (primary_) {
            fill = Theme::accent();
            ink = Qt::white;
            QColor glow = fill;
            glow.setAlphaF(0.35f);
            p.fillPath(Theme::rounded(box.translated(0, 1), Theme::radiusSmall), glow);
        } else {
            fill = tint_.isValid() ? tint_ : Theme::color(Theme::Token::control);
            ink = ink_.isValid() ? ink_ : Theme::color(Theme::Token::ink);
        }
        p.fillPath(Theme::rounded(box, Theme::radiusSmall), fill);
        p.setPen(ink);
        // The painter may belong to the layer's image, which does not start with the widget's
        // font.
        p.setFont(font());
        p.drawText(box.adjusted(12, 0, -12, 0), Qt::AlignCenter, text());
    });
}

}  // namespace halvor
