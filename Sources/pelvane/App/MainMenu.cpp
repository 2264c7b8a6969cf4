/*
 * Gives ordinary windows shared keyboard shortcuts for hiding, quitting, closing and minimizing.
 * One application-wide event filter sees windows being shown and adds the same set of actions to
 * those that qualify.
 */
#include "App/MainMenu.h"

#include <QAction>
#include <QApplication>
#include <QWidget>

namespace pelvane::MainMenu {

namespace {

class WindowActions : public QObject {
public:
    explicit WindowActions(QObject* parent) : QObject(parent) {
        add("Hide pelvane", Qt::CTRL | Qt::Key_H, [] {
            for (QWidget* w : QApplication::topLevelWidgets())
                if (w->isVisible() && !(w->windowFlags() & Qt::Popup)) w->hide();
        });
        add("Quit pelvane", Qt::CTRL | Qt::Key_Q, [] { QApplication::quit(); });
        add("Close", Qt::CTRL | Qt::Key_W, [] {
            if (QWidget* w = QApplication::activeWindow()) w->close();
        });
        add("Minimize", Qt::CTRL | Qt::Key_M, [] {
            if (QWidget* w = QApplication::activeWindow()) w->showMinimized();
        });
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Show && watched->isWidgetType()) {
            auto* widget = static_cast<QWidget*>(watched);
            const Qt::WindowType type = widget->windowType();
            // Windows that bypass the window manager (the capture overlay, the pickers) are panels of one
            // capture, not windows of their own: closing or hiding one would leave the capture half open.
            const bool panel = widget->windowFlags().testFlag(Qt::X11BypassWindowManagerHint);
            // Child widgets, popups and tool windows fail this test. Show arrives each time a
            // window reappears, so the property marks those already served.
            if (widget->isWindow() && (type == Qt::Window || type == Qt::Dialog) && !panel &&
                !widget->property(marker).toBool()) {
                widget->setProperty(marker, true);
                widget->addActions(actions_);
            }
        }
        // The filter only watches; returning true would swallow the event.
        return false;
    }

private:
    void add(const QString& title, QKeySequence key, std::function<void()> run) {
        auto* action = new QAction(title, this);
        action->setShortcut(key);
        // The actions are shared by many windows, and this context makes a shortcut respond in the
        // active one.
        action->setShortcutContext(Qt::WindowShortcut);
        connect(action, &QAction::triggered, this, std::move(run));
        actions_ << action;
    }

    static constexpr const char* marker = "pelvaneWindowActions";
    QList<QAction*> actions_;
};

}  // namespace

// Needs an existing QApplication, which owns the actions; a second call does nothing. A window
// already visible gets its shortcuts only when it is next shown.
void install() {
    static WindowActions* actions = nullptr;
    if (actions) return;
    actions = new WindowActions(qApp);
    qApp->installEventFilter(actions);
}

}  // namespace pelvane::MainMenu
