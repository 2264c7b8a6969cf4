#pragma once

#include "HalvorUpdates/UpdateEngine.h"

#include <QPointer>

namespace halvor {

class Updater;

// The engine's user driver: turns every step into a change of the updater's check state, so the
// settings pages show the whole cycle in place.
class InlineUserDriver : public UpdateUserDriver {
public:
    explicit InlineUserDriver(Updater* owner);

    void permissionRequest(std::function<void(PermissionResponse)> reply) override;
    void userInitiatedCheckStarted(std::function<void()> cancel) override;
    void updateFound(const FeedItem& item, const UpdateState& state, std::function<void(UpdateChoice)> reply) override;
    void releaseNotesDownloaded(const QByteArray& data) override;
    void releaseNotesFailed(const QString& error) override;
    void noUpdateFound(const QString& error, std::function<void()> acknowledge) override;
    void updaterError(const QString& error, std::function<void()> acknowledge) override;
    void installError(const QString& error, std::function<void()> acknowledge) override;
    void rollbackFailed(const QString& error, bool toldAlready) override;
    void downloadStarted(std::function<void()> cancel) override;
    void expectedContentLength(quint64 length) override;
    void dataReceived(quint64 length) override;
    void extractionStarted() override;
    void extractionProgress(double fraction) override;
    void readyToInstallAndRelaunch(std::function<void(UpdateChoice)> reply) override;
    void installing(bool applicationTerminated, std::function<void()> retryTerminatingApplication) override;
    void installedAndRelaunched(bool relaunched, std::function<void()> acknowledge) override;
    void installedForNextStart(const FeedItem& item) override;
    void showUpdateInFocus() override;
    void dismissUpdateInstallation() override;

    std::function<void(UpdateChoice)> takePendingChoice() { return std::exchange(pendingChoice_, nullptr); }
    bool hasPendingChoice() const { return static_cast<bool>(pendingChoice_); }

private:
    // The failed state with `error`; true when the update was to reopen the application.
    bool showInstallError(const QString& error);

    QPointer<Updater> owner_;
    std::function<void(UpdateChoice)> pendingChoice_;
    quint64 expectedBytes_ = 0;
    quint64 receivedBytes_ = 0;
};

}  // namespace halvor
