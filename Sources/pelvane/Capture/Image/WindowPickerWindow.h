#pragma once

#include <QImage>
#include <QPointer>
#include <QWidget>

class QScreen;

namespace pelvane {

class WindowPicker;

// The picker's panel over one screen: frameless, above everything, outside the window manager's
// control, shown without taking focus. It never grabs the keyboard: the global hot keys keep working,
// and Escape reaches the picker as the global Escape hot key (or as a key press when the panel has
// focus). See-through when a compositing manager runs; otherwise it paints `backdrop`, the screen as it
// was when the pick started.
class WindowPickerWindow : public QWidget {
    Q_OBJECT
public:
    WindowPickerWindow(QScreen* screen, WindowPicker* picker, QImage backdrop = QImage());

    QScreen* pickerScreen() const { return screen_; }
    bool isTranslucent() const { return backdrop_.isNull(); }

    // The pill's rectangle for a text, in this panel's coordinates: centred on `centerX` within the
    // panel's margins, its bottom edge at `bottom` (y down).
    QRect pillRect(const QString& text, double centerX, double bottom) const;
    static QFont pillFont();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void drawPill(QPainter& painter, const QString& text, double centerX, double bottom) const;

    QPointer<WindowPicker> picker_;
    QPointer<QScreen> screen_;
    QImage backdrop_;
};

}  // namespace pelvane
