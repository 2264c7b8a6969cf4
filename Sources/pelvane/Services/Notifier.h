#pragma once

#include "Platform/Log.h"
#include "Platform/NotificationCenter.h"
#include "Models/SettingsTab.h"

#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariantMap>
#include <exception>
#include <functional>
#include <optional>
#include <vector>

namespace pelvane {

class AppSettings;
class ToastPresenter;
class UserDefaults;
class Workspace;

// The one way to tell the user something: a desktop notification when the desktop takes them, else the
// program's own toast. Main thread only.
class Notifier : public QObject {
    Q_OBJECT
public:
    static constexpr const char* deniedNoticeShownKey = "notifications.deniedNoticeShown";
    static constexpr const char* captureFileCategory = "capture-file";

    // What a click on a notice does.
    struct Action {
        enum class Kind { reveal, open, showSettings, none, showUpdates, reportProblem };
        Kind kind = Kind::none;
        QString path;  // reveal: the file's path
        QUrl url;      // open
        SettingsTab tab = SettingsTab::general;  // showSettings

        static Action reveal(QString path) { return {Kind::reveal, std::move(path), {}, SettingsTab::general}; }
        static Action open(QUrl url) { return {Kind::open, {}, std::move(url), SettingsTab::general}; }
        static Action showSettings(SettingsTab tab) { return {Kind::showSettings, {}, {}, tab}; }
        static Action none() { return {}; }
        static Action showUpdates() { return {Kind::showUpdates, {}, {}, SettingsTab::general}; }
        static Action reportProblem() { return {Kind::reportProblem, {}, {}, SettingsTab::general}; }
        bool operator==(const Action&) const = default;
    };

    // What the notifier reaches in other parts of the program; set once by the start-up wiring.
    struct Hooks {
        std::function<void(SettingsTab)> showSettings;         // opens the settings window on a page
        std::function<void()> showReportWindow;                // opens the problem-report window
        std::function<void(const QString&)> recordError;       // the diagnostics diary's error entry
        // Explains, modally, that notices are off.
        std::function<void(const QString& message, const QString& informative)> alert;
    };

    struct ErrorNotice {
        QString title;
        QString body;
        Action action;
        bool operator==(const ErrorNotice&) const = default;
    };

    Notifier(AppSettings& settings, UserDefaults& flags, NotificationCenter& center, ToastPresenter& toast,
             Workspace& workspace, QObject* parent = nullptr);

    // The application's notifier over the session bus's notification service, the toast and the desktop.
    static Notifier& shared();
    // The toast the shared notifier shows; start-up sets it before the first shared(). Without it, toasts
    // are not shown.
    static void setSharedToast(ToastPresenter& toast);

    void setHooks(Hooks hooks);

    // Delivered later on the main thread; the duration only matters for the toast.
    void post(const QString& title, const QString& body, double duration, const Action& action);
    // Calls `done` once every notice posted so far has reached the notification service or the toast.
    void whenDelivered(std::function<void()> done);
    // A 5-second notice for any error, also logged and recorded in the diary.
    void error(const std::exception& error);
    // Registers the category and settles the permission; explains denied notices once per store.
    void prepare();
    void perform(const Action& action);
    // A click on a desktop notification: decided from the user info, in a fixed order of keys.
    void perform(const QVariantMap& userInfo, const std::optional<QString>& button);
    // Opens a captured file while the save folder's access is held.
    void openFile(const QString& path);
    // A 60-second toast that the next notice removes.
    void showProgress(const QString& title, const QString& body);

    bool showingProgress() const { return showingProgress_; }
    void setShowingProgress(bool value) { showingProgress_ = value; }

    static QVariantMap userInfo(const Action& action);
    static ErrorNotice errorNotice(const std::exception& error);

private:
    void deliver(const QString& title, const QString& body, double duration, const Action& action);
    void addRequest(const QString& title, const QString& body, double duration, const Action& action);
    void showToast(const QString& title, const QString& body, double duration, const Action& action);
    void explainDenied();
    void delivered();

    Log log_;
    int pending_ = 0;
    std::vector<std::function<void()>> waiters_;
    AppSettings& settings_;
    UserDefaults& flags_;
    NotificationCenter& center_;
    ToastPresenter& toast_;
    Workspace& workspace_;
    Hooks hooks_;
    bool showingProgress_ = false;
};

}  // namespace pelvane
