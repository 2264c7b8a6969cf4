#include "App/AppDelegate.h"
#include "App/LaunchHooks.h"
#include "Halvor/SingleInstance.h"
#include "HalvorReports/CrashCatcher.h"
#include "HalvorReports/PendingCrashSource.h"
#include "HalvorReports/Reports.h"
#include "Models/AppSettings.h"
#include "Platform/BundleInfo.h"
#include "Platform/GlobalHotkeys.h"
#include "Platform/Log.h"
#include "Platform/TerminationSignals.h"

#include <QApplication>
#include <QTimer>

using namespace pelvane;

namespace {

// Notices until the notifier is wired: the log only.
class LoggedNotices : public LaunchNotices {
public:
    void prepare() override {}
    void post(const QString& title, const QString& body, double, Action) override {
        appLog("Notifier").info("%s: %s", qPrintable(title), qPrintable(body));
    }
    void perform(const QVariantMap&, const std::optional<QString>&) override {}
};

}  // namespace

int main(int argc, char** argv) {
    halvor::CrashCatcher::install(halvor::PendingCrashSource::defaultFolder(), BundleInfo::shortVersion(),
                                  BundleInfo::buildVersion());
    QApplication app(argc, argv);
    QApplication::setApplicationName("pelvane");
    QApplication::setDesktopFileName("pelvane");
    QApplication::setQuitOnLastWindowClosed(false);
    quitOnTerminationSignals();

    LoggedNotices notices;
    AppDelegate::Parts parts;
    parts.settings = &AppSettings::shared();
    parts.notices = &notices;
    parts.diagnostics.start = [](auto summary, auto onCrashFound) {
        halvor::Reports& reports = halvor::Reports::shared();
        reports.settingsSummary = std::move(summary);
        reports.onCrashFound = [onCrashFound](const QDateTime&) { onCrashFound(); };
        reports.start();
    };
    parts.neighbours = AppNeighbours::inert();
    parts.neighbours.showReportWindow = [] { halvor::Reports::shared().showWindow(); };
    parts.neighbours.showReceiptPreview = [](const QString& reference) {
        halvor::Reports::shared().showReceiptPreview(reference);
    };
    parts.hotkeyBackend = X11GlobalHotkeys::create();
    parts.icons = [](const QString&, double, double) { return QIcon(); };
    parts.claimSingleInstance = [] { halvor::SingleInstance::claim(BundleInfo::identifier); };
    parts.runLaunchHooks = [](AppDelegate& delegate) { LaunchHooks::run(delegate); };

    AppDelegate delegate(std::move(parts));
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &delegate, &AppDelegate::applicationWillTerminate);
    QTimer::singleShot(0, &delegate, &AppDelegate::applicationDidFinishLaunching);

    const int status = QApplication::exec();
    appLog("AppDelegate").info("pelvane quit");
    return status;
}
