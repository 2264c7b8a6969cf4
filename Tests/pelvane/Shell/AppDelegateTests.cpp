/*
 * Drives an AppDelegate through launch, notices, notification clicks and quit, with its outside
 * parts replaced by fakes. The fixture fills AppDelegate::Parts and moves it into the delegate,
 * and the fakes write to one shared CallLog, so the order of the log is the order in which the
 * delegate acted. Tests clear the log between steps to see what a single step did. Callbacks that
 * the delegate hands out, such as the crash notice and the held deliveries, are kept so that a
 * test can call them when it wants.
 */
#include "App/AppDelegate.h"
#include "Services/HotkeyManager.h"
#include "pelvane/Support/ShellFakes.h"
#include "UI/MenuBarController.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <QWidget>

using namespace pelvane;
using namespace pelvane::test;

namespace {

// Writes notices to the shared log, where their place among the other launch steps can be checked.
// A click's data is stored in fields instead, and each new click replaces it.
class FakeNotices : public LaunchNotices {
public:
    explicit FakeNotices(CallLog& log) : log_(log) {}
    void prepare() override { log_.add("notices.prepare"); }
    void post(const QString& title, const QString& body, double duration, Action action) override {
        // The last two parts are the duration and the action's number, so a notice of 6 seconds
        // with action 0 ends in |6|0).
        log_.add(QString("post(%1|%2|%3|%4)").arg(title, body).arg(duration).arg(int(action)));
    }
    void perform(const QVariantMap& info, const std::optional<QString>& button) override {
        performed = info;
        lastButton = button;
    }
    void error(const std::exception& error) override { log_.add(QString("error(%1)").arg(error.what())); }
    // From the `holdFrom`th wait on, the deliveries are held until the test lets them through.
    void whenDelivered(std::function<void()> done) override {
        // With holdFrom at 2, the first wait gives 1 < 2 and runs at once; the second gives 2 < 2,
        // which is false, and is held.
        if (++waits < holdFrom) return done();
        held.push_back(std::move(done));
    }
    QVariantMap performed;
    // High enough that no delivery is held unless a test lowers it.
    int holdFrom = 1000;
    int waits = 0;
    std::vector<std::function<void()>> held;
    std::optional<QString> lastButton;

private:
    CallLog& log_;
};

// The delegate gets pointers to the settings and the notices, and its parts capture this object.
// Those members are therefore declared before it, so that they are destroyed after it.
struct Launch {
    CallLog log;
    TempSettings temp;
    FakeNotices notices{log};
    std::shared_ptr<FakeHistory> history = std::make_shared<FakeHistory>(log);
    // Does not own the backend, which moves into the delegate's parts; it stays null when the
    // launch is not on X11.
    FakeHotkeys* backend = nullptr;
    std::unique_ptr<AppDelegate> delegate;

    // Off X11 there is no hot-key backend.
    explicit Launch(bool x11 = true) {
        AppDelegate::Parts parts;
        parts.settings = &temp.settings;
        parts.notices = &notices;
        parts.diagnostics.start = [this](auto summary, auto crash) {
            // Logs only whether each callback was given, as 1 or 0; neither is called here.
            log.add(QString("reports.start(summary=%1,crash=%2)").arg(bool(summary)).arg(bool(crash)));
            crashNotice = crash;
        };
        parts.neighbours = fakeNeighbours(log, history);
        parts.makeCoordinator = [this] {
            // Logged when the delegate calls the factory, so the log shows at which point of the
            // launch the coordinator is made.
            log.add("makeCoordinator");
            return std::make_unique<FakeCoordinator>(log);
        };
        if (x11) {
            auto hotkeys = std::make_unique<FakeHotkeys>();
            backend = hotkeys.get();
            parts.hotkeyBackend = std::move(hotkeys);
        }
        parts.icons = [](const QString&, double, double) { return QIcon(); };
        parts.claimSingleInstance = [this] { log.add("claim"); };
        parts.runLaunchHooks = [this](AppDelegate&) { log.add("launchHooks"); };
        delegate = std::make_unique<AppDelegate>(std::move(parts));
    }
    // The callback the delegate gave to diagnostics at launch. It is empty until then; calling it
    // plays the report of an earlier crash.
    std::function<void()> crashNotice;
};

}  // namespace

