#include "HalvorUpdates/UpdaterEvents.h"

#include "HalvorUpdates/Updater.h"

namespace halvor {

bool UpdaterEvents::willInstallUpdateOnQuit(UpdateEngine&, const FeedItem& item, std::function<void()> immediateInstall) {
    if (!owner_) return false;
    owner_->setOfferedVersion(item.displayVersion);
    owner_->setCheckState(Updater::CheckState::installing());
    if (owner_->isBusy && owner_->isBusy()) {
        // Installing now would end a recording or lose unsaved edits: it waits for quitting.
        owner_->installsOnQuit_ = true;
        emit owner_->changed();
        return false;
    }
    owner_->markReopen();
    immediateInstall();
    return true;
}

}  // namespace halvor
