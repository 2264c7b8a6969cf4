/*
 * Carries the update engine's callbacks over to the Updater: steps the user should see become a
 * check state, and some others are ignored or just acknowledged. Two replies are kept for later
 * instead of being called at once, the permission reply in the owner and the update choice in
 * `pendingChoice_`. `owner_` is a QPointer and turns null when the Updater is destroyed, so it is
 * tested before use. Fields that explain a state, such as `lastError_`, are set before
 * `setCheckState`, so that whoever reacts to the state finds them current.
 */
#include "HalvorUpdates/InlineUserDriver.h"

#include "HalvorUpdates/Updater.h"
#include "Platform/Log.h"

#include <QApplication>
#include <QWidget>
#include <algorithm>

namespace halvor {

using CheckState = Updater::CheckState;

InlineUserDriver::InlineUserDriver(Updater* owner) : owner_(owner) {}

void InlineUserDriver::permissionRequest(std::function<void(PermissionResponse)> reply) {
    // Asked of the user on the Updates page; nothing is switched on until they answer.
    if (!owner_) return;
    // Kept before `changed()` goes out, so a slot that reacts to the signal already finds the
    // reply.
    owner_->pendingPermission_ = std::move(reply);
    emit owner_->changed();
}

void InlineUserDriver::userInitiatedCheckStarted(std::function<void()>) {}

void InlineUserDriver::updateFound(const FeedItem& item, const UpdateState& state, std::function<void(UpdateChoice)> reply) {
    // Stored before the state changes, so `hasPendingChoice()` is already true for whoever reacts
    // to the available state.
    pendingChoice_ = std::move(reply);
    if (!owner_) return;
    const QString version = item.displayVersion;
    owner_->setOfferedVersion(version);
    owner_->setCheckState(CheckState::available(version));
    // Only a find the user didn't ask for calls the callback, which may be unset.
    if (!state.userInitiated && owner_->onBackgroundUpdateFound) owner_->onBackgroundUpdateFound(version);
}

void InlineUserDriver::releaseNotesDownloaded(const QByteArray&) {}
void InlineUserDriver::releaseNotesFailed(const QString&) {}

void InlineUserDriver::noUpdateFound(const QString&, std::function<void()> acknowledge) {
    if (owner_) owner_->setCheckState(CheckState::upToDate());
    acknowledge();
}

void InlineUserDriver::updaterError(const QString& error, std::function<void()> acknowledge) {
    pelvane::appLog("Updates").error("Update error: %s", qPrintable(error));
    if (owner_) {
        owner_->lastError_ = error;
        // Tells a failed check or download from a failed install, for which `showInstallError`
        // sets true.
        owner_->failedToInstall_ = false;
        owner_->setCheckState(CheckState::failed());
    }
    acknowledge();
}

bool InlineUserDriver::showInstallError(const QString& error) {
    pelvane::appLog("Updates").error("Update error: %s", qPrintable(error));
    if (!owner_) return false;
    owner_->lastError_ = error;
    owner_->failedToInstall_ = true;
    // This copy goes on running: nothing is to reopen.
    const bool reopening = owner_->clearReopen();
    owner_->setCheckState(CheckState::failed());
    return reopening;
}

void InlineUserDriver::installError(const QString& error, std::function<void()> acknowledge) {
    // `showInstallError` stands first because it must run in every case; its result then limits
    // the callback to updates that were to reopen the application.
    if (showInstallError(error) && owner_ && owner_->onReopenFailed) owner_->onReopenFailed(error);
    acknowledge();
}

void InlineUserDriver::rollbackFailed(const QString& error, bool toldAlready) {
    showInstallError(error);
    if (!toldAlready && owner_ && owner_->onReopenFailed) owner_->onReopenFailed(error);
}

void InlineUserDriver::downloadStarted(std::function<void()>) {
    // Zero means that no length is known yet, so the download starts without a fraction.
    expectedBytes_ = 0;
    receivedBytes_ = 0;
    if (owner_) owner_->setCheckState(CheckState::downloading(std::nullopt));
}

void InlineUserDriver::expectedContentLength(quint64 length) { expectedBytes_ = length; }

void InlineUserDriver::dataReceived(quint64 length) {
    receivedBytes_ += length;
    // The bytes are counted even while no length is known, so a later fraction is right. With
    // 3,000,000 expected and 750,000 received it is 0.25; the cap holds it at 1.0 if more arrives
    // than announced.
    if (expectedBytes_ == 0 || !owner_) return;
    owner_->setCheckState(CheckState::downloading(std::min(1.0, double(receivedBytes_) / double(expectedBytes_))));
}

void InlineUserDriver::extractionStarted() {
    if (owner_) owner_->setCheckState(CheckState::installing());
}

void InlineUserDriver::extractionProgress(double) {}

void InlineUserDriver::readyToInstallAndRelaunch(std::function<void(UpdateChoice)> reply) {
    if (!owner_) return;
    owner_->setCheckState(CheckState::installing());
    if (owner_->isBusy && owner_->isBusy()) {
        // A recording or unsaved edits would be lost: install when the application quits, without reopening.
        owner_->installsOnQuit_ = true;
        emit owner_->changed();
        reply(UpdateChoice::dismiss);
        return;
    }
    // Marked before the reply sets the install going; `showInstallError` and
    // `installedForNextStart` clear the mark when this copy stays.
    owner_->markReopen();
    reply(UpdateChoice::install);
}

void InlineUserDriver::installing(bool, std::function<void()>) {
    if (owner_) owner_->setCheckState(CheckState::installing());
}

void InlineUserDriver::installedAndRelaunched(bool, std::function<void()> acknowledge) { acknowledge(); }

void InlineUserDriver::installedForNextStart(const FeedItem& item) {
    pendingChoice_ = nullptr;
    if (!owner_) return;
    // This copy goes on running: nothing is to reopen, also not at the version's next start.
    owner_->clearReopen();
    owner_->setCheckState(CheckState::startsNextTime(item.displayVersion));
}

void InlineUserDriver::showUpdateInFocus() {
    if (owner_) {
        // An offer still waiting for its answer is shown again; without one, a check shown as
        // running goes back to idle.
        if (pendingChoice_ && owner_->offeredVersion_) owner_->setCheckState(CheckState::available(*owner_->offeredVersion_));
        else if (owner_->checkState_.kind == CheckState::Kind::checking) owner_->setCheckState(CheckState::idle());
    }
    if (QWidget* window = QApplication::activeWindow()) {
        window->raise();
        window->activateWindow();
    }
}

void InlineUserDriver::dismissUpdateInstallation() {
    pendingChoice_ = nullptr;
    if (!owner_) return;
    using Kind = CheckState::Kind;
    const Kind kind = owner_->checkState_.kind;
    // Only states of work in progress end here. Results such as failed, up to date or starts next
    // time stay for the user to read.
    if (kind == Kind::downloading || kind == Kind::checking || kind == Kind::installing) {
        owner_->setCheckState(CheckState::idle());
    }
}

}  // namespace halvor
