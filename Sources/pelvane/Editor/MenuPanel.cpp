/*
 * Builds a menu as a scrolling column of rows inside the opener's window and fits it below or
 * above the opener. popUp() creates and shows the panel, build() makes one widget for each entry,
 * and place() sets the geometry from the size of those rows. Choosing an item closes the panel and
 * then runs it, while choosing a submenu swaps entries_ and builds again in the same panel.
 */
#include "Editor/MenuPanel.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <algorithm>

namespace pelvane {

namespace {

QFont menuFont() {
    QFont font;
    font.setPixelSize(13);
    return font;
}

}  // namespace

MenuPanel* MenuPanel::popUp(QWidget* opener, std::vector<MenuEntry> entries) {
    auto* panel = new MenuPanel(opener, std::move(entries));
    panel->show();
    panel->raise();
    panel->watchOutsidePresses();
    return panel;
}

MenuPanel::MenuPanel(QWidget* opener, std::vector<MenuEntry> entries)
    : TransientPanel(opener ? opener->window() : nullptr), entries_(std::move(entries)) {
    // Has to be set before build(), which ends in place() and measures from the opener.
    this->opener = opener;
    setObjectName(QStringLiteral("MenuPanel"));
    setFrameShape(QFrame::StyledPanel);
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Base);
    build();
}

void MenuPanel::build() {
    // A widget holds only one layout, so the old one goes before the new one is made. Deleting
    // content_ takes the old rows with it; on the first call both are null and nothing happens.
    delete layout();
    delete content_;
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(1, 4, 1, 4);
    auto* scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    content_ = scroll;
    auto* list = new QWidget(scroll);
    auto* rows = new QVBoxLayout(list);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(0);
    for (size_t i = 0; i < entries_.size(); ++i) {
        const MenuEntry& entry = entries_[i];
        if (entry.kind == MenuEntry::Kind::separator) {
            auto* line = new QFrame(list);
            line->setFrameShape(QFrame::HLine);
            line->setForegroundRole(QPalette::Mid);
            rows->addWidget(line);
            continue;
        }
        if (entry.kind == MenuEntry::Kind::header) {
            auto* label = new QLabel(entry.title, list);
            QFont font = menuFont();
            font.setPixelSize(11);
            font.setWeight(QFont::DemiBold);
            label->setFont(font);
            label->setForegroundRole(QPalette::PlaceholderText);
            label->setContentsMargins(10, 4, 10, 2);
            rows->addWidget(label);
            continue;
        }
        QString text = (entry.checked ? QStringLiteral("\u2713 ") : QStringLiteral("    ")) + entry.title;
        if (entry.kind == MenuEntry::Kind::submenu) text += QStringLiteral("  \u203A");
        auto* row = new QPushButton(text, list);
        row->setFlat(true);
        // Clicking a row leaves the keyboard focus where it was.
        row->setFocusPolicy(Qt::NoFocus);
        row->setStyleSheet(QStringLiteral("text-align: left; padding: 3px 10px;"));
        row->setFont(entry.font.value_or(menuFont()));
        if (!entry.image.isNull()) {
            row->setIcon(QIcon(QPixmap::fromImage(entry.image)));
            row->setIconSize(entry.image.deviceIndependentSize().toSize());
        }
        // The index stays right because the rows are made anew whenever entries_ is replaced.
        connect(row, &QPushButton::clicked, this, [this, i] {
            // A copy, because the submenu branch overwrites entries_ and the item's action runs
            // after dismiss(), when only this local value is still used.
            const MenuEntry chosen = entries_[i];
            if (chosen.kind == MenuEntry::Kind::submenu) {
                if (chosen.submenu) entries_ = chosen.submenu();
                build();
                place();
                return;
            }
            dismiss();
            if (chosen.run) chosen.run();
        });
        rows->addWidget(row);
    }
    // Keeps the rows at the top when the panel is taller than they are.
    rows->addStretch();
    scroll->setWidget(list);
    outer->addWidget(scroll);
    place();
}

void MenuPanel::place() {
    QWidget* host = parentWidget();
    // Without a window or an opener there is nothing to measure from, so the geometry stays as it
    // was.
    if (!host || !opener) return;
    const int rowsHeight = content_ ? static_cast<QScrollArea*>(content_)->widget()->sizeHint().height() : 0;
    const int width = std::max(160, static_cast<QScrollArea*>(content_)->widget()->sizeHint().width() + 24);
    // Four points below the opener, as tall as it needs and the window allows; above it when there is no
    // room below.
    const QPoint below = opener->mapTo(host, QPoint(0, opener->height() + 4));
    const QPoint aboveTop = opener->mapTo(host, QPoint(0, -4));
    const int roomBelow = host->height() - below.y() - 4;
    const int roomAbove = aboveTop.y() - 4;
    const int wanted = rowsHeight + 10;
    int height = std::min(wanted, std::max(roomBelow, roomAbove));
    // Below wins if it fits the whole menu or at least as much as above does. Wanting 300 with 196
    // below and 364 above, the panel goes above at full height; with only 100 above, it goes below
    // at 196 and scrolls.
    int y = roomBelow >= std::min(wanted, roomAbove) ? below.y() : aboveTop.y() - height;
    height = std::max(height, 40);
    // Shifts the panel left to stay within the window. The inner max keeps the clamp's bounds in
    // order when the panel is wider than the window, and x is then 0.
    const int x = std::clamp(below.x(), 0, std::max(0, host->width() - width));
    setGeometry(x, std::max(0, y), width, height);
}

}  // namespace pelvane
