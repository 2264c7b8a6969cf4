#pragma once

#include "Editor/TransientPanel.h"

#include <cstdint>
#include <functional>

class QLineEdit;
class QPushButton;

namespace pelvane {

// The small panel in which an exact selection size is typed: width × height in pixels and "Apply". It
// lives inside the window of the chip that opened it, so typing needs no window of its own and no grab.
// Values below 1 apply as 1.
class SizePopover : public TransientPanel {
    Q_OBJECT
public:
    SizePopover(int64_t width, int64_t height, QWidget* parent);

    std::function<void(int64_t, int64_t)> onApply;

    QLineEdit* widthField() const { return widthField_; }
    QLineEdit* heightField() const { return heightField_; }
    void apply();
    // Shows it above `anchor` (coordinates of the parent), its fields' width selected.
    void popUp(const QRect& anchor);

private:
    QLineEdit* widthField_;
    QLineEdit* heightField_;
};

}  // namespace pelvane
