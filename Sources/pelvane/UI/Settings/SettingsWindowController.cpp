#include "UI/Settings/SettingsWindowController.h"

#include "Halvor/HostedWindow.h"
#include "Models/AppSettings.h"
#include "UI/Settings/SettingsView.h"

#include <QApplication>
#include <QColorDialog>
#include <QScreen>
#include <QWidget>
#include <QWindow>

namespace pelvane {

namespace {
constexpr int panelGap = 12;
// How long the window manager may take to frame and place a newly shown panel.
constexpr qint64 settleMs = 1500;
}

SettingsWindowController& SettingsWindowController::shared() {
    static SettingsWindowController* instance = new SettingsWindowController(AppSettings::shared());
    return *instance;
}

SettingsWindowController::SettingsWindowController(AppSettings& settings, QObject* parent)
    : QObject(parent), settings_(settings) {
    connect(qApp, &QGuiApplication::focusWindowChanged, this, &SettingsWindowController::focusWindowChanged);
    dockTimer_.setInterval(50);
    connect(&dockTimer_, &QTimer::timeout, this, &SettingsWindowController::settleDocking);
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
    if (tab) router_.setPage(*tab);
    window().show();
    if (QWidget* w = window_->window()) w->setObjectName(autosaveName);
}

QPoint SettingsWindowController::colorPanelOrigin(const QRect& settingsFrame, const QSize& panelSize,
                                                  const std::optional<QRect>& screenArea) {
    const int right = settingsFrame.x() + settingsFrame.width();
    int x = right + panelGap;
    if (screenArea && x + panelSize.width() > screenArea->x() + screenArea->width())
        x = settingsFrame.x() - panelSize.width() - panelGap;
    return {x, settingsFrame.y()};
}

void SettingsWindowController::focusWindowChanged(QWindow* focused) {
    if (!focused) return;
    QWidget* panel = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->windowHandle() == focused && qobject_cast<QColorDialog*>(w)) panel = w;
    if (!panel || !dock(panel)) return;
    docking_ = panel;
    dockRetries_ = 5;
    dockClock_.start();
    dockTimer_.start();
}

bool SettingsWindowController::dock(QWidget* panel) {
    QWidget* settingsWindow = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == QLatin1String(autosaveName)) settingsWindow = w;
    if (!settingsWindow || !settingsWindow->isVisible()) return false;
    const QRect frame = settingsWindow->frameGeometry();
    std::optional<QRect> area;
    if (QScreen* screen = settingsWindow->screen()) area = screen->availableGeometry();
    dockTarget_ = colorPanelOrigin(frame, panel->frameGeometry().size(), area);
    panel->move(dockTarget_);
    return true;
}

void SettingsWindowController::settleDocking() {
    if (!docking_ || !docking_->isVisible() || dockClock_.elapsed() > settleMs || dockRetries_ <= 0) {
        dockTimer_.stop();
        docking_ = nullptr;
        return;
    }
    if (docking_->frameGeometry().topLeft() == dockTarget_) return;
    --dockRetries_;
    if (!dock(docking_)) dockTimer_.stop();
}

}  // namespace pelvane
