/*
 * Runs one window pick from start to finish. pick() snapshots the candidate windows, puts a panel
 * on each screen and selects the hovered target from the pointer; the panels then feed pointer
 * positions to update() and end the pick through finish(). Hovered target, pointer screen and key
 * panel live here, and the panels read the first two back when they paint. The target list is not
 * refreshed during a pick, so a window that moves keeps its old frame until the next one.
 */
#include "Capture/Image/WindowPicker.h"

#include "Capture/Image/WindowGeometry.h"
#include "Capture/Image/WindowPickerWindow.h"
#include "Models/AppEvents.h"
#include "Models/AppSettings.h"
#include "Models/Hotkey.h"
#include "Platform/KeyTable.h"
#include "Platform/DisplayGrabber.h"
#include "Platform/ScreenSpace.h"

#include <QCoreApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QPixmap>

namespace pelvane {

WindowPicker::WindowPicker(QObject* parent) : QObject(parent), settings_(nullptr) {}

WindowPicker::WindowPicker(AppSettings& settings, QObject* parent) : QObject(parent), settings_(&settings) {}

// Deletes the panels at once instead of closing them, and drops a pending callback without calling
// it. The dismiss signal still goes out if panels were open, to balance the one sent when they
// were presented.
WindowPicker::~WindowPicker() {
    for (const QPointer<WindowPickerWindow>& window : windows_) delete window.data();
    if (!windows_.empty()) emit AppEvents::shared().overlayDidDismiss();
}

AppSettings& WindowPicker::settings() const { return settings_ ? *settings_ : AppSettings::shared(); }

void WindowPicker::pick(Completion completion) {
    // The earlier caller hears that its pick ended, so it never waits for ever.
    if (completion_ || !windows_.empty()) finish(std::nullopt, 0);
    completion_ = std::move(completion);
    targets_ = onScreenWindows();
    hovered_.reset();
    pointerScreen_ = nullptr;
    keyWindow_ = nullptr;

    // Without a compositing manager nothing shows through a panel, so each paints its screen as it is now.
    const bool translucent = WindowList().hasCompositingManager();
    // All backdrops are taken before the first panel is shown; grabbing and showing in one loop
    // could put an earlier panel into a later screen's picture.
    std::vector<std::pair<QScreen*, QImage>> screens;
    for (QScreen* screen : QGuiApplication::screens())
        screens.emplace_back(screen, translucent ? QImage() : backdrop(screen));
    for (auto& [screen, backdrop] : screens) {
        auto* window = new WindowPickerWindow(screen, this, std::move(backdrop));
        windows_.emplace_back(window);
        window->show();
        window->raise();
    }
    escape_ = connect(&AppEvents::shared(), &AppEvents::overlayEscape, this, [this] { finish(std::nullopt, 0); });
    emit AppEvents::shared().overlayDidPresent();

    const Point mouse = ScreenSpace::current().fromQt(QCursor::pos());
    const QScreen* under = ScreenSpace::screenAt(mouse);
    WindowPickerWindow* key = nullptr;
    for (const QPointer<WindowPickerWindow>& window : windows_) {
        if (window && window->pickerScreen() == under) key = window;
    }
    // With no panel on the pointer's screen, the first one takes the focus request.
    if (!key && !windows_.empty()) key = windows_.front();
    if (key) makeKey(key);
    // Finds the window under the pointer straight away, without waiting for the first mouse move.
    update(mouse);
}

QImage WindowPicker::backdrop(QScreen* screen) {
    DisplayGrabber grabber;
    const std::optional<XMonitor> monitor = grabber.monitor(grabber.idForName(screen->name()));
    QImage image = monitor ? grabber.grab(monitor->rect) : QImage();
    if (image.isNull()) image = screen->grabWindow(0).toImage();
    // Native pixels: drawn one to one on a screen that Qt scales.
    image.setDevicePixelRatio(screen->devicePixelRatio());
    return image;
}

// Targets are ordered front to back, so the first frame that holds the point is the window on top
// there, and the search stops at it. Over bare desktop the result is empty, which clears the
// highlight.
void WindowPicker::update(Point at) {
    std::optional<Target> next;
    for (const Target& target : targets_) {
        if (target.frame.contains(at)) {
            next = target;
            break;
        }
    }
    QScreen* screen = ScreenSpace::screenAt(at);
    // The screen is compared too: crossing to another monitor must move the hint even when no
    // window is hovered on either side.
    if (next == hovered_ && screen == pointerScreen_) return;
    hovered_ = std::move(next);
    pointerScreen_ = screen;
    redraw();
}

void WindowPicker::redraw() {
    for (const QPointer<WindowPickerWindow>& window : windows_) {
        if (window) window->update();
    }
    emit hoveredChanged();
}

void WindowPicker::makeKey(WindowPickerWindow* window) {
    if (!window || keyWindow_ == window) return;
    keyWindow_ = window;
    window->activateWindow();
}

// Every way a pick ends, apart from destruction, comes through here. With no panels and no
// callback it does nothing visible, so a second call is harmless.
void WindowPicker::finish(std::optional<Target> target, uint64_t modifiers) {
    const bool wasShown = !windows_.empty();
    for (const QPointer<WindowPickerWindow>& window : windows_) {
        if (window) window->close();
    }
    windows_.clear();
    keyWindow_ = nullptr;
    disconnect(escape_);
    if (wasShown) emit AppEvents::shared().overlayDidDismiss();
    // The callback is taken out of the member before it runs, so it may start a new pick without
    // that pick being mistaken for this one or its callback being overwritten. The explicit null
    // is needed because a moved-from std::function has an unspecified state.
    Completion completion = std::move(completion_);
    completion_ = nullptr;
    if (completion) completion(std::move(target), modifiers);
}

std::vector<WindowPicker::Target> WindowPicker::onScreenWindows() {
    WindowList list;
    return candidates(list.onScreen(uint32_t(QCoreApplication::applicationPid())), WindowGeometry::current());
}

std::vector<WindowPicker::Target> WindowPicker::candidates(const std::vector<WindowEntry>& entries,
                                                          const WindowGeometry& geometry) {
    std::vector<Target> out;
    for (const WindowEntry& entry : entries) {
        const Rect frame = geometry.points(entry.frame);
        // The limit is in points, after scaling: a window 70 pixels wide on a 2x screen is 35
        // points and is left out.
        if (frame.width() < 40 || frame.height() < 40) continue;
        out.push_back({entry.id, entry.appName, frame});
    }
    return out;
}

bool WindowPicker::isPicking() const { return static_cast<bool>(completion_); }

std::vector<WindowPickerWindow*> WindowPicker::windows() const {
    std::vector<WindowPickerWindow*> out;
    for (const QPointer<WindowPickerWindow>& window : windows_) {
        if (window) out.push_back(window);
    }
    return out;
}

QString WindowPicker::hintText() const {
    return QStringLiteral("Click a window   ·   Hold %1 for ").arg(Hotkey::modifierName(KeyTable::shiftFlag)) +
           (settings().windowTransparent() ? QStringLiteral("the colour background")
                                           : QStringLiteral("a transparent background")) +
           QStringLiteral("   ·   Esc to cancel");
}

}  // namespace pelvane
