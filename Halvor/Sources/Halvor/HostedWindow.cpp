#include "Halvor/HostedWindow.h"

#include "Halvor/DockPresence.h"
#include "Halvor/ScaleFollower.h"
#include "Platform/UserDefaults.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

namespace halvor {

namespace {

// A drag moves a window many times a second: the store is written once it has come to rest.
constexpr int frameSaveDelayMs = 300;

QString frameKey(const QString& autosaveName) { return "windowFrame." + autosaveName; }

// "x y width height" of the window's client area, in global coordinates.
std::optional<QRect> parseFrame(const QString& text) {
    const QStringList parts = text.split(' ');
    if (parts.size() != 4) return std::nullopt;
    int values[4];
    for (int i = 0; i < 4; ++i) {
        bool ok = false;
        values[i] = parts[i].toInt(&ok);
        if (!ok) return std::nullopt;
    }
    const QRect frame(values[0], values[1], values[2], values[3]);
    if (frame.width() <= 0 || frame.height() <= 0) return std::nullopt;
    return frame;
}

}  // namespace

HostedWindow::HostedWindow(QSize size, QString autosaveName, bool resizable, bool opensUnfocused,
                           std::function<QWidget*()> makeContent, QObject* parent)
    : QObject(parent),
      size_(size),
      autosaveName_(std::move(autosaveName)),
      resizable_(resizable),
      opensUnfocused_(opensUnfocused),
      makeContent_(std::move(makeContent)) {
    frameSaveTimer_.setSingleShot(true);
    frameSaveTimer_.setInterval(frameSaveDelayMs);
    connect(&frameSaveTimer_, &QTimer::timeout, this, &HostedWindow::saveFrame);
}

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
    ScaleFollower::attach(window);
    window_ = window;
    if (!restoreFrame()) {
        if (QScreen* screen = QGuiApplication::primaryScreen()) {
            QRect frame(QPoint(), size_);
            frame.moveCenter(screen->availableGeometry().center());
            window->move(frame.topLeft());
        }
    }
}

// The client area is saved and restored, never the frame around it: a window manager decorates the
// window after it is placed, so a position taken from one and given to the other walks by the decoration.
bool HostedWindow::restoreFrame() {
    const auto text = pelvane::UserDefaults::standard().string(frameKey(autosaveName_));
    const auto saved = text ? parseFrame(*text) : std::nullopt;
    if (!saved) return false;
    // A fixed window keeps its saved top-left corner and its own size. The frame was saved on a screen that
    // may since have gone, shrunk or changed its scale: it comes back inside the screen it opens on.
    window_->setGeometry(QRect(saved->topLeft(), resizable_ ? saved->size().expandedTo(size_) : size_));
    ScaleFollower::fit(window_);
    return true;
}

void HostedWindow::saveFrame() {
    frameSaveTimer_.stop();
    if (!window_ || !window_->isVisible()) return;
    const QRect frame = window_->geometry();
    const QString text = QString("%1 %2 %3 %4").arg(frame.x()).arg(frame.y()).arg(frame.width()).arg(frame.height());
    pelvane::UserDefaults& store = pelvane::UserDefaults::standard();
    if (store.string(frameKey(autosaveName_)) != text) store.setString(frameKey(autosaveName_), text);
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
        if ((event->type() == QEvent::Move || event->type() == QEvent::Resize) && window_->isVisible())
            frameSaveTimer_.start();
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
