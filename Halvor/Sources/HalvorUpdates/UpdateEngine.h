#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QMap>
#include <QObject>
#include <QString>
#include <QUrl>
#include <functional>
#include <optional>

namespace halvor {

// The answer to an update offer. Asked when an update is ready to install, anything but install means
// "install it when the application quits".
enum class UpdateChoice { skip, install, dismiss };

struct PermissionResponse {
    bool automaticChecks = false;
    bool sendSystemProfile = false;
};

// One version offered by the feed.
struct FeedItem {
    QString version;
    QString displayVersion;
    QUrl url;
    qint64 length = 0;
    QByteArray sha256;     // raw digest of the archive
    QByteArray signature;  // raw Ed25519 signature over the archive's bytes
    QString notes;         // what changed, as the publisher wrote it: plain text, lines split by line feeds
    bool operator==(const FeedItem&) const = default;
};

struct UpdateState {
    bool userInitiated = false;
};

// Everything the engine tells the user about, one operation per step. Called on the GUI thread.
class UpdateUserDriver {
public:
    virtual ~UpdateUserDriver() = default;
    virtual void permissionRequest(std::function<void(PermissionResponse)> reply) = 0;
    virtual void userInitiatedCheckStarted(std::function<void()> cancel) = 0;
    virtual void updateFound(const FeedItem& item, const UpdateState& state, std::function<void(UpdateChoice)> reply) = 0;
    virtual void releaseNotesDownloaded(const QByteArray& data) = 0;
    virtual void releaseNotesFailed(const QString& error) = 0;
    virtual void noUpdateFound(const QString& error, std::function<void()> acknowledge) = 0;
    virtual void updaterError(const QString& error, std::function<void()> acknowledge) = 0;
    // The chosen update could not be downloaded, verified, unpacked or switched to, or did not come up.
    virtual void installError(const QString& error, std::function<void()> acknowledge) = 0;
    // The version switched to did not come up and going back to the version before failed: `current` still names
    // it. Told outside the program's windows as well, unless `toldAlready` (a notice of its watcher's own).
    virtual void rollbackFailed(const QString& error, bool toldAlready) = 0;
    virtual void downloadStarted(std::function<void()> cancel) = 0;
    virtual void expectedContentLength(quint64 length) = 0;
    virtual void dataReceived(quint64 length) = 0;
    virtual void extractionStarted() = 0;
    virtual void extractionProgress(double fraction) = 0;
    virtual void readyToInstallAndRelaunch(std::function<void(UpdateChoice)> reply) = 0;
    virtual void installing(bool applicationTerminated, std::function<void()> retryTerminatingApplication) = 0;
    virtual void installedAndRelaunched(bool relaunched, std::function<void()> acknowledge) = 0;
    // The version switched to stays, but its start ended as it was asked to: it starts the next time the application
    // opens, and nothing up to it is offered any more.
    virtual void installedForNextStart(const FeedItem& item) = 0;
    virtual void showUpdateInFocus() = 0;
    virtual void dismissUpdateInstallation() = 0;
};

class UpdateEngine;

class UpdateEngineDelegate {
public:
    virtual ~UpdateEngineDelegate() = default;
    // A feed address that replaces the configured one; nothing keeps the configured one.
    virtual std::optional<QString> feedURL(UpdateEngine& engine) = 0;
    // A downloaded update waits for the application to quit; true when the delegate took care of it
    // (for example by calling immediateInstall), false to let it install when the application quits.
    virtual bool willInstallUpdateOnQuit(UpdateEngine& engine, const FeedItem& item,
                                         std::function<void()> immediateInstall) = 0;
};

// The software-update engine as the updater sees it.
class UpdateEngine : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // Nothing when the engine runs; otherwise why it cannot.
    virtual std::optional<QString> start() = 0;
    virtual bool canCheckForUpdates() const = 0;
    // A check started by the user; the result comes through the driver.
    virtual void checkForUpdates() = 0;
    virtual bool automaticallyChecks() const = 0;
    virtual void setAutomaticallyChecks(bool value) = 0;
    virtual bool automaticallyDownloads() const = 0;
    virtual void setAutomaticallyDownloads(bool value) = 0;
    virtual std::optional<QDateTime> lastCheckDate() const = 0;
    // The publisher's notes of the versions the feed named, by version.
    virtual QMap<QString, QString> releaseNotes() const { return {}; }

signals:
    void lastCheckDateChanged(std::optional<QDateTime> date);
};

}  // namespace halvor
