#pragma once

#include "Models/AppNeighbours.h"
#include "Models/Hotkey.h"
#include "Platform/KeyTable.h"

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <map>
#include <set>
#include <vector>

class QMenu;

namespace pelvane {

class AppSettings;
class GlobalHotkeys;

// Makes the user's shortcuts work from any application: up to eleven global hot keys from the settings,
// plus Escape while the selection overlay is up. Re-registers everything when a shortcut changes.
class HotkeyManager : public QObject {
    Q_OBJECT
public:
    // Hot-key slots; a slot's id is the slot number + 2.
    enum class Slot : uint32_t {
        region, allDisplays, escape, text, history, gif, video, window, gifWindow, gifScreen, videoWindow, videoScreen
    };
    static constexpr uint32_t idOf(Slot slot) { return static_cast<uint32_t>(slot) + 2; }

    HotkeyManager(CaptureControl& coordinator, AppSettings& settings, HistoryPanelControl& history,
                  GlobalHotkeys* backend, QObject* parent = nullptr);
    ~HotkeyManager() override;

    // Installs the key filters (the backend's on the root window and the application's) and grabs every
    // shortcut; grabs them again when the hotkey settings change, and Escape while an overlay is up.
    void registerHotkeys();
    void unregister();

    // While a shortcut is being recorded: every grab is dropped and nothing is matched, so the keys reach
    // the recorder. Pauses nest; the last resume registers everything again.
    void pause();
    void resume();
    bool paused() const { return pauseDepth_ > 0; }

    // The status item's menu, which closing open menus leaves to the status item itself.
    QPointer<QMenu> statusMenu;

    // Ids registered now, in registration order.
    const std::vector<uint32_t>& registeredIDs() const { return order_; }
    void fire(uint32_t id);
    // The local key monitor: the two area shortcuts only; true when it matched.
    bool matchAndFire(const KeyTable::KeyStroke& stroke);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void registerAll();
    void ungrabAll();
    // True when settled: registered, or refused for good. False when another client holds the key (it
    // may be a copy of ours that is quitting) and this is not the final attempt.
    bool registerHotkey(Slot slot, const Hotkey& hotkey, bool finalAttempt = true);
    void retryRefused();
    void unregisterHotkey(Slot slot);
    void closeOpenMenus();
    Hotkey hotkeyFor(Slot slot) const;

    CaptureControl& coordinator_;
    AppSettings& settings_;
    HistoryPanelControl& history_;
    GlobalHotkeys* backend_;
    std::vector<uint32_t> order_;
    std::vector<QPointer<QMenu>> trackedMenus_;
    std::vector<QMetaObject::Connection> connections_;
    bool installed_ = false;
    int pauseDepth_ = 0;
    // Shortcuts another client held when they were registered, tried again for a short while.
    std::set<Slot> refused_;
    QTimer retryTimer_;
    QElapsedTimer retryingSince_;
};

}  // namespace pelvane
