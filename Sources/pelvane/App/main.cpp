#include "App/AppDelegate.h"
#include "App/LaunchHooks.h"
#include "Capture/CaptureCoordinator.h"
#include "Halvor/SingleInstance.h"
#include "Halvor/SymbolIcon.h"
#include "HalvorReports/CrashCatcher.h"
#include "HalvorReports/PendingCrashSource.h"
#include "HalvorReports/ReportWindowController.h"
#include "HalvorReports/Reports.h"
#include "HalvorUpdates/FirstStartWatch.h"
#include "HalvorUpdates/InstallRoot.h"
#include "History/HistoryStore.h"
#include "Models/AppSettings.h"
#include "Platform/BundleInfo.h"
#include "Platform/GlobalHotkeys.h"
#include "Platform/Log.h"
#include "Platform/MainThread.h"
#include "Platform/Shutdown.h"
#include "Platform/TerminationSignals.h"
#include "Platform/UserDefaults.h"
#include "Platform/Workspace.h"
#include "Services/HotkeyManager.h"
#include "Services/Notifier.h"
#include "Services/Updates/AppUpdater.h"
#include "UI/HUDToast.h"
#include "UI/History/HistoryPanel.h"
#include "Widgets/Lucide.h"
#include "UI/Settings/SettingsWindowController.h"

#include <QApplication>
#include <QEvent>
#include <QFileInfo>
#include <QIcon>
#include <QLoggingCategory>
#include <QPalette>
#include <QPixmap>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

using namespace pelvane;

