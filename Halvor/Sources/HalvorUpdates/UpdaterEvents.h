#pragma once

#include "HalvorUpdates/UpdateEngine.h"

#include <QPointer>

namespace halvor {

class Updater;

// The engine's delegate: an optional feed address, and an update that would wait for quitting is
// installed and the application reopened at once, unless the user is busy.
class UpdaterEvents : public UpdateEngineDelegate {
public:
    explicit UpdaterEvents(Updater* owner) : owner_(owner) {}

    std::optional<QString> feedURLOverride;

    std::optional<QString> feedURL(UpdateEngine& engine) override { return feedURLOverride; }
    bool willInstallUpdateOnQuit(UpdateEngine& engine, const FeedItem& item, std::function<void()> immediateInstall) override;

private:
    QPointer<Updater> owner_;
};

}  // namespace halvor
