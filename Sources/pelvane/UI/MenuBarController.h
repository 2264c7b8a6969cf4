#pragma once

#include "Models/AppNeighbours.h"
#include "Models/Hotkey.h"

#include <QIcon>
#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTimer>
#include <functional>
#include <vector>

namespace pelvane {

class AppSettings;

// The status item in the system tray and its menu. While a recording runs the item drops its menu and a
// click on it stops the recording.
class MenuBarController : public QObject {
    Q_OBJECT
public:
    using IconProvider = std::function<QIcon(const QString& name, double size, double stroke)>;

    MenuBarController(CaptureControl& coordinator, AppSettings& settings, AppNeighbours neighbours,
                      IconProvider icons, QObject* parent = nullptr);
    ~MenuBarController() override;

    QMenu* menu() { return &menu_; }
    QMenu* delayMenu() { return &delayMenu_; }
    QMenu* editMenu() { return &editMenu_; }
    QSystemTrayIcon& statusItem() { return statusItem_; }
    bool isRecordingState() const { return recordingState_; }
    // Whether a tray host showed the status item when it was created; a host that comes later gets it then.
    bool hadTrayHost() const { return hadTrayHost_; }

    // The shortcut text an item shows after its title, or empty.
    static QString shortcutText(const QAction* action);
    static QString title(const QAction* action);

    static QIcon marqueeIcon();
    static QIcon recordingIcon();

    // Opens a folder in the file manager (tests replace it).
    std::function<void(const QString& path)> openFolderInFileManager;
    // What "Quit pelvane" does (tests replace it).
    std::function<void()> quitApplication;

    void refreshShortcuts();

protected:
    // The menu's own key equivalents (⌘, and ⌘Q) while it is open and holds the keyboard.
    bool eventFilter(QObject* watched, QEvent* event) override;

public:
    void recordingChanged();
    void openFolder();
    void stopRecording();

private:
    QAction* addItem(QMenu& menu, const QString& title, const char* icon, std::function<void()> action,
                     const Hotkey& (AppSettings::*shortcut)() const = nullptr);
    // Sets an item's icon, drawn again in the label colour of the moment when the appearance changes.
    void setIcon(QAction* item, const char* icon);
    void fillDelayMenu();
    void fillEditMenu();
    void onActivated(QSystemTrayIcon::ActivationReason reason);
    // Runs a capture once the menu has closed and the screen had a frame to redraw under it.
    void afterMenuCloses(std::function<void()> action);
    void watchForTrayHost();
    void keepClearOfOpenMenus(QMenu& submenu);

    CaptureControl& coordinator_;
    AppSettings& settings_;
    AppNeighbours neighbours_;
    IconProvider icons_;
    QSystemTrayIcon statusItem_;
    QMenu menu_;
    QMenu delayMenu_;
    QMenu editMenu_;
    std::vector<std::pair<QPointer<QAction>, const Hotkey& (AppSettings::*)() const>> shortcutItems_;
    std::vector<std::pair<QPointer<QAction>, const char*>> iconItems_;
    QAction* settingsItem_ = nullptr;
    QAction* quitItem_ = nullptr;
    bool recordingState_ = false;
    bool quitting_ = false;
    bool hadTrayHost_ = true;
    QTimer trayWatch_;
};

}  // namespace pelvane