namespace {

// Start-up's view of the notifier.
class NotifierNotices : public LaunchNotices {
public:
    void prepare() override { Notifier::shared().prepare(); }
    void post(const QString& title, const QString& body, double duration, Action action) override {
        Notifier::shared().post(title, body, duration,
                                action == Action::reportProblem ? Notifier::Action::reportProblem()
                                                                : Notifier::Action::none());
    }
    void perform(const QVariantMap& userInfo, const std::optional<QString>& button) override {
        Notifier::shared().perform(userInfo, button);
    }
    void error(const std::exception& error) override { Notifier::shared().error(error); }
    void whenDelivered(std::function<void()> done) override { Notifier::shared().whenDelivered(std::move(done)); }
};

// Qt warns on every start of a session that sets no runtime folder, then uses a private one of its own; and
// off X11, where the platform has no tray icon of its own, Qt's X11 tray icon misses the X11 platform's signal,
// and a platform without windows on screen lists what it cannot do for a toast. None says anything the user
// can act on.
QtMessageHandler qtMessages = nullptr;
// What runs when the display is gone, as at the end of a session.
std::function<void()> displayLost;
void quietMessages(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (type == QtWarningMsg &&
        (text.startsWith(QLatin1String("QStandardPaths: XDG_RUNTIME_DIR not set")) ||
         text.startsWith(QLatin1String("This plugin does not support ")) ||
         text == QLatin1String("QObject::connect: No such signal QPlatformNativeInterface::systemTrayWindowChanged(QScreen*)")))
        return;
    qtMessages(type, context, text);
    // Qt's X11 platform says this on the GUI thread when the display's connection has broken, then ends the
    // process at once: the last moment to keep what is being recorded. The session is over, not the program
    // at fault, so the way out is a normal one, without the handlers meant for a process that goes on.
    static std::atomic<bool> lost{false};
    if (type == QtWarningMsg && text.startsWith(QLatin1String("The X11 connection broke")) && displayLost &&
        QCoreApplication::instance() && QThread::currentThread() == QCoreApplication::instance()->thread() &&
        !lost.exchange(true)) {
        displayLost();
        // A logout is no failure of a start not yet confirmed; what the settings and the diary were told
        // reaches their files.
        halvor::FirstStartWatch::leaveStart();
        UserDefaults::standard().flush();
        halvor::Reports::shared().diary().flush();
        Shutdown::exitNow(0);
    }
}

// The platforms Qt tries in turn: those asked for, else Qt's own choice (Wayland first in a Wayland session,
// then X11), and last the offscreen one, which always starts.
QByteArray platformsToTry(const QByteArray& asked) {
    QByteArray platforms = asked;
    if (platforms.isEmpty())
        platforms = qEnvironmentVariableIsSet("WAYLAND_DISPLAY") || qgetenv("XDG_SESSION_TYPE") == "wayland"
                        ? "wayland;xcb"
                        : "xcb";
    return platforms + ";offscreen";
}

QIcon lineIcon(const QString& name, double size, double stroke) {
    const auto icon = fromRaw<Lucide>(name);
    if (!icon) return {};
    const QColor ink = QApplication::palette().color(QPalette::WindowText);
    QPixmap pixmap = QPixmap::fromImage(tinted(image(*icon, size, stroke), ink));
    return QIcon(pixmap);
}

// The program from its start to a quit that has saved and closed everything; what it made goes with its
// locals, in order: the delegate with the coordinator and the tray item, then the application object.
int run(int argc, char** argv) {
    // A session's SIGTERM during the start is a quit like any other, answered once the event loop runs.
    catchTerminationSignals();
    // First, while this is the only thread: an update's first start is watched from a process of its own. While
    // it registers with the watcher, a termination signal ends the start as asked; then the program's own
    // handling takes the signals back.
    halvor::FirstStartWatch::atStart(QString::fromLatin1(BundleInfo::name), BundleInfo::shortVersion());
    LaunchHooks::stopAt("watched");
    catchTerminationSignals();
    // Qt Multimedia's FFmpeg back end for the player: the GStreamer one hangs or crashes
    // without its plugins. It is read when the first multimedia object is made.
    setenv("QT_MEDIA_BACKEND", "ffmpeg", 1);
    qtMessages = qInstallMessageHandler(quietMessages);
    // Quiet on stderr unless asked (QT_LOGGING_RULES="pelvane.*.info=true"): warnings and errors only, without
    // the libraries' debug chatter (the media player lists every codec and hardware decoder it tries).
    QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false\npelvane.*.debug=false\npelvane.*.info=false"));
    halvor::CrashCatcher::install(halvor::PendingCrashSource::defaultFolder(), BundleInfo::shortVersion(),
                                  BundleInfo::buildVersion());
    // Where no platform Qt would choose can start (no X display, a missing plugin), Qt aborts; pelvane starts
    // offscreen instead, so that it can say it needs an X11 session. The programs it starts see the variable
    // as it was.
    const bool platformSet = qEnvironmentVariableIsSet("QT_QPA_PLATFORM");
    const QByteArray platformAsked = qgetenv("QT_QPA_PLATFORM");
    qputenv("QT_QPA_PLATFORM", platformsToTry(platformAsked));
    QApplication app(argc, argv);
    if (platformSet)
        qputenv("QT_QPA_PLATFORM", platformAsked);
    else
        qunsetenv("QT_QPA_PLATFORM");
    QApplication::setApplicationName("pelvane");
    QApplication::setWindowIcon(halvor::SymbolIcon::appIcon());
    QApplication::setDesktopFileName("pelvane");
    QApplication::setQuitOnLastWindowClosed(false);

    halvor::Reports::shared().setWindow(std::make_unique<halvor::ReportWindowController>());
    AppNeighbours neighbours = AppNeighbours::inert();
    neighbours.showSettings = [](std::optional<SettingsTab> tab) { SettingsWindowController::shared().show(tab); };
    neighbours.showReportWindow = [] { halvor::Reports::shared().showWindow(); };
    neighbours.showReceiptPreview = [](const QString& reference) {
        halvor::Reports::shared().showReceiptPreview(reference);
    };
    neighbours.startUpdater = [] { AppUpdater::shared(); };
    neighbours.checkForUpdates = [] { AppUpdater::shared().checkNow(); };
    neighbours.takeReopenAfterInstall = [] { return halvor::Updater::takeReopenAfterInstall(UserDefaults::standard()); };
    neighbours.history = std::make_shared<HistoryPanel>(HistoryPanel::systemServices());

    Notifier::setSharedToast(HUDToast::shared());
    Notifier::shared().setHooks({
        .showSettings = [showSettings = neighbours.showSettings](SettingsTab tab) { showSettings(tab); },
        .showReportWindow = [] { halvor::Reports::shared().showWindow(); },
        .recordError = [](const QString& text) { halvor::Reports::error(text); },
        .alert = {},
    });
    HistoryStore::shared().setNoticePoster([](const QString& title, const QString& body, double duration) {
        Notifier::shared().post(title, body, duration, Notifier::Action::none());
    });
    // Settings that were reset or can't be stored, and upload keys that can't be stored.
    const auto tellStorageProblem = [](const QString& title, const QString& body) {
        Notifier::shared().post(title, body, 5, Notifier::Action::none());
    };
    UserDefaults::standard().setProblemHandler([tellStorageProblem](const QString& title, const QString& body) {
        runOnMain([=] { tellStorageProblem(title, body); });
    });
    AppSettings::shared().setProblemHandler(tellStorageProblem);
    // A folder or link that nothing on the desktop could open.
    Workspace::setProblemHandler(tellStorageProblem);

    NotifierNotices notices;
    AppDelegate::Parts parts;
    parts.settings = &AppSettings::shared();
    parts.notices = &notices;
    parts.diagnostics.start = [](auto summary, auto onCrashFound) {
        halvor::Reports& reports = halvor::Reports::shared();
        reports.settingsSummary = std::move(summary);
        reports.onCrashFound = [onCrashFound](const QDateTime&) { onCrashFound(); };
        reports.start();
    };
    parts.neighbours = neighbours;
    parts.makeCoordinator = [] { return std::make_unique<CaptureCoordinator>(AppSettings::shared()); };
    parts.hotkeyBackend = X11GlobalHotkeys::create();
    parts.icons = lineIcon;
    parts.claimSingleInstance = [] {
        const QString executable = QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath();
        halvor::SingleInstance::claim(BundleInfo::identifier, halvor::InstallRoot::rootFor(executable));
        LaunchHooks::afterClaim();
    };
    parts.runLaunchHooks = [](AppDelegate& delegate) { LaunchHooks::run(delegate); };

    AppDelegate delegate(std::move(parts));
    displayLost = [&delegate] {
        if (CaptureControl* coordinator = delegate.captureCoordinator()) coordinator->keepRecordingNow(10);
        UserDefaults::standard().flush();
        appLog("AppDelegate").info("pelvane quit: the display is gone");
    };
    // A newer copy's claim or a termination signal: no one is there to answer "Discard your drawing?". A GUI
    // thread held so long that it never takes the signal up can save nothing: what is kept without it (the
    // settings, the diary, a recording's file for the next start) is kept, and the program ends by its own
    // exit instead of waiting to be killed.
    quitOnTerminationSignals([&delegate] { delegate.quitSavingDrawings(); }, [] {
        appLog("AppDelegate").error("pelvane quit without its GUI thread, which did not take up the quit in time");
        halvor::FirstStartWatch::leaveStart();
        UserDefaults::standard().flush();
        halvor::Reports::shared().diary().flush();
        Shutdown::exitNow(0);
    });
    halvor::SingleInstance::terminateSelf = [&delegate] { delegate.quitSavingDrawings(); };
    // A shortcut being recorded must reach the recorder, not the grab of the hotkey it replaces.
    SettingsWindowController::shared().setHotkeyPause({
        .pause = [&delegate] { if (HotkeyManager* hotkeys = delegate.hotkeys()) hotkeys->pause(); },
        .resume = [&delegate] { if (HotkeyManager* hotkeys = delegate.hotkeys()) hotkeys->resume(); },
    });
    AppUpdater::setBusyCheck([&delegate] { return AppUpdater::userIsBusy(delegate.captureCoordinator()); });
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &delegate, &AppDelegate::applicationWillTerminate);
    // A termination signal caught while the program started quits it before its launch claims anything from a
    // running copy. Only a launch that ran to its end with no signal caught confirms the start: one asked to end
    // before that is no start that came up, and hands the record back as it quits.
    QTimer::singleShot(0, &delegate, [&delegate] {
        if (terminationCaught()) return;
        delegate.applicationDidFinishLaunching();
        LaunchHooks::stopAt("launched");
        if (!terminationCaught() && LaunchHooks::confirmsStart()) halvor::FirstStartWatch::confirmStart();
    });

