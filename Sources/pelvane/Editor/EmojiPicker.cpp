/*
 * Builds a fixed grid of emoji buttons in a child frame and places it above or below an anchor
 * inside its parent. Each button's click goes through pick to onPick, and the picker stays open
 * after it. popUp also puts an event filter on the whole application, which is how presses outside
 * the picker are noticed, and registers a callback with OpenPopups that hides it.
 */
#include "Editor/EmojiPicker.h"

#include "Widgets/OpenPopups.h"

#include <QApplication>
#include <QGridLayout>
#include <QMouseEvent>
#include <QToolButton>
#include <algorithm>

namespace pelvane {

const QStringList& EmojiPicker::emoji() {
    // Some entries are more than one code point, so the list is split at spaces and not by
    // character. The rows are one joined literal.
    static const QStringList list = QString::fromUtf8(
        "😀 😂 😊 😍 😎 🤔 😅 😭 😡 😱 🙄 😴 "
        "👍 👎 👏 🙏 👉 👈 👆 👇 ✌️ 👌 💪 🤝 "
        "❤️ 💔 ⭐ 🔥 ✨ 🎉 ✅ ❌ ⚠️ ❓ ❗ 💡 "
        "🐛 🚀 📌 📎 🔒 🔑 📷 🖥️ ⏰ 📝 💬 👀")
                                        .split(' ', Qt::SkipEmptyParts);
    return list;
}

EmojiPicker::EmojiPicker(QWidget* parent) : QFrame(parent) {
    setObjectName(QStringLiteral("EmojiPicker"));
    setFrameShape(QFrame::StyledPanel);
    setAutoFillBackground(true);
    setFocusPolicy(Qt::NoFocus);
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(6, 6, 6, 6);
    grid->setSpacing(2);
    QFont font(QStringLiteral("Noto Color Emoji"));
    font.setPixelSize(20);
    const QStringList& all = emoji();
    for (int i = 0; i < all.size(); ++i) {
        auto* button = new QToolButton(this);
        button->setText(all[i]);
        button->setFont(font);
        button->setAutoRaise(true);
        button->setFocusPolicy(Qt::NoFocus);
        button->setFixedSize(32, 32);
        button->setToolTip(all[i]);
        const QString e = all[i];
        connect(button, &QToolButton::clicked, this, [this, e] { pick(e); });
        // Twelve to a row: index 13 lands in row 1, column 1.
        grid->addWidget(button, i / 12, i % 12);
    }
    adjustSize();
}

EmojiPicker::~EmojiPicker() {
    qApp->removeEventFilter(this);
    OpenPopups::closed(this);
}

void EmojiPicker::popUp(const QRect& anchor) {
    QWidget* host = parentWidget();
    adjustSize();
    QPoint at(anchor.center().x() - width() / 2, anchor.top() - 6 - height());
    // No room above, so it goes below the anchor: top 40 and height 150 give 40 - 6 - 150 = -116.
    if (at.y() < 0) at.setY(anchor.bottom() + 6);
    if (host) {
        // The inner max keeps the upper bound from going below 0, which std::clamp requires, when
        // the parent is smaller than the picker; the picker then sits at 0.
        at.setX(std::clamp(at.x(), 0, std::max(0, host->width() - width())));
        at.setY(std::clamp(at.y(), 0, std::max(0, host->height() - height())));
    }
    move(at);
    show();
    raise();
    // Installing the same filter again does not add a second one, so popUp can be called
    // repeatedly.
    qApp->installEventFilter(this);
    OpenPopups::opened(this, window(), [this] { hide(); });
}

void EmojiPicker::pick(const QString& e) {
    if (onPick) onPick(e);
}

bool EmojiPicker::eventFilter(QObject* watched, QEvent* event) {
    // The application filter also sees events for objects that are not widgets, so the type is
    // checked before the cast.
    if (event->type() == QEvent::MouseButtonPress && watched->isWidgetType() && isVisible()) {
        auto* widget = static_cast<QWidget*>(watched);
        const auto* press = static_cast<QMouseEvent*>(event);
        if (widget != this && !isAncestorOf(widget) && !rect().contains(mapFromGlobal(press->globalPosition().toPoint()))) {
            qApp->removeEventFilter(this);
            hide();
        }
    }
    // The press is not swallowed: the widget under it still gets the click that closed the picker.
    return false;
}

}  // namespace pelvane
