/*
 * Closes a panel when the mouse is pressed outside it, seen through an application-wide event
 * filter, and calls onClose once, whether dismiss() or destruction ends the panel.
 */
#include "UI/Toolbar/TransientPanel.h"

#include <QApplication>
#include <QMouseEvent>

namespace pelvane {

TransientPanel::TransientPanel(QWidget* parent) : QFrame(parent) {}

TransientPanel::~TransientPanel() {
    qApp->removeEventFilter(this);
    if (!closed_ && onClose) onClose();
}

void TransientPanel::watchOutsidePresses() { qApp->installEventFilter(this); }

void TransientPanel::dismiss() {
    if (closed_) return;
    // Set before hide() and onClose, so a nested dismiss() returns at once.
    closed_ = true;
    qApp->removeEventFilter(this);
    hide();
    if (onClose) onClose();
    // Deferred because dismiss() may be running inside this object's own eventFilter().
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
    // The press still reaches its target, even when it closed the panel.
    return false;
}

}  // namespace pelvane
