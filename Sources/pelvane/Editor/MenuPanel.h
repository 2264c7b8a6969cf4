#pragma once

#include "Editor/TransientPanel.h"

#include <QFont>
#include <QImage>
#include <QPointer>
#include <QString>
#include <functional>
#include <optional>
#include <vector>

class QVBoxLayout;

namespace pelvane {

// One row of a menu.
struct MenuEntry {
    enum class Kind { header, item, separator, submenu };
    Kind kind = Kind::item;
    QString title;
    bool checked = false;
    std::optional<QFont> font;
    QImage image;
    std::function<void()> run;                           // item
    std::function<std::vector<MenuEntry>()> submenu;     // submenu: its rows, made when it opens

    static MenuEntry header(QString title) {
        MenuEntry entry;
        entry.kind = Kind::header;
        entry.title = std::move(title);
        return entry;
    }
    static MenuEntry separator() {
        MenuEntry entry;
        entry.kind = Kind::separator;
        return entry;
    }
};

// A menu shown inside its opener's window. A press outside closes it, as does choosing a row; a submenu
// opens in its place.
class MenuPanel : public TransientPanel {
    Q_OBJECT
public:
    // Opens under `opener` in its window.
    static MenuPanel* popUp(QWidget* opener, std::vector<MenuEntry> entries);

    const std::vector<MenuEntry>& entries() const { return entries_; }

private:
    MenuPanel(QWidget* opener, std::vector<MenuEntry> entries);
    void build();
    void place();

    std::vector<MenuEntry> entries_;
    QWidget* content_ = nullptr;
};

}  // namespace pelvane
