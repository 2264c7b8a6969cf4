/*
 * Declares a chip that reports presses through onPress and leaves it to the handler to call
 * popUp() with the menu's rows. Content and tint can be set at any time, and each setter asks for
 * a repaint.
 */
#pragma once

#include "Widgets/AccessiblePress.h"
#include "Editor/MenuPanel.h"

#include <QColor>
#include <QImage>
#include <QWidget>
#include <functional>
#include <optional>

namespace pelvane {

// A small label-and-chevron button that opens a menu.
class MenuChip : public QWidget, public AccessiblePress {
    Q_OBJECT
public:
    explicit MenuChip(QWidget* parent = nullptr);

    std::function<void()> onPress;

    void setContent(const std::optional<QString>& title, const QImage& image);
    void setTint(const QColor& tint);
    const QString& title() const { return title_; }
    const QImage& image() const { return image_; }
    // True from popUp() until the panel's onClose runs.
    bool isOpen() const { return open_; }
    // Shows the menu four points under the chip.
    MenuPanel* popUp(std::vector<MenuEntry> entries);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }
    void accessiblePress() override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    // Empty when setContent() got no title; the width hint and the painting then both skip it.
    QString title_;
    QImage image_;
    QColor tint_;
    bool hovering_ = false;
    bool open_ = false;
};

}  // namespace pelvane
