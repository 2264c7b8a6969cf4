#pragma once

#include <QFrame>
#include <QPointer>
#include <functional>

namespace pelvane {

// A panel shown inside a window rather than as a pop-up window (a pop-up grabs the keyboard and the
// pointer, which would stop the global hotkeys while the capture overlay is up). A press anywhere outside
// closes it, as a transient popover does; a press on its opener is left to the opener, which toggles it.
class TransientPanel : public QFrame {
    Q_OBJECT
public:
    ~TransientPanel() override;

    // Called once when it closes, however that happens.
    std::function<void()> onClose;
    // The control that opened it.
    QPointer<QWidget> opener;

    // Hides it, calls onClose and deletes it later; once.
    void dismiss();

protected:
    explicit TransientPanel(QWidget* parent);
    // Starts closing on presses outside; call once it is shown.
    void watchOutsidePresses();
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    bool closed_ = false;
    // What had the keyboard before the panel took it; it gets it back when the panel closes.
    QPointer<QWidget> focusBefore_;
};

}  // namespace pelvane