// The whole log is compared, so an extra, missing or moved step fails the test.
TEST(AppDelegate, LaunchRunsInItsFixedOrder) {
    Launch launch;
    launch.delegate->applicationDidFinishLaunching();
    const QStringList expected = {
        "claim", "notices.prepare", "reports.start(summary=1,crash=1)", "makeCoordinator", "recoverRecordings",
        // Offscreen there is no tray host.
        "post(pelvane is running without a tray icon|Use its hotkeys to capture.|6|0)", "startUpdater", "takeReopenAfterInstall",
        "post(pelvane is ready|Ctrl+Shift+2 to capture · Ctrl+Shift+1 for all displays · change in Settings|6|0)", "launchHooks"};
    EXPECT_EQ(launch.log.calls, expected);
    EXPECT_EQ(launch.delegate->hotkeys()->statusMenu, launch.delegate->menuBar()->menu());
    // One grab for each global hotkey that has a default; the four unset ones grab nothing.
    EXPECT_EQ(launch.backend->grabs.size(), 7u);

    // The history's callbacks reach the coordinator.
    launch.log.calls.clear();
    launch.history->onMakeGIF("/tmp/a.mp4");
    launch.history->onEdit(QImage(2, 2, QImage::Format_RGB32), 2.0);
    EXPECT_EQ(launch.log.calls, (QStringList{"makeGIF(/tmp/a.mp4)", "openEditor(2)"}));

    launch.log.calls.clear();
    launch.crashNotice();
    // The action is 1 here and not 0 as in the launch notices, so a click on this notice can be
    // told apart.
    EXPECT_EQ(launch.log.calls, QStringList{"post(pelvane quit unexpectedly|Click to tell us about it. Nothing is "
                                            "sent until you choose to.|6|1)"});

    launch.delegate->applicationWillTerminate();
    EXPECT_TRUE(launch.backend->grabs.empty());
}

// The notice says how to reach an X11 session, in place of the tray's, and the welcome waits for a launch on X11.
TEST(AppDelegate, OffX11TheStartNoticeSaysHowToReachAnX11Session) {
    Launch launch(false);
    launch.delegate->applicationDidFinishLaunching();
    const QStringList expected = {
        "claim", "notices.prepare", "reports.start(summary=1,crash=1)", "makeCoordinator", "recoverRecordings",
        "post(pelvane needs an X11 session|pelvane captures the screen only in an X11 session. Log in to an X11 "
        "session, or start pelvane with QT_QPA_PLATFORM=xcb to run it under XWayland.|6|0)",
        "startUpdater", "takeReopenAfterInstall", "launchHooks"};
    EXPECT_EQ(launch.log.calls, expected);
    // A flag that was never written counts as not shown, the same as a stored false.
    EXPECT_FALSE(launch.temp.store.convertedBool("settings.welcomeShown").value_or(false));
    launch.delegate->applicationWillTerminate();
}

TEST(AppDelegate, WelcomeShowsOnTheFirstLaunchOnly) {
    Launch first;
    first.delegate->applicationDidFinishLaunching();
    EXPECT_TRUE(first.temp.store.convertedBool("settings.welcomeShown").value_or(false));
    // Emptied so that the search below sees only the second launch, which runs with the same
    // settings as the first.
    first.log.calls.clear();
    first.delegate->applicationDidFinishLaunching();
    EXPECT_FALSE(first.log.calls.join("\n").contains("pelvane is ready"));
}

TEST(AppDelegate, QuittingBeforeLaunchFinishedDoesNothing) {
    Launch launch;
    launch.delegate->applicationWillTerminate();
    // The manager is made during launch, so a quit before that has to cope with there being none.
    EXPECT_EQ(launch.delegate->hotkeys(), nullptr);
}

