/*
 * Builds the process's one halvor::Updater and connects it to this program's settings, notices and
 * busy check. shared() does all the wiring on its first call and afterwards returns the same
 * object. The busy check is kept apart from the updater, so either can be set up first.
 */
#include "Services/Updates/AppUpdater.h"

#include "Models/CaptureControl.h"
#include "HalvorUpdates/FeedUpdateEngine.h"
#include "Platform/MainThread.h"
#include "Platform/UserDefaults.h"
#include "Services/Notifier.h"

#include <QCoreApplication>

namespace pelvane {

namespace {

// Starts as "not busy", so an updater asked before setBusyCheck() still gets an answer.
std::function<bool()>& busyCheck() {
    static std::function<bool()> check = [] { return false; };
    return check;
}

}  // namespace

halvor::Updater& AppUpdater::shared() {
    static halvor::Updater* updater = [] {
        auto* made = new halvor::Updater(
            "pelvane",
            [](halvor::UpdateUserDriver& driver, halvor::UpdateEngineDelegate& delegate) {
                return std::make_unique<halvor::FeedUpdateEngine>(halvor::FeedUpdateEngine::fromBundle(),
                                                                  UserDefaults::standard(), driver, delegate);
            },
            UserDefaults::standard(), QCoreApplication::instance());
        // Looks the check up at each question instead of copying it, so a later setBusyCheck()
        // takes effect here.
        made->isBusy = [] { return busyCheck()(); };
        made->onBackgroundUpdateFound = [](const QString& version) {
            // The version is captured by value, so the posted work does not depend on the
            // callback's reference.
            runOnMain([version] {
                Notifier::shared().post(noticeTitle(version), "Install it from Settings › Updates.", 2,
                                        Notifier::Action::showUpdates());
            });
        };
        made->onReopenFailed = [](const QString& error) {
            runOnMain([error] { Notifier::shared().post(reopenFailedTitle(), error, 2, Notifier::Action::showUpdates()); });
        };
        return made;
    }();
    return *updater;
}

void AppUpdater::setBusyCheck(std::function<bool()> busy) { busyCheck() = std::move(busy); }

// No control counts as not busy.
bool AppUpdater::userIsBusy(const CaptureControl* control) {
    return control && control->isBusy();
}

QString AppUpdater::noticeTitle(const QString& version) { return "pelvane " + version + " is available"; }

QString AppUpdater::reopenFailedTitle() { return QStringLiteral("Couldn't install the update"); }

}  // namespace pelvane
