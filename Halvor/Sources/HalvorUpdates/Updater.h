#pragma once

#include "HalvorUpdates/UpdateEngine.h"

#include <QDateTime>
#include <QObject>
#include <QMap>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

namespace pelvane {
class UserDefaults;
}

namespace halvor {

class InlineUserDriver;
class UpdaterEvents;

// The model of software updates that the Updates and About pages show: one check state for the whole
// cycle, the offered version, the two automatic-update switches and the last check. It sits over an
// update engine; without one (not set up) it still exists and the check does nothing. GUI thread only.
class Updater : public QObject {
    Q_OBJECT
public:
    struct CheckState {
        enum class Kind { available, downloading, idle, checking, upToDate, failed, installing, startsNextTime };
        Kind kind = Kind::idle;
        QString version;                  // available, startsNextTime
        std::optional<double> fraction;   // downloading

        static CheckState available(const QString& v) { return {Kind::available, v, std::nullopt}; }
        static CheckState downloading(std::optional<double> f) { return {Kind::downloading, {}, f}; }
        static CheckState idle() { return {}; }
        static CheckState checking() { return {Kind::checking, {}, std::nullopt}; }
        static CheckState upToDate() { return {Kind::upToDate, {}, std::nullopt}; }
        static CheckState failed() { return {Kind::failed, {}, std::nullopt}; }
        static CheckState installing() { return {Kind::installing, {}, std::nullopt}; }
        // Installed, but it did not stay: it starts the next time the application opens.
        static CheckState startsNextTime(const QString& v) { return {Kind::startsNextTime, v, std::nullopt}; }
        bool operator==(const CheckState&) const = default;
    };

    using EngineFactory = std::function<std::unique_ptr<UpdateEngine>(UpdateUserDriver&, UpdateEngineDelegate&)>;

    // Makes and starts the engine; a failed start leaves isAvailable() false. The reopen flag lives in
    // defaults.
    Updater(QString appName, EngineFactory makeEngine, pelvane::UserDefaults& defaults, QObject* parent = nullptr);
    ~Updater() override;

    QString appName() const { return appName_; }
    bool isAvailable() const { return engine_ != nullptr; }
    QString version() const { return appVersion(); }

    std::function<void(const QString& version)> onBackgroundUpdateFound;
    // An update that was to reopen the application failed instead (it did not come up, and the version
    // before was restored), or going back from a version that did not come up failed and no notice said so: the
    // user may not be looking at the Updates page.
    std::function<void(const QString& error)> onReopenFailed;
    // True while installing now would lose work (a recording, unsaved edits): the update then waits for
    // the application to quit and installs without reopening it.
    std::function<bool()> isBusy = [] { return false; };

    bool automaticallyChecks() const { return automaticallyChecks_; }
    void setAutomaticallyChecks(bool value);
    bool automaticallyInstalls() const { return automaticallyInstalls_; }
    void setAutomaticallyInstalls(bool value);
    std::optional<QDateTime> lastChecked() const { return lastChecked_; }
    const CheckState& checkState() const { return checkState_; }
    std::optional<QString> offeredVersion() const { return offeredVersion_; }
    // What went wrong, in a sentence, while the state is failed.
    QString lastError() const { return lastError_; }
    // The failure was of a chosen update (download, install, start), not of a check.
    bool failedToInstall() const { return failedToInstall_; }
    // The publisher's notes of the versions the feed named, split into lines; empty without an engine.
    QMap<QString, QStringList> feedNotes() const;
    // A downloaded update waits for the application to quit.
    bool installsOnQuit() const { return installsOnQuit_; }
    // The engine asks whether it may check on its own; the Updates page asks the user.
    bool asksPermission() const { return static_cast<bool>(pendingPermission_); }
    void answerPermission(bool automaticChecks);

    std::optional<QString> feedURLOverride() const;
    void setFeedURLOverride(std::optional<QString> url);

    void checkNow();
    void install();
    void skip();
    void remindLater();

    // The running version: the bundle's short version, "–" without one.
    static QString appVersion();
    static QString appVersion(const std::optional<QString>& shortVersion);
    // Reads the reopen flag and removes it; true once after an install that reopened the application.
    static bool takeReopenAfterInstall(pelvane::UserDefaults& defaults);
    static QString reopenKey();
    // A version as the feed names it, short enough for a headline or a one-line status: a long one keeps
    // its start and its end.
    static QString shownVersion(const QString& version);

signals:
    // Any published value was assigned.
    void changed();

private:
    friend class InlineUserDriver;
    friend class UpdaterEvents;

    void setCheckState(const CheckState& state);
    void setOfferedVersion(const QString& version);
    void answer(UpdateChoice choice, const CheckState& state);
    void markReopen();
    // True when the flag was set.
    bool clearReopen();

    QString appName_;
    pelvane::UserDefaults& defaults_;
    bool automaticallyChecks_ = false;
    bool automaticallyInstalls_ = false;
    std::optional<QDateTime> lastChecked_;
    CheckState checkState_;
    std::optional<QString> offeredVersion_;
    QString lastError_;
    bool failedToInstall_ = false;
    bool installsOnQuit_ = false;
    std::function<void(PermissionResponse)> pendingPermission_;
    std::unique_ptr<InlineUserDriver> driver_;
    std::unique_ptr<UpdaterEvents> events_;
    std::unique_ptr<UpdateEngine> engineObject_;
    UpdateEngine* engine_ = nullptr;  // engineObject_ once it started
};

}  // namespace halvor
