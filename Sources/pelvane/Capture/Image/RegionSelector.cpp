/*
 * Runs an area capture's overlay and keeps its windows for the next one. present() builds one
 * canvas for the whole desktop and one window per screen that feeds it, taking windows from the
 * pool when there is one. A result from the canvas comes back through a callback into finish(),
 * which takes the first one only, removes the overlay and then calls the completion. Escape
 * arrives as an application event, and handleEscape() passes it on to an open pop-up or to the
 * canvas. A window leaves the pool while in use, so the selector must give it back.
 */
#include "Capture/Image/RegionSelector.h"

#include "Capture/Image/SelectionCanvas.h"
#include "Capture/Image/SelectorView.h"
#include "Models/AppEvents.h"
#include "Models/AppSettings.h"
#include "Models/Color.h"
#include "Platform/ScreenSpace.h"
#include "Widgets/OpenPopups.h"

#include <QCursor>
#include <QGuiApplication>
#include <QScreen>
#include <algorithm>
#include <cmath>

namespace pelvane {

namespace {

QString describe(const Rect& r) {
    return QStringLiteral("(%1, %2, %3, %4)").arg(r.minX()).arg(r.minY()).arg(r.width()).arg(r.height());
}

// Spare windows beyond this many (screens unplugged, scales changed) are not kept.
constexpr size_t maxSpareWindows = 8;

}  // namespace

// Spare windows belong to the pool. An entry whose view was destroyed elsewhere reads as null, and
// deleting null does nothing.
SelectorWindowPool::~SelectorWindowPool() {
    for (const QPointer<SelectorView>& view : spare_) delete view.data();
}

void SelectorWindowPool::prepare() {
    for (QScreen* screen : QGuiApplication::screens()) {
        const bool have = std::any_of(spare_.begin(), spare_.end(),
                                      [screen](const QPointer<SelectorView>& v) { return v && v->fits(screen); });
        if (have) continue;
        auto* view = new SelectorView(screen);
        // Asking for the id makes Qt create the native window now, without showing it, so a later
        // capture doesn't wait for that.
        view->winId();
        spare_.emplace_back(view);
    }
}

// The view is removed from the spares, so no second caller can get it; the caller holds it until
// giveBack().
SelectorView* SelectorWindowPool::take(QScreen* screen) {
    for (auto it = spare_.begin(); it != spare_.end(); ++it) {
        if (!*it || !(*it)->fits(screen)) continue;
        SelectorView* view = *it;
        spare_.erase(it);
        return view;
    }
    return new SelectorView(screen);
}

void SelectorWindowPool::giveBack(SelectorView* view) {
    if (!view) return;
    // Entries of destroyed views are dropped first, or they would count towards the limit below.
    spare_.erase(std::remove_if(spare_.begin(), spare_.end(), [](const QPointer<SelectorView>& v) { return !v; }),
                 spare_.end());
    // With 8 live spares already held, a ninth window goes. Deletion is deferred because the view
    // may still be handling the event that ended the capture.
    if (spare_.size() >= maxSpareWindows || !view->fitsItsScreen()) {
        view->deleteLater();
        return;
    }
    spare_.emplace_back(view);
}

RegionSelector::RegionSelector(std::vector<std::pair<QScreen*, ScreenSnapshot>> screens, CaptureIntent intent,
                               AppSettings& settings, Completion completion, QObject* parent, SelectorWindowPool* pool)
    : QObject(parent), log_(appLog("RegionSelector")), completion_(std::move(completion)),
      screens_(std::move(screens)), intent_(intent), settings_(settings), pool_(pool) {}

// Destruction without a result still returns the windows but doesn't call the completion. After
// finish() the window list is empty and releasing again does nothing.
RegionSelector::~RegionSelector() {
    log_.info("RegionSelector destroyed");
    QObject::disconnect(escapeObserver_);
    releaseWindows();
}

// Each view is unloaded before it changes hands, while the canvas it was loaded with still exists;
// both callers drop the canvas later.
void RegionSelector::releaseWindows() {
    for (SelectorView* window : windows_) {
        window->unload();
        if (pool_) pool_->giveBack(window);
        else window->deleteLater();
    }
    windows_.clear();
    // The snapshots go with the capture, not with the selector.
    screens_.clear();
}

void RegionSelector::present() {
    // The band starts out in the pixels of the screen under the pointer, where the drag most likely is.
    QScreen* underMouse = QGuiApplication::screenAt(QCursor::pos());
    // Stays 1 when the pointer is on none of the captured screens or that screen's scale isn't
    // positive.
    double unit = 1;
    std::vector<ScreenSnapshot> snapshots;
    for (const auto& [screen, snapshot] : screens_) {
        snapshots.push_back(snapshot);
        if (screen == underMouse && snapshot.scale > 0) unit = snapshot.scale;
    }
    // The canvas is deleted later than finish() runs and so may outlive the selector; the guarded
    // pointer turns a late callback into nothing.
    QPointer<RegionSelector> self(this);
    canvas_ = std::make_unique<SelectionCanvas>(
        snapshots, intent_, settings_.editMode(), settings_,
        [self](const RegionResult& result) {
            if (self) self->finish(result);
        },
        nullptr, unit);

    SelectorView::Look look;
    const double opacity = settings_.overlayOpacity();
    // An unreadable colour falls back to the default one. Opacity is held to 0 to 1, so 1.7
    // becomes 1; NaN would pass through the clamp unchanged, hence the separate test that gives 0.
    look.veil = Rgb::fromHex(settings_.overlayColorHex())
                    .value_or(Rgb{})
                    .toQColor(std::isfinite(opacity) ? std::clamp(opacity, 0.0, 1.0) : 0.0);
    look.accent = Rgb::fromHex(settings_.accentColorHex()).value_or(Rgb{0.92, 0.92, 0.92}).toQColor();

    SelectorView* key = nullptr;
    for (const auto& [screen, snapshot] : screens_) {
        SelectorView* view = pool_ ? pool_->take(screen) : new SelectorView(screen);
        // The view gets its snapshot and canvas before it is shown, so it doesn't appear empty.
        view->load(snapshot, *canvas_, intent_, look);
        canvas_->addSurface(view);
        windows_.push_back(view);
        view->show();
        view->raise();
        if (screen == underMouse) key = view;
        log_.info("present: overlay window shown at %s", qPrintable(describe(view->screenFrame())));
    }
    // With the pointer on no captured screen, the first window takes the keyboard.
    if (!key && !windows_.empty()) key = windows_.front();
    if (key) {
        key->activate();
        key->setFocus();
    }
    escapeObserver_ = connect(&AppEvents::shared(), &AppEvents::overlayEscape, this, [self] {
        if (self) self->handleEscape();
    });
    emit AppEvents::shared().overlayDidPresent();
}

// Falls back to the first window, so the result is null only when there are no windows.
SelectorView* RegionSelector::windowUnderMouse() const {
    const QScreen* underMouse = QGuiApplication::screenAt(QCursor::pos());
    for (SelectorView* window : windows_)
        if (window->screen() == underMouse) return window;
    return windows_.empty() ? nullptr : windows_.front();
}

void RegionSelector::handleEscape() {
    SelectorView* keyWindow = nullptr;
    for (SelectorView* window : windows_)
        if (window->isActiveWindow()) keyWindow = window;
    log_.info("escape relayed; active window=%s", keyWindow ? qPrintable(describe(keyWindow->screenFrame())) : "none");
    // Keyboard focus has left the overlay: a window takes it back, and this same Escape still goes
    // on to the steps below.
    if (!keyWindow) {
        if (SelectorView* window = windowUnderMouse()) window->activate();
    }
    // An open pop-up of the overlay (size popover, colour panel, menu, emoji grid) closes first.
    const auto overlay = [this](const QWidget* window) {
        return std::find(windows_.begin(), windows_.end(), window) != windows_.end();
    };
    if (OpenPopups::closeTopmost(overlay)) return;
    if (canvas_) canvas_->escapeStep();
}

void RegionSelector::finish(const RegionResult& result) {
    log_.info("finish: didFinish=%d result=%s", didFinish_ ? 1 : 0, qPrintable(result.description()));
    if (didFinish_) return;
    // Set before the signal and the completion, so a result that arrives while they run is
    // dropped.
    didFinish_ = true;
    QObject::disconnect(escapeObserver_);
    escapeObserver_ = {};
    emit AppEvents::shared().overlayDidDismiss();
    releaseWindows();
    // The canvas may be the caller; it goes once the current event is done.
    if (canvas_) canvas_.release()->deleteLater();
    // Comes last, so the receiver finds the overlay already taken down and didFinish() true.
    if (completion_) completion_(result);
}

}  // namespace pelvane
