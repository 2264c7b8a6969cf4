#include "Halvor/ScaleFollower.h"

#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <QWindow>
#include <algorithm>

namespace halvor {

namespace {

// The minimum its owner gave the window, kept while a small screen holds it lower.
constexpr const char* wantedMinimumProperty = "halvorWantedMinimum";

QMargins decoration(const QWidget* window) {
    const QRect frame = window->frameGeometry(), client = window->geometry();
    return QMargins(client.left() - frame.left(), client.top() - frame.top(), frame.right() - client.right(),
                    frame.bottom() - client.bottom());
}

}  // namespace

ScaleFollower::ScaleFollower(QWidget* window) : QObject(window), window_(window) {
    ratio_ = window->devicePixelRatioF();
    points_ = window->size();
    window->installEventFilter(this);
    watchHandle();
}

ScaleFollower* ScaleFollower::attach(QWidget* window) {
    if (auto* existing = window->findChild<ScaleFollower*>(QString(), Qt::FindDirectChildrenOnly)) return existing;
    return new ScaleFollower(window);
}

void ScaleFollower::watchHandle() {
    QWindow* handle = window_ ? window_->windowHandle() : nullptr;
    if (!handle || handle->property("halvorFollowed").toBool()) return;
    handle->setProperty("halvorFollowed", true);
    connect(handle, &QWindow::screenChanged, this, &ScaleFollower::screenChanged);
}

bool ScaleFollower::eventFilter(QObject* watched, QEvent* event) {
    if (watched != window_) return QObject::eventFilter(watched, event);
    switch (event->type()) {
    case QEvent::WinIdChange:
        watchHandle();
        break;
    case QEvent::Show:
        watchHandle();
        corrections_ = 0;
        // Shown straight onto a screen: its size is in that screen's points, whatever it was built on.
        if (!restoring_) {
            ratio_ = window_->devicePixelRatioF();
            points_ = window_->size();
        }
        fitOnFrame_ = true;
        break;
    case QEvent::Move:
        // The window manager's frame arrives after the window is shown: only then is it known what fits.
        if (fitOnFrame_ && window_->frameGeometry() != window_->geometry()) {
            fitOnFrame_ = false;
            QTimer::singleShot(0, this, [this] { fit(window_); });
        }
        break;
    case QEvent::Resize:
        // Sizes seen at the ratio the follower knows are the window's size in points; the one Qt reports
        // while the window crosses to another ratio is not.
        if (!restoring_ && window_->devicePixelRatioF() == ratio_) {
            if (leftPixels_.isValid() && window_->size() * ratio_ == leftPixels_) {
                leftPixels_ = QSize();
                restoring_ = true;
                QTimer::singleShot(0, this, &ScaleFollower::restore);
                break;
            }
            points_ = window_->size();
        }
        // A late configure may still carry a size from before the minimum was handed over: take the
        // minimum back, a few times at most, in case a window manager insists.
        if (corrections_ < 3 &&
            (window_->width() < window_->minimumWidth() || window_->height() < window_->minimumHeight())) {
            ++corrections_;
            QTimer::singleShot(0, this, [this] {
                if (!window_) return;
                window_->resize(window_->size().expandedTo(window_->minimumSize()));
                fit(window_);
            });
        }
        break;
    default: break;
    }
    return QObject::eventFilter(watched, event);
}

void ScaleFollower::screenChanged(QScreen* screen) {
    if (!window_ || !screen) return;
    const double ratio = screen->devicePixelRatio();
    if (ratio == ratio_) return;
    leftPixels_ = points_ * ratio_;
    corrections_ = 0;
    ratio_ = ratio;
    restoring_ = true;
    // After Qt has finished its own update for the new screen.
    QTimer::singleShot(0, this, &ScaleFollower::restore);
}

void ScaleFollower::restore() {
    restoring_ = false;
    if (!window_) return;
    // The window manager holds the minimum in pixels: hand it over again at the new ratio.
    const QSize minimum = window_->minimumSize();
    window_->setMinimumSize(0, 0);
    window_->resize(points_.expandedTo(minimum));
    window_->setMinimumSize(minimum);
    fit(window_, window_->screen());
    points_ = window_->size();
}

QRect ScaleFollower::fitted(const QRect& client, const QMargins& margins, const QRect& area) {
    const QRect inner = area.marginsRemoved(margins);
    QRect out(client.topLeft(), client.size().boundedTo(inner.size().expandedTo(QSize(1, 1))));
    out.moveLeft(std::clamp(out.left(), inner.left(), std::max(inner.left(), inner.right() + 1 - out.width())));
    out.moveTop(std::clamp(out.top(), inner.top(), std::max(inner.top(), inner.bottom() + 1 - out.height())));
    return out;
}

void ScaleFollower::fit(QWidget* window, const QScreen* screen) {
    if (!window) return;
    if (!screen) screen = QGuiApplication::screenAt(window->geometry().center());
    if (!screen) screen = window->screen();
    if (!screen) return;
    const QRect area = screen->availableGeometry();
    const QMargins margins = decoration(window);
    const QSize room = area.marginsRemoved(margins).size();

    QVariant wanted = window->property(wantedMinimumProperty);
    const QSize minimum = wanted.isValid() ? wanted.toSize() : window->minimumSize();
    const QSize held = minimum.boundedTo(room);
    if (held != minimum) {
        window->setProperty(wantedMinimumProperty, minimum);
    } else if (wanted.isValid()) {
        window->setProperty(wantedMinimumProperty, QVariant());
    }
    if (window->minimumSize() != held) window->setMinimumSize(held);

    const QRect target = fitted(window->geometry(), margins, area);
    if (target.size() != window->size()) window->resize(target.size());
    if (target.topLeft() != window->geometry().topLeft())
        window->move(target.topLeft() - (window->geometry().topLeft() - window->pos()));
}

}  // namespace halvor
