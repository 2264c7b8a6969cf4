#pragma once

#include "Annotation/TextOptions.h"
#include "Editor/MenuPanel.h"

#include <QColor>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <vector>

namespace pelvane {

class MenuChip;

// The compact text look control: a chip with the size ("20 pt") that opens the size menu, a divider,
// and a chip with a preview letter that opens the font and style menu.
class TextOptionsControl : public QWidget {
    Q_OBJECT
public:
    explicit TextOptionsControl(int height, QWidget* parent = nullptr);
    ~TextOptionsControl() override;

    // After every change made in a menu.
    std::function<void(const TextOptions&)> onChange;

    // Shows options; does not call onChange.
    void set(const TextOptions& options);
    const TextOptions& options() const { return options_; }
    void setTint(const QColor& tint);

    MenuChip* sizeButton() const { return sizeButton_; }
    MenuChip* styleButton() const { return styleButton_; }
    // The menus as they would open now.
    std::vector<MenuEntry> sizeMenu();
    std::vector<MenuEntry> styleMenu();
    std::vector<MenuEntry> moreFontsMenu();

    // A capital A in the style and font at `size`, centred in a side × side image.
    static QImage preview(TextStyle style, const TextFont& font, double size, double side, const QColor& color);
    static QString fontTitle(const TextFont& font);

private:
    void choose(const TextOptions& options);
    MenuEntry fontItem(const TextFont& font);
    void open(MenuChip* chip, std::vector<MenuEntry> entries);

    TextOptions options_;
    MenuChip* sizeButton_;
    MenuChip* styleButton_;
    QWidget* divider_;
    QColor tint_;
    QPointer<MenuPanel> menu_;
    std::vector<QString> families_;
    bool familiesLoaded_ = false;
};

}  // namespace pelvane
