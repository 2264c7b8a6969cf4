/*
 * Maps a settings tab to a newly built page widget. Pages that edit settings get the settings
 * object, the updates and about pages get the shared updater, and the about page also gets the
 * router's page switch for its links. No page gets a parent here, so the caller has to take
 * ownership.
 */
#include "UI/Settings/SettingsPages.h"

#include "Halvor/Theme.h"
#include "HalvorReports/Reports.h"
#include "HalvorUpdates/VersionNotes.h"
#include "Platform/Log.h"
#include "Services/Updates/AppUpdater.h"
#include "Services/Updates/ReleaseNotes.h"
#include "UI/Settings/AboutPage.h"
#include "UI/Settings/AppearancePage.h"
#include "UI/Settings/CloudPage.h"
#include "UI/Settings/GeneralPage.h"
#include "UI/Settings/HistoryPage.h"
#include "UI/Settings/RecordingPage.h"
#include "UI/Settings/ScreenshotsPage.h"
#include "UI/Settings/SettingsRouter.h"
#include "UI/Settings/SettingsView.h"
#include "UI/Settings/ShortcutsPage.h"
#include "UI/Settings/UpdatesPage.h"

#include <QLabel>
#include <QVBoxLayout>

namespace pelvane {

namespace {

QWidget* makeAboutPage(SettingsRouter& router) {
    // Holds the router by reference and runs later, from the page, so the router must outlive it.
    // It serves both the "What's New" link and the page's last argument.
    const auto showUpdates = [&router] { router.setPage(SettingsTab::updates); };
    std::vector<AboutLink> links{
        AboutLink::url("Website", "https://vessik.example/pelvane"),
        AboutLink("What's New", showUpdates),
        AboutLink::url("Privacy", "https://vessik.example/privacy"),
        AboutLink("Report a Problem", [] { halvor::Reports::shared().showWindow(); }),
    };
    return new AboutPage(AppUpdater::shared(), "pelvane",
                         "Screenshots, text, GIFs and videos of your screen, straight from the system tray.",
                         std::move(links), QString(), showUpdates);
}

}  // namespace

QWidget* makeSettingsPage(SettingsTab tab, const SettingsPageContext& context) {
    switch (tab) {
    case SettingsTab::general: return new GeneralPage(context.settings);
    case SettingsTab::screenshots: return new ScreenshotsPage(context.settings);
    case SettingsTab::recording: return new RecordingPage(context.settings);
    case SettingsTab::history: return new HistoryPage(context.settings);
    case SettingsTab::updates:
        return new UpdatesPage(AppUpdater::shared(), halvor::VersionNotes(ReleaseNotes::notes()), "Checks once a day.");
    case SettingsTab::cloud: return new CloudPage(context.settings);
    case SettingsTab::about: return makeAboutPage(context.router);
    case SettingsTab::appearance: return new AppearancePage(context.settings);
    case SettingsTab::shortcuts: return new ShortcutsPage(context.settings, context.hotkeyPause);
    }
    // The switch covers all nine tabs, and reaching this point is undefined behaviour in a release
    // build. A tab read from text must be checked first, as SettingsView does with fromRaw.
    Q_UNREACHABLE();
    return nullptr;
}

}  // namespace pelvane
