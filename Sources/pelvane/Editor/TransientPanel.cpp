#include "Editor/TransientPanel.h"

#include "Widgets/OpenPopups.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>

namespace pelvane {

TransientPanel::TransientPanel(QWidget* parent) : QFrame(parent) {}

TransientPanel::~TransientPanel() {
    qApp->removeEventFilter(this);
    OpenPopups::closed(this);
    if (!closed_ && onClose) onClose();
}

void TransientPanel::watchOutsidePresses() {
    if (QWidget* focus = QApplication::focusWidget(); focus && focus != this && !isAncestorOf(focus)) focusBefore_ = focus;
    qApp->installEventFilter(this);
    OpenPopups::opened(this, window(), [this] { dismiss(); });
}

void TransientPanel::keyPressEvent(QKeyEvent* event) {
    // A key its fields leave unhandled ends here: Escape closes the panel, and Return must not reach the
    // overlay or the editor beneath, where it would copy and close.
    if (event->key() == Qt::Key_Escape) return dismiss();
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) return event->accept();
    QFrame::keyPressEvent(event);
}

void TransientPanel::dismiss() {
    if (closed_) return;
    closed_ = true;
    qApp->removeEventFilter(this);
    OpenPopups::closed(this);
    // Hidden with the keyboard, the panel would pass it on to the next widget in tab order, and a text field
    // there would select all its text for the next key to replace: it goes back where it was, as from a pop-up.
    if (QWidget* focus = QApplication::focusWidget(); focusBefore_ && focusBefore_->isVisible() && focus &&
                                                      (focus == this || isAncestorOf(focus)))
        focusBefore_->setFocus(Qt::PopupFocusReason);
    hide();
    if (onClose) onClose();
    deleteLater();
}

bool TransientPanel::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::MouseButtonPress && watched->isWidgetType()) {
        auto* widget = static_cast<QWidget*>(watched);
        if (widget != this && !isAncestorOf(widget) && widget != opener.data()) {
            const auto* press = static_cast<QMouseEvent*>(event);
            if (!rect().contains(mapFromGlobal(press->globalPosition().toPoint()))) dismiss();
        }
    }
    return false;
}

}  // namespace pelvane
