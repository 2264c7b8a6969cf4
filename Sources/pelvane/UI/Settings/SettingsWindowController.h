#pragma once

#include "UI/Settings/HotkeyPause.h"
#include "UI/Settings/SettingsRouter.h"

#include <QObject>
#include <QPoint>
#include <QRect>
#include <memory>
#include <optional>

class QWidget;

namespace halvor {
class HostedWindow;
}

namespace pelvane {

class AppSettings;

// Owns the one settings window and the router of its page; docks the shared colour panel beside the window
// whenever the panel opens while the window is up, whichever control opened it.
class SettingsWindowController : public QObject {
    Q_OBJECT
public:
    static constexpr const char* autosaveName = "pelvane.settings";

    static SettingsWindowController& shared();
    explicit SettingsWindowController(AppSettings& settings, QObject* parent = nullptr);
    ~SettingsWindowController() override;

    SettingsRouter& router() { return router_; }
    // How the Shortcuts page pauses the global hotkeys while it records (start-up wiring).
    void setHotkeyPause(HotkeyPause pause) { hotkeyPause_ = std::move(pause); }
    halvor::HostedWindow& window();

    // Selects the page (none keeps the current one) and brings the window to the front, built on first use.
    void show(std::optional<SettingsTab> tab);

    // Where the colour panel goes beside the settings window's frame: 12 points to its right with the top
    // edges aligned, or to its left when the right would pass the screen's available area.
    static QPoint colorPanelOrigin(const QRect& settingsFrame, const QSize& panelSize,
                                   const std::optional<QRect>& screenArea);

private:
    // Moves the panel beside the settings window; nothing when the window is hidden or was never built.
    void dock(QWidget* panel);

    AppSettings& settings_;
    SettingsRouter router_;
    HotkeyPause hotkeyPause_;
    std::unique_ptr<halvor::HostedWindow> window_;
};

}  // namespace pelvane
