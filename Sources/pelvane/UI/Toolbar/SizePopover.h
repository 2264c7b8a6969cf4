#pragma once

#include <QFrame>
#include <QPointer>
#include <cstdint>
#include <functional>

class QLineEdit;
class QPushButton;

namespace pelvane {

// The small panel in which an exact selection size is typed: width × height in pixels and "Apply". It
// lives inside the window of the chip that opened it, so typing needs no window of its own and no grab.
// Values below 1 apply as 1.
class SizePopover : public QFrame {
    Q_OBJECT
public:
    SizePopover(int64_t width, int64_t height, QWidget* parent);
    ~SizePopover() override;

    std::function<void(int64_t, int64_t)> onApply;
    // Called once when it closes, however that happens.
    std::function<void()> onClose;
    // The control that opened it: a press on it is left to its owner (which toggles the popover).
    QPointer<QWidget> opener;

    QLineEdit* widthField() const { return widthField_; }
    QLineEdit* heightField() const { return heightField_; }
    void apply();
    // Shows it above `anchor` (coordinates of the parent), its fields' width selected.
    void popUp(const QRect& anchor);
    void dismiss();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QLineEdit* widthField_;
    QLineEdit* heightField_;
    bool closed_ = false;
};

}  // namespace pelvane