    // The last changes reach the file also when a termination signal ended the loop.
    QObject::connect(&app, &QCoreApplication::aboutToQuit, [] { UserDefaults::standard().flush(); });
    LaunchHooks::stopAt("started");
    const int status = QApplication::exec();
    displayLost = nullptr;
    SettingsWindowController::shared().setHotkeyPause({});
    // A loop that ended some other way stops what runs too. Nothing of ours may run once main returns: what
    // has not ended by now ends with the process, without the exit handlers it would fault under.
    Shutdown::begin();
    const bool idle = Shutdown::waitIdle(1000);
    // A quit asked for (by the user, the session or a newer copy) is no failure of a start not yet confirmed,
    // however the process then ends.
    if (status == 0) halvor::FirstStartWatch::leaveStart();
    if (!idle) {
        appLog("AppDelegate").error("pelvane quit without waiting for work that still runs");
        // What the settings and the diary were told since the loop ended reaches their files first.
        UserDefaults::standard().flush();
        halvor::Reports::shared().diary().flush();
        Shutdown::exitNow(status);
    }
    // Windows closed by the quit are deleted now, and with them their players and audio outputs, while the
    // application object still lives.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    appLog("AppDelegate").info("pelvane quit");
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    const int status = run(argc, argv);
    UserDefaults::standard().flush();
    halvor::Reports::shared().diary().flush();
    // Everything of ours is saved, closed and gone. What is left are the libraries' exit handlers, and Qt
    // Multimedia's ends the PulseAudio connection of its audio outputs there without taking its main loop's
    // lock while the loop's thread still runs: libpulse then may fail an assertion and abort a quit that did
    // everything right. The process ends here instead, without them.
    halvor::CrashCatcher::markQuitDone();
#if defined(__SANITIZE_ADDRESS__)
    // The leak check the skipped exit handlers would have made.
    __lsan_do_leak_check();
#endif
    Shutdown::exitNow(status);
}
