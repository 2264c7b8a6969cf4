#include "App/AppDelegate.h"

#include "App/MainMenu.h"
#include "Models/AppError.h"
#include "Models/AppSettings.h"
#include "Platform/GlobalHotkeys.h"
#include "Platform/Log.h"
#include "Platform/UserDefaults.h"
#include "Models/CredentialFile.h"
#include "Services/HotkeyManager.h"
#include "UI/MenuBarController.h"

#include "Platform/Shutdown.h"

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QPointer>
#include <QWidget>

namespace pelvane {

namespace {

const Log& log() {
    static const Log l = appLog("AppDelegate");
    return l;
}

constexpr const char* welcomeShownKey = "settings.welcomeShown";

}  // namespace

AppDelegate::AppDelegate(Parts parts, QObject* parent) : QObject(parent), parts_(std::move(parts)) {}

AppDelegate::~AppDelegate() = default;

void AppDelegate::applicationDidFinishLaunching() {
    log().info("pelvane launched");
    if (parts_.claimSingleInstance) parts_.claimSingleInstance();
    // A save cut off by a crash leaves the upload keys in a temporary; the keys themselves load only when needed.
    CredentialFile::removeLeftovers();
    installMainMenu();
    qApp->installEventFilter(this);
    parts_.notices->prepare();
    startReports();

    coordinator_ = parts_.makeCoordinator ? parts_.makeCoordinator() : std::make_unique<InertCaptureControl>();
    coordinator_->recoverRecordings();

    // The history's callbacks reach the coordinator of the moment, and nothing once the delegate is gone.
    HistoryPanelControl& history = *parts_.neighbours.history;
    QPointer<AppDelegate> self(this);
    history.onTrim = [self](const QString& path, CaptureKind kind) {
        if (self && self->coordinator_) self->coordinator_->openTrim(path, kind);
    };
    history.onMakeGIF = [self](const QString& path) {
        if (self && self->coordinator_) self->coordinator_->makeGIF(path, std::nullopt);
    };
    history.onEdit = [self](const QImage& image, double scale) {
        if (self && self->coordinator_) self->coordinator_->openEditor(image, scale);
    };

    menuBar_ = std::make_unique<MenuBarController>(*coordinator_, *parts_.settings, parts_.neighbours, parts_.icons);
    menuBar_->quitApplication = [self] {
        if (self) self->requestQuit();
    };
    // Off X11 there is no hot-key backend and nothing can be captured: only another session helps.
    const bool x11 = parts_.hotkeyBackend != nullptr;
    if (!x11) {
        log().error("%s: %s", qPrintable(AppError::x11SessionTitle()), qPrintable(AppError::x11SessionInstruction()));
        parts_.notices->post(AppError::x11SessionTitle(), AppError::x11SessionInstruction(), 6,
                             LaunchNotices::Action::none);
    } else if (!menuBar_->hadTrayHost()) {
        parts_.notices->post("pelvane is running without a tray icon", "Use its hotkeys to capture.", 6,
                             LaunchNotices::Action::none);
    }
    hotkeys_ = std::make_unique<HotkeyManager>(*coordinator_, *parts_.settings, history, parts_.hotkeyBackend.get());
    hotkeys_->statusMenu = menuBar_->menu();
    hotkeys_->registerHotkeys();

    parts_.neighbours.startUpdater();
    if (parts_.neighbours.takeReopenAfterInstall()) parts_.neighbours.showSettings(SettingsTab::updates);
    // The welcome names hotkeys, which work only once pelvane runs on X11.
    if (x11) showWelcomeOnce();
    if (parts_.runLaunchHooks) parts_.runLaunchHooks(*this);
}

void AppDelegate::applicationWillTerminate() {
    if (hotkeys_) hotkeys_->unregister();
}

void AppDelegate::requestQuit() {
    if (quitting_ || askingToQuit_) return;
    if (!coordinator_) {
        quitting_ = true;
        return leave();
    }
    askingToQuit_ = true;
    QPointer<AppDelegate> self(this);
    coordinator_->askToDiscardDrawings([self](bool quit) {
        if (!self) return;
        self->askingToQuit_ = false;
        // A quit without asking (a termination signal) came meanwhile and ends the program itself.
        if (self->quitting_) return;
        if (!quit) return log().info("quit cancelled: a drawing is kept");
        self->quitting_ = true;
        // Also once saved at once: the notices it posted are delivered before the program ends.
        self->quitOnceDone(self->coordinator_->saveRecordingBeforeQuit());
    });
}

bool AppDelegate::eventFilter(QObject* watched, QEvent* event) {
    if (watched == qApp && event->type() == QEvent::Quit) {
        event->ignore();
        requestQuit();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

void AppDelegate::quitSavingDrawings() {
    // Qt's own quit closes the windows first, and an editor holding a drawing would refuse it.
    if (std::exchange(quitting_, true)) return;
    appLog("AppDelegate").info("quitting: saving open drawings first");
    if (!coordinator_) return quitOnceDone(QtFuture::makeReadyFuture());
    QList<QFuture<void>> both{coordinator_->saveOpenDrawings(), coordinator_->saveRecordingBeforeQuit()};
    quitOnceDone(QtFuture::whenAll(both.begin(), both.end()).then([](const QList<QFuture<void>>&) {}));
}

void AppDelegate::quitOnceDone(QFuture<void> done) {
    // From here the quit cannot be taken back: the hot keys go at once, so that a newer copy takes them while this
    // one still saves and posts its notices, and no capture starts meanwhile.
    if (hotkeys_) hotkeys_->unregister();
    QPointer<AppDelegate> self(this);
    const auto quit = [self] {
        if (!self) return;
        if (!self->parts_.notices) return self->leave();
        self->parts_.notices->whenDelivered([self] {
            if (self) self->leave();
        });
    };
    done.then(this, quit).onCanceled(this, quit);
}

void AppDelegate::leave() {
    if (std::exchange(leaving_, true)) return;
    log().info("quitting: stopping what runs");
    Shutdown::begin();
    // Players and previews stop with their windows, while the event loop still runs for them.
    QList<QPointer<QWidget>> windows;
    for (QWidget* window : QApplication::topLevelWidgets()) windows.append(window);
    // Closing one window may delete another.
    for (const QPointer<QWidget>& window : windows) {
        if (!window || !window->isVisible()) continue;
        window->close();
        if (window->isVisible()) window->hide();
    }
    QPointer<AppDelegate> self(this);
    Shutdown::whenIdle(drainMilliseconds, [self](bool idle) {
        if (!idle) log().error("quitting while work of ours still runs");
        // What work told as it stopped (an Upload cut short) reaches the user first; deliveries are bounded.
        const auto exit = [] { QCoreApplication::exit(0); };
        if (!self || !self->parts_.notices) return exit();
        self->parts_.notices->whenDelivered(exit);
    });
}

void AppDelegate::installMainMenu() { MainMenu::install(); }

void AppDelegate::startReports() {
    if (!parts_.diagnostics.start) return;
    QPointer<AppDelegate> self(this);
    parts_.diagnostics.start([self] { return self ? self->settingsSummary() : QMap<QString, QString>(); },
                             [self] {
                                 if (!self) return;
                                 self->parts_.notices->post("pelvane quit unexpectedly",
                                                            "Click to tell us about it. Nothing is sent until you "
                                                            "choose to.",
                                                            6, LaunchNotices::Action::reportProblem);
                             });
}

void AppDelegate::showWelcomeOnce() {
    UserDefaults& store = parts_.settings->store();
    if (store.convertedBool(welcomeShownKey).value_or(false)) return;
    // Stored first: a notice that never shows is not retried.
    store.setBool(welcomeShownKey, true);
    const AppSettings& s = *parts_.settings;
    parts_.notices->post("pelvane is ready",
                         s.hotkeyRegion().displayString() + QString::fromUtf8(" to capture · ") +
                             s.hotkeyAllDisplays().displayString() +
                             QString::fromUtf8(" for all displays · change in Settings"),
                         6, LaunchNotices::Action::none);
}

QMap<QString, QString> AppDelegate::settingsSummary() const {
    const AppSettings& s = *parts_.settings;
    const auto flag = [](bool b) { return b ? QStringLiteral("true") : QStringLiteral("false"); };
    return {
        {"edit", rawValue(s.editMode())},
        {"format", rawValue(s.saveFormat())},
        {"hideDesktopIcons", flag(s.hideDesktopIcons())},
        {"saveCopies", flag(s.saveCopies())},
        {"historyEdge", rawValue(s.historyEdge())},
        {"windowBackground", s.windowTransparent() ? QStringLiteral("transparent") : s.windowBackgroundHex()},
        {"gifFPS", QString::number(s.gifFrameRate())},
        {"videoFPS", QString::number(s.videoFrameRate())},
        {"videoCodec", s.videoCompatible() ? QStringLiteral("h264") : QStringLiteral("hevc")},
        {"toolbar", s.toolbarBgColorHex() == QLatin1String("glass") ? QStringLiteral("glass") : QStringLiteral("solid")},
        {"cloud", rawValue(s.cloudProvider())},
    };
}

QVariantMap AppDelegate::keptUserInfo(const QVariantMap& userInfo) {
    QVariantMap kept;
    for (const char* key : {"reveal", "open", "settings"}) {
        const QVariant value = userInfo.value(key);
        if (value.typeId() == QMetaType::QString) kept.insert(key, value);
    }
    for (const char* key : {"updates", "report"})
        if (userInfo.contains(key)) kept.insert(key, true);
    return kept;
}

void AppDelegate::routeNotificationClick(const QVariantMap& userInfo, const std::optional<QString>& actionIdentifier) {
    parts_.notices->perform(keptUserInfo(userInfo), actionIdentifier);
}

}  // namespace pelvane
