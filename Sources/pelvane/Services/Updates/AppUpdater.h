#pragma once

#include "HalvorUpdates/Updater.h"

#include <functional>

namespace pelvane {

class CaptureControl;

// The application's one updater and what ties it to this program: the engine from the install-time
// values, the notices when a scheduled check finds an update or an update does not come up, and the busy check that keeps an install
// from ending a recording or losing unsaved edits.
class AppUpdater {
public:
    // Made on first use; the application object owns it.
    static halvor::Updater& shared();
    // Where the updater asks whether the user is busy; may be set before or after shared() is made.
    static void setBusyCheck(std::function<bool()> busy);
    // A recording runs or an editor window is open.
    static bool userIsBusy(const CaptureControl* control);
    // The notice's title for a found version.
    static QString noticeTitle(const QString& version);
    // The notice's title when an installed update did not come up and the version before is back.
    static QString reopenFailedTitle();
};

}  // namespace pelvane