// A quitting copy lets go of its hot keys at once, not after its saves and notices: a newer copy takes them.
TEST(AppDelegate, AQuitReleasesTheHotKeysAtOnce) {
    Launch launch;
    launch.delegate->applicationDidFinishLaunching();
    ASSERT_FALSE(launch.backend->grabs.empty());
    launch.delegate->quitSavingDrawings();
    // Checked without running the event loop in between, so the release has to happen inside the
    // call itself.
    EXPECT_TRUE(launch.backend->grabs.empty());
}

// The quit's last step waits for the notices that work posted as the quit stopped it (an Upload cut short) to be
// delivered: the program ends only then.
TEST(AppDelegate, TheQuitEndsOnceWhatStoppedWorkToldIsDelivered) {
    Launch launch;
    launch.notices.holdFrom = 2;  // the first wait is the quit's own, before it stops anything
    launch.delegate->quitSavingDrawings();
    // Quitting the application ends its running event loops with code 0, while the timers end this
    // one with 1. The code returned by exec() thus tells whether the program quit or the time ran
    // out.
    QEventLoop loop;
    QTimer::singleShot(3000, &loop, [&] { loop.exit(1); });
    EXPECT_EQ(loop.exec(), 1) << "the program ended before the notices were delivered";
    ASSERT_EQ(launch.notices.held.size(), 1u);
    // Queued so that it runs inside the second exec(): the quit it sets off needs a running loop
    // to end.
    QTimer::singleShot(0, &loop, [&] { launch.notices.held.front()(); });
    QTimer::singleShot(30000, &loop, [&] { loop.exit(1); });
    EXPECT_EQ(loop.exec(), 0) << "the program did not end once they were";
}

// The summary is built from the settings at each call, so a change shows in the next one without
// any refresh.
TEST(AppDelegate, SettingsSummaryIsReadWhenAsked) {
    Launch launch;
    AppSettings& s = launch.temp.settings;
    QMap<QString, QString> summary = launch.delegate->settingsSummary();
    EXPECT_EQ(summary.size(), 11);
    EXPECT_EQ(summary["format"], "png");
    EXPECT_EQ(summary["windowBackground"], "#FFFFFF");
    EXPECT_EQ(summary["toolbar"], "glass");
    EXPECT_EQ(summary["videoCodec"], "hevc");
    EXPECT_EQ(summary["gifFPS"], "15");
    EXPECT_EQ(summary["cloud"], "none");
    EXPECT_FALSE(summary.contains("bucket"));

    s.setSaveFormat(SaveFormat::heic);
    // The text is passed on as it stands, without a check that it is a colour.
    s.setWindowBackgroundHex("not a colour");
    s.setToolbarBgColorHex("auto");
    s.setVideoCompatible(true);
    summary = launch.delegate->settingsSummary();
    EXPECT_EQ(summary["format"], "heic");
    EXPECT_EQ(summary["windowBackground"], "not a colour");
    EXPECT_EQ(summary["toolbar"], "solid");
    EXPECT_EQ(summary["videoCodec"], "h264");
    // Transparency wins over the stored background colour, which is still set.
    s.setWindowTransparent(true);
    EXPECT_EQ(launch.delegate->settingsSummary()["windowBackground"], "transparent");
}

// Text values for reveal and settings pass through, while updates and report count by being
// present: false and 0 both become true. The number under open and the unknown key other are
// dropped. The pressed button is handed on unchanged.
TEST(AppDelegate, ClickRoutingKeepsOnlyWhatAClickMayActOn) {
    Launch launch;
    launch.delegate->routeNotificationClick(
        {{"reveal", "/tmp/a.png"}, {"open", 5}, {"settings", "cloud"}, {"updates", false}, {"other", "x"}},
        QString("reveal-file"));
    EXPECT_EQ(launch.notices.performed,
              (QVariantMap{{"reveal", "/tmp/a.png"}, {"settings", "cloud"}, {"updates", true}}));
    EXPECT_EQ(launch.notices.lastButton, QString("reveal-file"));
    launch.delegate->routeNotificationClick({{"report", 0}}, std::nullopt);
    EXPECT_EQ(launch.notices.performed, (QVariantMap{{"report", true}}));
}
