#pragma once

#include "Widgets/AccessiblePress.h"

#include <QColor>
#include <QWidget>
#include <functional>

namespace pelvane {

// A text button filled with the accent colour. It runs its action when the mouse is released inside
// it, so a press dragged off the button does nothing.
class AccentButton : public QWidget, public AccessiblePress {
    Q_OBJECT
public:
    AccentButton(const QString& title, std::function<void()> action, QWidget* parent = nullptr);

    const QString& title() const { return title_; }
    void setAccent(const QColor& accent);
    const QColor& accent() const { return accent_; }
    bool isPressed() const { return pressed_; }
    // 0.85 while pressed, else 1.
    double opacity() const { return pressed_ ? 0.85 : 1.0; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }
    void accessiblePress() override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    static QFont titleFont();

    QString title_;
    std::function<void()> action_;
    QColor accent_;
    bool pressed_ = false;
};

}  // namespace pelvane
