/*
 * Draws a flat chip with an optional image, an optional title and a chevron, and tracks whether
 * its menu is open. A left press or an accessibility press runs onPress, whose owner builds the
 * entries and calls popUp(). sizeHint() and paintEvent() add up the same insets, spacing and label
 * font, so a change to one has to be made in the other.
 */
#include "Editor/MenuChip.h"

#include "Widgets/Lucide.h"

#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <cmath>

namespace pelvane {

namespace {

QFont labelFont() {
    QFont font;
    font.setPixelSize(12);
    font.setWeight(QFont::Medium);
    return font;
}

constexpr double leftInset = 6, rightInset = 5, spacing = 3, chevronSide = 10;

}  // namespace

MenuChip::MenuChip(QWidget* parent) : QWidget(parent), tint_(palette().color(QPalette::WindowText)) {
    setAttribute(Qt::WA_Hover);
    setFocusPolicy(Qt::NoFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void MenuChip::setContent(const std::optional<QString>& title, const QImage& image) {
    // No title and an empty title are the same from here on: neither takes any width.
    title_ = title.value_or(QString());
    image_ = image;
    setAccessibleDescription(title_);
    updateGeometry();
    update();
}

void MenuChip::setTint(const QColor& tint) {
    tint_ = tint;
    update();
}

QSize MenuChip::sizeHint() const {
    double w = leftInset + rightInset + chevronSide;
    if (!image_.isNull()) w += image_.deviceIndependentSize().width() + spacing;
    if (!title_.isEmpty()) w += std::ceil(QFontMetricsF(labelFont()).horizontalAdvance(title_)) + spacing;
    // With no image or title the width is 6 + 5 + 10 = 21; a title 40 wide adds 43, making 64. The
    // height stays what it is now, or 28 if that is zero.
    return QSize(static_cast<int>(std::ceil(w)), height() > 0 ? height() : 28);
}

void MenuChip::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor bg = tint_;
    // An open menu outranks hovering, and an idle chip has a fully transparent background.
    bg.setAlphaF(open_ ? 0.14 : hovering_ ? 0.08 : 0);
    painter.setPen(Qt::NoPen);
    painter.setBrush(bg);
    painter.drawRoundedRect(QRectF(rect()).adjusted(0, 3, 0, -3), 6, 6);
    double x = leftInset;
    if (!image_.isNull()) {
        const QSizeF s = image_.deviceIndependentSize();
        painter.drawImage(QRectF(x, (height() - s.height()) / 2, s.width(), s.height()), image_);
        x += s.width() + spacing;
    }
    if (!title_.isEmpty()) {
        const QFontMetricsF metrics(labelFont());
        const double w = std::ceil(metrics.horizontalAdvance(title_));
        painter.setFont(labelFont());
        painter.setPen(tint_);
        painter.drawText(QRectF(x, 0, w, height()), Qt::AlignVCenter | Qt::AlignLeft, title_);
        x += w + spacing;
    }
    QColor chevron = tint_;
    chevron.setAlphaF(0.7);
    painter.drawImage(QRectF(x, (height() - chevronSide) / 2, chevronSide, chevronSide),
                      tinted(pelvane::image(Lucide::chevronDown, chevronSide, 2.5), chevron));
}

MenuPanel* MenuChip::popUp(std::vector<MenuEntry> entries) {
    open_ = true;
    update();
    MenuPanel* panel = MenuPanel::popUp(this, std::move(entries));
    // The panel belongs to the window, not the chip, so it can close after the chip is gone. A
    // caller that assigns onClose anew replaces this handler, and open_ then stays true.
    QPointer<MenuChip> self(this);
    panel->onClose = [self] {
        if (!self) return;
        self->open_ = false;
        // Hovering is cleared too, so the chip goes back to idle until the pointer enters again.
        self->hovering_ = false;
        self->update();
    };
    return panel;
}

void MenuChip::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
    accessiblePress();
}

void MenuChip::accessiblePress() {
    // Without a handler a press does nothing.
    if (onPress) onPress();
}

void MenuChip::enterEvent(QEnterEvent*) {
    hovering_ = true;
    update();
}

void MenuChip::leaveEvent(QEvent*) {
    hovering_ = false;
    update();
}

}  // namespace pelvane
