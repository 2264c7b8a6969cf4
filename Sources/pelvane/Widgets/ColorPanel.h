#pragma once

#include <QColor>
#include <QPointer>
#include <QWidget>
#include <functional>

class QColorDialog;

namespace pelvane {

// The one colour panel of the program, shared by the toolbars' colour chips and the settings' colour
// wells. A frameless window that stacks above the capture overlay (which bypasses the window manager, so
// a managed dialog would open behind it) and never grabs the keyboard or the pointer, so the global
// hotkeys keep working while it is up. Whoever opened it last gets its changes; it closes when that
// owner goes away. As it bypasses the window manager, it takes the focus itself when clicked, so its fields
// can be typed into; Return there sets the colour and nothing else, Escape closes it and gives the focus
// back to the owner's window. Whoever places it beside a window of its own listens to `opening`.
class ColorPanel : public QWidget {
    Q_OBJECT
public:
    using ChangeHandler = std::function<void(const QColor&)>;

    static ColorPanel& shared();

    // Shows the panel next to `anchor` (global Qt coordinates) with `color`; every colour chosen then
    // goes to `onChange` while `owner` lives and nobody else opened the panel.
    void open(QWidget* owner, const QColor& color, const QRect& anchor, ChangeHandler onChange);
    // Closes the panel when `owner` holds it.
    void closeFor(const QWidget* owner);
    bool isOpenFor(const QWidget* owner) const { return isVisible() && owner_ == owner; }

    QColor color() const;
    // Chooses a colour as the user would.
    void choose(const QColor& color);

signals:
    // Sent by every open once the panel is placed beside its anchor and sized, just before it shows: a
    // listener may move it.
    void opening(QWidget* owner);

private:
    ColorPanel();
    void changed(const QColor& color);
    bool eventFilter(QObject* watched, QEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void dismiss();

    QColorDialog* chooser_;
    QPointer<QWidget> owner_;
    ChangeHandler onChange_;
    QMetaObject::Connection ownerGone_;
    bool showing_ = false;
};

}  // namespace pelvane
