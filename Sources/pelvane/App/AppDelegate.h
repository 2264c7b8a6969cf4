#pragma once

#include "Models/AppNeighbours.h"

#include <QFuture>
#include <QMap>
#include <QObject>
#include <QIcon>
#include <QString>
#include <QVariantMap>
#include <functional>
#include <memory>
#include <exception>
#include <optional>

namespace pelvane {

class AppSettings;
class GlobalHotkeys;
class HotkeyManager;
class MenuBarController;

// What start-up needs of the notifier.
class LaunchNotices {
public:
    enum class Action { none, reportProblem };
    virtual ~LaunchNotices() = default;
    virtual void prepare() = 0;
    virtual void post(const QString& title, const QString& body, double duration, Action action) = 0;
    // A click on a notice, with the entries start-up kept of its user info.
    virtual void perform(const QVariantMap& userInfo, const std::optional<QString>& button) = 0;
    virtual void error(const std::exception& error) = 0;
    // Calls `done` once the notices posted so far have been delivered.
    virtual void whenDelivered(std::function<void()> done) { done(); }
};

// What start-up needs of diagnostics.
struct LaunchDiagnostics {
    std::function<void(std::function<QMap<QString, QString>()> summary, std::function<void()> onCrashFound)> start;
};

// Builds the running program in one fixed order once the event loop runs, and takes it down on quit.
class AppDelegate : public QObject {
    Q_OBJECT
public:
    struct Parts {
        AppSettings* settings = nullptr;
        LaunchNotices* notices = nullptr;
        LaunchDiagnostics diagnostics;
        AppNeighbours neighbours;
        std::function<std::unique_ptr<CaptureControl>()> makeCoordinator;
        std::unique_ptr<GlobalHotkeys> hotkeyBackend;
        std::function<QIcon(const QString&, double, double)> icons;
        std::function<void()> claimSingleInstance;
        // Acts on the launch environment variables (the last step).
        std::function<void(AppDelegate&)> runLaunchHooks;
    };

    explicit AppDelegate(Parts parts, QObject* parent = nullptr);
    ~AppDelegate() override;

    void applicationDidFinishLaunching();
    void applicationWillTerminate();
    // The user's quit (the tray's "Quit pelvane", ⌘Q, or any other quit request): every editor window
    // holding a drawing asks "Discard your drawing?" first; one Cancel keeps everything running. A running
    // recording is then stopped and saved before the program ends.
    void requestQuit();
    bool isAskingToQuit() const { return askingToQuit_; }
    // A quit nobody is there to answer (a newer copy's claim, a termination signal): every open drawing is
    // saved into the save folder and a running recording stopped and saved, their notices delivered, then the
    // program quits without asking.
    void quitSavingDrawings();

    // How long a quit waits, with the event loop running, for the work of ours in the background.
    static constexpr int drainMilliseconds = 4000;

    // The eleven settings that go into problem reports, as they are now.
    QMap<QString, QString> settingsSummary() const;
    // Keeps the user-info entries a click may act on, then hands the click to the notifier.
    void routeNotificationClick(const QVariantMap& userInfo, const std::optional<QString>& actionIdentifier);
    static QVariantMap keptUserInfo(const QVariantMap& userInfo);

    CaptureControl* captureCoordinator() const { return coordinator_.get(); }
    HotkeyManager* hotkeys() const { return hotkeys_.get(); }
    MenuBarController* menuBar() const { return menuBar_.get(); }
    const AppNeighbours& neighbours() const { return parts_.neighbours; }
    LaunchNotices& notices() const { return *parts_.notices; }

protected:
    // Qt's own quit closes every window first, the tray icon's among them, and gives up at the first
    // editor that asks: quit requests are turned into requestQuit().
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void installMainMenu();
    void startReports();
    void showWelcomeOnce();
    // Quits once `done` has finished and the notices posted by then are delivered.
    void quitOnceDone(QFuture<void> done);
    // The last step of every quit: windows close, players and previews stop, and the event loop ends once the
    // work of ours in the background has ended, or after a bounded wait.
    void leave();

    Parts parts_;
    bool quitting_ = false;
    bool askingToQuit_ = false;
    bool leaving_ = false;
    std::unique_ptr<CaptureControl> coordinator_;
    std::unique_ptr<MenuBarController> menuBar_;
    std::unique_ptr<HotkeyManager> hotkeys_;
};

}  // namespace pelvane
