#include "Halvor/HostedWindow.h"

#include "Halvor/DockPresence.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QSettings>
#include <QTimer>
#include <QVBoxLayout>

namespace halvor {

namespace {

QSettings frameStore() {
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, "pelvane", "windows");
}

}  // namespace

HostedWindow::HostedWindow(QSize size, QString autosaveName, bool resizable, bool opensUnfocused,
                           std::function<QWidget*()> makeContent, QObject* parent)
    : QObject(parent),
      size_(size),
      autosaveName_(std::move(autosaveName)),
      resizable_(resizable),
      opensUnfocused_(opensUnfocused),
      makeContent_(std::move(makeContent)) {}

HostedWindow::~HostedWindow() {
    if (window_) {
        window_->removeEventFilter(this);
        delete window_;
    }
}

void HostedWindow::build() {
    auto* window = new QWidget(nullptr, Qt::Window);
    window->setAttribute(Qt::WA_DeleteOnClose, false);
    window->setWindowTitle(title_);
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    if (QWidget* content = makeContent_ ? makeContent_() : nullptr) layout->addWidget(content);
    window->resize(size_);
    if (resizable_) {
        window->setMinimumSize(size_);
    } else {
        window->setFixedSize(size_);
    }
    window->installEventFilter(this);
    window_ = window;
    if (!restoreFrame()) {
        if (QScreen* screen = QGuiApplication::primaryScreen()) {
            QRect frame(QPoint(), size_);
            frame.moveCenter(screen->availableGeometry().center());
            window->move(frame.topLeft());
        }
    }
}

bool HostedWindow::restoreFrame() {
    QSettings store = frameStore();
    const QRect saved = store.value(autosaveName_).toRect();
    if (!saved.isValid()) return false;
    if (resizable_) {
        window_->setGeometry(saved);
    } else {
        // A fixed window keeps its saved top-left corner and its own size.
        window_->move(saved.topLeft());
    }
    return true;
}

void HostedWindow::saveFrame() const {
    if (!window_) return;
    QSettings store = frameStore();
    store.setValue(autosaveName_, window_->geometry());
}

void HostedWindow::show() {
    if (!window_) build();
    if (!window_->isVisible() && !counted_) {
        counted_ = true;
        DockPresence::windowOpened();
    }
    window_->show();
    window_->raise();
    window_->activateWindow();
    if (opensUnfocused_) {
        QPointer<QWidget> window = window_;
        QTimer::singleShot(0, window, [window] {
            if (window && window->focusWidget()) window->focusWidget()->clearFocus();
        });
    }
}

void HostedWindow::close() {
    if (window_) window_->close();
}

bool HostedWindow::isVisible() const { return window_ && window_->isVisible(); }

bool HostedWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == window_) {
        if (event->type() == QEvent::Move || event->type() == QEvent::Resize) saveFrame();
        if (event->type() == QEvent::Close) {
            saveFrame();
            windowWillClose();
        }
    }
    return QObject::eventFilter(watched, event);
}

void HostedWindow::windowWillClose() {
    if (counted_) {
        counted_ = false;
        DockPresence::windowClosed();
    }
    if (onClose) onClose();
    if (window_) {
        window_->removeEventFilter(this);
        // Deleted once the close event has been handled; the next show() builds a new window.
        window_->deleteLater();
        window_ = nullptr;
    }
}

}  // namespace halvor
