/*
 * Creates the settings window on first use, shows it on a requested page and places the colour
 * panel next to it. The router lives here, outside the window, so a page can be selected before
 * the window exists. dock finds the window by the object name that show gives it, so that name has
 * to be the same in both places.
 */
#include "UI/Settings/SettingsWindowController.h"

#include "Halvor/HostedWindow.h"
#include "Models/AppSettings.h"
#include "UI/Settings/SettingsView.h"
#include "Widgets/ColorPanel.h"

#include <QApplication>
#include <QScreen>
#include <QWidget>

namespace pelvane {

namespace {
constexpr int panelGap = 12;
}

SettingsWindowController& SettingsWindowController::shared() {
    // Allocated once and never deleted, so its destructor does not run at exit.
    static SettingsWindowController* instance = new SettingsWindowController(AppSettings::shared());
    return *instance;
}

SettingsWindowController::SettingsWindowController(AppSettings& settings, QObject* parent)
    : QObject(parent), settings_(settings) {
    // The panel bypasses the window manager, so it is placed before it maps and no frame moves it after.
    ColorPanel& panel = ColorPanel::shared();
    connect(&panel, &ColorPanel::opening, this, [this, &panel] { dock(&panel); });
}

SettingsWindowController::~SettingsWindowController() = default;

halvor::HostedWindow& SettingsWindowController::window() {
    if (!window_) {
        window_ = std::make_unique<halvor::HostedWindow>(
            QSize(780, 580), autosaveName, true, false, [this] { return new SettingsView(settings_, router_, nullptr, &hotkeyPause_); });
        window_->setTitle(SettingsView::page(router_.page()).title);
    }
    return *window_;
}

void SettingsWindowController::show(std::optional<SettingsTab> tab) {
    // The page is set first, so a window built by the next call already takes the title of the
    // requested page.
    if (tab) router_.setPage(*tab);
    window().show();
    if (QWidget* w = window_->window()) w->setObjectName(autosaveName);
}

QPoint SettingsWindowController::colorPanelOrigin(const QRect& settingsFrame, const QSize& panelSize,
                                                  const std::optional<QRect>& screenArea) {
    const int right = settingsFrame.x() + settingsFrame.width();
    int x = right + panelGap;
    // With the frame at x 400 and 780 wide, the panel starts at 1192. A panel 250 wide would end
    // at 1442, past an area ending at 1440, so it goes to 400 - 250 - 12 = 138. Without an area it
    // stays on the right.
    if (screenArea && x + panelSize.width() > screenArea->x() + screenArea->width())
        x = settingsFrame.x() - panelSize.width() - panelGap;
    return {x, settingsFrame.y()};
}

void SettingsWindowController::dock(QWidget* panel) {
    QWidget* settingsWindow = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == QLatin1String(autosaveName)) settingsWindow = w;
    if (!settingsWindow || !settingsWindow->isVisible()) return;
    std::optional<QRect> area;
    if (QScreen* screen = settingsWindow->screen()) area = screen->availableGeometry();
    panel->move(colorPanelOrigin(settingsWindow->frameGeometry(), panel->frameGeometry().size(), area));
}

}  // namespace pelvane
