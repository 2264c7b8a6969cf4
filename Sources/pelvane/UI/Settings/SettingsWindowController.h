#pragma once

#include "UI/Settings/HotkeyPause.h"
#include "UI/Settings/SettingsRouter.h"

#include <QElapsedTimer>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QTimer>
#include <memory>
#include <optional>

class QWindow;

namespace halvor {
class HostedWindow;
}

namespace pelvane {

class AppSettings;

// Owns the one settings window and the router of its page; docks the colour panel beside the window.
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
    void focusWindowChanged(QWindow* focused);
    // Moves the panel beside the settings window; false when there is nothing to dock to.
    bool dock(QWidget* panel);
    void settleDocking();

    AppSettings& settings_;
    SettingsRouter router_;
    HotkeyPause hotkeyPause_;
    std::unique_ptr<halvor::HostedWindow> window_;
    // The panel being docked: a newly mapped window's frame is known only after the window manager has
    // framed it, so the first placement may land off by the frame. For a moment after docking it is placed
    // again whenever it stands elsewhere, a few times at most; later moves are the user's.
    QPointer<QWidget> docking_;
    QPoint dockTarget_;
    int dockRetries_ = 0;
    QElapsedTimer dockClock_;
    QTimer dockTimer_;
};

}  // namespace pelvane
