/*
 * Turns key presses into capture, recording and history commands. A press reaches fire() either
 * through the backend's grabs on the X server or through an application-wide event filter, which
 * steps in while a menu is open. In the program's other widgets the same filter hands keys to
 * matchAndFire(). A settings change or the last resume rebuilds the grabs as a whole, with order_
 * listing the ids held and refused_ the slots a timer tries again. Nothing is grabbed until
 * registerHotkeys() has run, and unregister() undoes all of it.
 */
#include "Services/HotkeyManager.h"

#include "Models/AppEvents.h"
#include "Models/AppSettings.h"
#include "Platform/GlobalHotkeys.h"
#include "Platform/Log.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMenu>
#include <algorithm>

namespace pelvane {

namespace {

const Log& log() {
    static const Log l = appLog("HotkeyManager");
    return l;
}

// Registration order of the user shortcuts.
constexpr HotkeyManager::Slot registrationOrder[] = {
    HotkeyManager::Slot::region,      HotkeyManager::Slot::allDisplays, HotkeyManager::Slot::text,
    HotkeyManager::Slot::window,      HotkeyManager::Slot::gifWindow,   HotkeyManager::Slot::gifScreen,
    HotkeyManager::Slot::videoWindow, HotkeyManager::Slot::videoScreen, HotkeyManager::Slot::history,
    HotkeyManager::Slot::gif,         HotkeyManager::Slot::video,
};

constexpr Hotkey escapeHotkey{53, 0};

// X's BadAccess: another client holds the key.
constexpr int keyHeldElsewhere = 10;
// An older copy that a new launch replaces keeps its grabs until it has quit, and its quit may first wait
// seconds for its saves and notices, longer on a busy machine.
constexpr int retryIntervalMs = 100;
constexpr qint64 retryWindowMs = 10000;

}  // namespace

HotkeyManager::HotkeyManager(CaptureControl& coordinator, AppSettings& settings, HistoryPanelControl& history,
                             GlobalHotkeys* backend, QObject* parent)
    : QObject(parent), coordinator_(coordinator), settings_(settings), history_(history), backend_(backend) {
    // The timer is only configured here; it starts when registerAll() meets a key that another
    // client holds.
    retryTimer_.setInterval(retryIntervalMs);
    connect(&retryTimer_, &QTimer::timeout, this, &HotkeyManager::retryRefused);
}

HotkeyManager::~HotkeyManager() { unregister(); }

// Reads the settings at each call, so a retry or a key press in a menu uses the shortcut as it is
// now. Escape is the exception: it is fixed and no setting changes it.
Hotkey HotkeyManager::hotkeyFor(Slot slot) const {
    switch (slot) {
    case Slot::region: return settings_.hotkeyRegion();
    case Slot::allDisplays: return settings_.hotkeyAllDisplays();
    case Slot::escape: return escapeHotkey;
    case Slot::text: return settings_.hotkeyText();
    case Slot::history: return settings_.hotkeyHistory();
    case Slot::gif: return settings_.hotkeyGIF();
    case Slot::video: return settings_.hotkeyVideo();
    case Slot::window: return settings_.hotkeyWindow();
    case Slot::gifWindow: return settings_.hotkeyGIFWindow();
    case Slot::gifScreen: return settings_.hotkeyGIFScreen();
    case Slot::videoWindow: return settings_.hotkeyVideoWindow();
    case Slot::videoScreen: return settings_.hotkeyVideoScreen();
    }
    return {};
}

void HotkeyManager::registerHotkeys() {
    if (!installed_) {
        installed_ = true;
        if (backend_) {
            // Presses reach fire() on a later turn of the event loop, after the current event.
            backend_->onPressed = [this](uint32_t id) {
                // The pause is checked when the press is handled, not when it arrives, so a press
                // queued just before pause() is dropped.
                QMetaObject::invokeMethod(this, [this, id] {
                    if (!paused()) fire(id);
                }, Qt::QueuedConnection);
            };
            log().info("X11 hot-key event filter installed on the root window");
        } else {
            log().info("no X11 connection: no hot key is grabbed");
        }
        qApp->installEventFilter(this);
    }
    registerAll();
    // Queued, so the grabs are rebuilt after the code that changed the setting has returned to the
    // event loop.
    connections_.push_back(connect(&settings_, &AppSettings::hotkeysChanged, this, [this] {
        log().info("hotkey settings changed; re-registering");
        registerAll();
    }, Qt::QueuedConnection));
    // A grab takes the key away from other applications, so Escape is held just while the overlay
    // is up. It is grabbed as a final attempt: a refusal is logged at once and not tried again.
    connections_.push_back(connect(&AppEvents::shared(), &AppEvents::overlayDidPresent, this,
                                   [this] { registerHotkey(Slot::escape, escapeHotkey); }));
    connections_.push_back(connect(&AppEvents::shared(), &AppEvents::overlayDidDismiss, this,
                                   [this] { unregisterHotkey(Slot::escape); }));
}

// Runs from the destructor too, so it must work when nothing was installed. The backend's callback
// captures this object and is cleared here; resetting the pause depth lets a later
// registerHotkeys() start unpaused.
void HotkeyManager::unregister() {
    if (installed_) {
        qApp->removeEventFilter(this);
        installed_ = false;
    }
    ungrabAll();
    pauseDepth_ = 0;
    if (backend_) backend_->onPressed = nullptr;
    for (const auto& c : connections_) disconnect(c);
    connections_.clear();
    trackedMenus_.clear();
}

// The refused slots and the timer go together with the grabs: a retry still running after
// unregister() would grab keys again.
void HotkeyManager::ungrabAll() {
    for (uint32_t id : order_)
        if (backend_) backend_->ungrab(id);
    order_.clear();
    refused_.clear();
    retryTimer_.stop();
}

void HotkeyManager::pause() {
    // Only the outermost pause acts: going from 0 to 1 drops the grabs, going from 1 to 2 just
    // counts.
    if (pauseDepth_++ > 0) return;
    ungrabAll();
    log().info("hot keys paused");
}

void HotkeyManager::resume() {
    // A resume without a pause is ignored, so the depth cannot fall below zero. From 2 it drops to
    // 1 and stays paused; from 1 it reaches 0 and registers again.
    if (pauseDepth_ == 0 || --pauseDepth_ > 0) return;
    log().info("hot keys resumed");
    if (installed_) registerAll();
}

// Starts from nothing each time, so a shortcut that was changed or cleared leaves no old grab
// behind. While paused it stops after the ungrab, and the last resume() calls it again.
void HotkeyManager::registerAll() {
    ungrabAll();
    if (paused()) return;
    for (Slot slot : registrationOrder)
        if (!registerHotkey(slot, hotkeyFor(slot), false)) refused_.insert(slot);
    if (!refused_.empty()) {
        log().info("%zu hot keys are held by another client; trying again", refused_.size());
        retryingSince_.start();
        retryTimer_.start();
    }
}

void HotkeyManager::retryRefused() {
    // With a pass every 100 ms and a window of 10000 ms, a slot gets about a hundred tries. The
    // first pass at or after the limit is final: registerHotkey() then logs a refusal and returns
    // true, so refused_ empties and the timer stops.
    const bool last = retryingSince_.elapsed() >= retryWindowMs;
    for (auto it = refused_.begin(); it != refused_.end();) {
        if (registerHotkey(*it, hotkeyFor(*it), last)) it = refused_.erase(it);
        else ++it;
    }
    if (refused_.empty()) retryTimer_.stop();
}

bool HotkeyManager::registerHotkey(Slot slot, const Hotkey& hotkey, bool finalAttempt) {
    // An unset shortcut, a pause or a missing backend counts as settled; returning false would put
    // the slot in refused_ and start pointless retries.
    if (hotkey.isUnset() || paused() || !backend_) return true;
    const uint32_t id = idOf(slot);
    const int status = backend_->grab(id, hotkey.keyCode, hotkey.modifierFlagsRaw);
    if (status == 0) {
        // Taking the id out before appending it keeps it in the list once, placed by its latest
        // successful grab.
        order_.erase(std::remove(order_.begin(), order_.end(), id), order_.end());
        order_.push_back(id);
        log().info("registered %u → %s", id, qPrintable(hotkey.displayString()));
        return true;
    }
    // Only a key held by another client is worth another try; other errors are logged and count as
    // settled.
    if (status == keyHeldElsewhere && !finalAttempt) return false;
    log().error("could not grab the keys of hot key %u: X error %d", id, status);
    return true;
}

void HotkeyManager::unregisterHotkey(Slot slot) {
    const uint32_t id = idOf(slot);
    const auto it = std::find(order_.begin(), order_.end(), id);
    // Escape may not be held when the overlay closes, for instance because its grab failed or a
    // pause dropped it.
    if (it == order_.end()) return;
    order_.erase(it);
    if (backend_) backend_->ungrab(id);
    log().info("unregistered %u", id);
}

void HotkeyManager::fire(uint32_t id) {
    // Ids are the slot number plus 2, so the twelve slots cover 2 to 13. The check must precede
    // the cast and has to grow with the enum.
    if (id < 2 || id > 13) return;
    const auto slot = static_cast<Slot>(id - 2);
    log().info("hot key fired: %u", id);
    // Escape belongs to the overlay alone: it returns before hotkeyWillFire is sent and leaves
    // open menus as they are.
    if (slot == Slot::escape) {
        emit AppEvents::shared().overlayEscape();
        return;
    }
    emit AppEvents::shared().hotkeyWillFire();
    closeOpenMenus();
    using Area = CaptureControl::RecordingArea;
    switch (slot) {
    case Slot::region: coordinator_.captureRegion(false, CaptureIntent::image); break;
    case Slot::allDisplays: coordinator_.captureRegion(true, CaptureIntent::image); break;
    case Slot::text: coordinator_.captureRegion(false, CaptureIntent::text); break;
    case Slot::history:
        if (history_.isVisible()) history_.hide();
        else history_.show();
        break;
    case Slot::gif: coordinator_.recordGIF(Area::area, gifHint); break;
    case Slot::video: coordinator_.recordVideo(Area::area, videoHint); break;
    case Slot::window: coordinator_.captureWindow(); break;
    case Slot::gifWindow: coordinator_.recordGIF(Area::window, gifHint); break;
    case Slot::gifScreen: coordinator_.recordGIF(Area::screen, gifHint); break;
    case Slot::videoWindow: coordinator_.recordVideo(Area::window, videoHint); break;
    case Slot::videoScreen: coordinator_.recordVideo(Area::screen, videoHint); break;
    case Slot::escape: break;
    }
}

// Caps Lock is masked out of the stroke, so a shortcut still matches with it on. The other
// device-independent flags must equal the stored ones exactly, so an extra modifier prevents a
// match.
bool HotkeyManager::matchAndFire(const KeyTable::KeyStroke& stroke) {
    const auto matches = [&](const Hotkey& hotkey) {
        return !hotkey.isUnset() && stroke.keyCode == hotkey.keyCode &&
               (stroke.flags & KeyTable::deviceIndependentMask & ~KeyTable::capsLockFlag) == hotkey.modifierFlagsRaw;
    };
    if (matches(settings_.hotkeyRegion())) {
        coordinator_.captureRegion(false, CaptureIntent::image);
        return true;
    }
    if (matches(settings_.hotkeyAllDisplays())) {
        coordinator_.captureRegion(true, CaptureIntent::image);
        return true;
    }
    return false;
}

void HotkeyManager::closeOpenMenus() {
    for (auto it = trackedMenus_.rbegin(); it != trackedMenus_.rend(); ++it) {
        if (*it && *it != statusMenu) (*it)->hide();
    }
}

bool HotkeyManager::eventFilter(QObject* watched, QEvent* event) {
    auto* menu = qobject_cast<QMenu*>(watched);
    if (menu && event->type() == QEvent::Show) {
        trackedMenus_.push_back(menu);
    } else if (menu && event->type() == QEvent::Hide) {
        // Entries whose menu has been deleted are null by now and leave the list along with the
        // hidden one.
        trackedMenus_.erase(std::remove_if(trackedMenus_.begin(), trackedMenus_.end(),
                                           [menu](const QPointer<QMenu>& m) { return !m || m == menu; }),
                            trackedMenus_.end());
    } else if (event->type() == QEvent::KeyPress && watched->isWidgetType() && !paused()) {
        const auto* key = static_cast<QKeyEvent*>(event);
        const auto stroke = KeyTable::strokeFromEvent(*key);
        // Returning false passes the key on to its widget. Auto-repeat is skipped so that holding
        // a shortcut down fires it once.
        if (!stroke || key->isAutoRepeat()) return false;
        if (menu) {
            // An open menu holds the keyboard, so the global grabs cannot fire: match every shortcut here.
            for (Slot slot : registrationOrder) {
                const Hotkey hotkey = hotkeyFor(slot);
                if (hotkey.isUnset() || hotkey.keyCode != stroke->keyCode ||
                    (stroke->flags & KeyTable::shortcutMask) != (hotkey.modifierFlagsRaw & KeyTable::shortcutMask))
                    continue;
                const uint32_t id = idOf(slot);
                // Queued, so the menu's key event is finished before fire() closes the menu.
                // Returning true keeps the key from the menu itself.
                QMetaObject::invokeMethod(this, [this, id] { fire(id); }, Qt::QueuedConnection);
                return true;
            }
            return false;
        }
        return matchAndFire(*stroke);
    }
    return false;
}

}  // namespace pelvane
