/*
 * Paints a filled, rounded title and turns a left press and release into one run of the action.
 * The press sets pressed_, which dims the paint through opacity(); the release clears it and, if
 * it lands inside, calls accessiblePress(), where the action runs.
 */
#include "Editor/AccentButton.h"

#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPainter>
#include <cmath>

namespace pelvane {

AccentButton::AccentButton(const QString& title, std::function<void()> action, QWidget* parent)
    : QWidget(parent), title_(title), action_(std::move(action)), accent_(palette().color(QPalette::Highlight)) {
    setAccessibleName(title);
    setFocusPolicy(Qt::NoFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // sizeHint() measures title_, which the initialiser list has already set; the title has no
    // setter, so the size stays right.
    setFixedSize(sizeHint());
}

QFont AccentButton::titleFont() {
    QFont font;
    font.setPixelSize(13);
    font.setWeight(QFont::DemiBold);
    return font;
}

QSize AccentButton::sizeHint() const {
    const double text = QFontMetricsF(titleFont()).horizontalAdvance(title_);
    // The width is rounded up so the title isn't squeezed: a text of 40.3 gives 72.3, so 73.
    return QSize(static_cast<int>(std::ceil(16 + text + 16)), 32);
}

void AccentButton::setAccent(const QColor& accent) {
    accent_ = accent;
    update();
}

void AccentButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(opacity());
    painter.setPen(Qt::NoPen);
    painter.setBrush(accent_);
    painter.drawRoundedRect(QRectF(rect()), 10, 10);
    painter.setFont(titleFont());
    painter.setPen(Qt::white);
    painter.drawText(QRectF(rect()).adjusted(16, 0, -16, 0), Qt::AlignCenter, title_);
}

void AccentButton::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
    pressed_ = true;
    update();
}

void AccentButton::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !pressed_) return QWidget::mouseReleaseEvent(event);
    // Cleared before the action runs, so an action with its own event loop doesn't leave the
    // button dimmed.
    pressed_ = false;
    update();
    if (rect().contains(event->position().toPoint())) accessiblePress();
}

void AccentButton::accessiblePress() {
    // Calling an empty std::function would throw, so a button without an action does nothing.
    if (action_) action_();
}

}  // namespace pelvane
