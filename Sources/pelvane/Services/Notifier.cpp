/*
 * Delivers notices to the user and carries out what a click on them asks for. A posted notice
 * waits one turn of the event loop, then the notification center's authorization decides between a
 * desktop notification and the toast, and a failed notification also ends up as a toast. Its
 * action travels with a desktop notification as a small map that perform() reads back on a click,
 * while a toast keeps the action itself. pending_ counts notices under way, so each path through
 * deliver() must end in one delivered() call, or the callbacks of whenDelivered() never run.
 */
#include "Services/Notifier.h"

#include "Models/AppError.h"
#include "Models/AppSettings.h"
#include "Platform/UserDefaults.h"
#include "Platform/FreedesktopNotifications.h"
#include "Platform/Workspace.h"
#include "Services/ToastPresenter.h"

#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <QUuid>
#include <algorithm>

namespace pelvane {

namespace {

constexpr double errorSeconds = 5;
constexpr double progressSeconds = 60;
constexpr double clickableMinimumSeconds = 4;

// Takes the toast's place when start-up set none, so that toast_ can be a reference and callers
// need no null check.
class NoToast : public ToastPresenter {
public:
    void show(const QString&, const QString&, double, std::function<void()>) override {}
    void dismiss() override {}
};

// Holds the pointer that setSharedToast() fills. shared() reads it once, while building the
// notifier, so a later change has no effect on it.
ToastPresenter*& sharedToast() {
    static ToastPresenter* toast = nullptr;
    return toast;
}

// Tests the stored type instead of converting: QVariant would turn a bool into the text "true",
// which could then pass for a path or a tab name.
bool isString(const QVariant& value) { return value.typeId() == QMetaType::QString; }

// The alert of denied notices, brought to the front. It is not modal: an overlay or picker opened while it
// is up takes the mouse. There is no desktop settings page to open from it, so it has one button.
void showAlert(const QString& message, const QString& informative) {
    // Nothing keeps a pointer to the box, so it deletes itself when closed.
    auto* box = new QMessageBox;
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setObjectName("notificationsOffAlert");
    box->setIcon(QMessageBox::Information);
    box->setText(message);
    box->setInformativeText(informative);
    box->addButton("OK", QMessageBox::AcceptRole);
    box->setWindowModality(Qt::NonModal);
    box->show();
    box->raise();
    box->activateWindow();
}

}  // namespace

Notifier::Notifier(AppSettings& settings, UserDefaults& flags, NotificationCenter& center, ToastPresenter& toast,
                   Workspace& workspace, QObject* parent)
    : QObject(parent),
      log_(appLog("Notifier")),
      settings_(settings),
      flags_(flags),
      center_(center),
      toast_(toast),
      workspace_(workspace) {
    hooks_.alert = &showAlert;
}

void Notifier::setSharedToast(ToastPresenter& toast) { sharedToast() = &toast; }

// Built on the first call and kept from then on. The silent toast is static because the notifier
// keeps a reference to it after the lambda has returned.
Notifier& Notifier::shared() {
    static Notifier* instance = [] {
        static NoToast noToast;
        ToastPresenter& toast = sharedToast() ? *sharedToast() : noToast;
        auto* notifier = new Notifier(AppSettings::shared(), UserDefaults::standard(), FreedesktopNotifications::shared(),
                                      toast, Workspace::system());
        QPointer<Notifier> weak(notifier);
        FreedesktopNotifications::shared().setClickHandler(
            [weak](const QVariantMap& userInfo, const std::optional<QString>& button) {
                if (weak) weak->perform(userInfo, button);
            });
        return notifier;
    }();
    return *instance;
}

void Notifier::setHooks(Hooks hooks) {
    // The whole set is replaced, and an empty alert falls back to the built-in one. The other
    // hooks may stay empty; they are tested before each call.
    if (!hooks.alert) hooks.alert = &showAlert;
    hooks_ = std::move(hooks);
}

QVariantMap Notifier::userInfo(const Action& action) {
    switch (action.kind) {
    case Action::Kind::reveal: return {{"reveal", action.path}};
    case Action::Kind::open: return {{"open", action.url.toString(QUrl::FullyEncoded)}};
    case Action::Kind::showSettings: return {{"settings", rawValue(action.tab)}};
    case Action::Kind::none: return {};
    case Action::Kind::showUpdates: return {{"updates", true}};
    case Action::Kind::reportProblem: return {{"report", true}};
    }
    return {};
}

void Notifier::post(const QString& title, const QString& body, double duration, const Action& action) {
    // The progress toast goes at once, before the notice is delivered, because the notice may
    // appear on the desktop and not replace it.
    if (showingProgress_) {
        showingProgress_ = false;
        toast_.dismiss();
    }
    // Counted before the timer is set, so a whenDelivered() called right after post() waits for
    // this notice.
    ++pending_;
    QTimer::singleShot(0, this, [this, title, body, duration, action] { deliver(title, body, duration, action); });
}

// With nothing pending the callback runs before this returns. Otherwise it waits for the count to
// reach zero, so notices posted in the meantime delay it too.
void Notifier::whenDelivered(std::function<void()> done) {
    if (pending_ == 0) return done();
    waiters_.push_back(std::move(done));
}

void Notifier::delivered() {
    // With two notices pending, the first call lowers the count to 1 and returns; the second
    // reaches 0 and runs the waiters. The list is emptied before the loop, so a callback may add
    // new waiters without disturbing it.
    if (pending_ > 0 && --pending_ > 0) return;
    for (auto& done : std::exchange(waiters_, {})) done();
}

void Notifier::deliver(const QString& title, const QString& body, double duration, const Action& action) {
    // The center may answer after the notifier is gone, so the callbacks hold a weak pointer and
    // check it first.
    QPointer<Notifier> weak(this);
    center_.authorizationStatus([weak, title, body, duration, action](NotificationCenter::Authorization status) {
        if (!weak) return;
        using Authorization = NotificationCenter::Authorization;
        switch (status) {
        case Authorization::authorized:
        case Authorization::provisional:
            weak->addRequest(title, body, duration, action);
            return;
        // The permission is still open, so the notice itself triggers the question and waits for
        // the answer. A refusal or an error turns it into a toast.
        case Authorization::notDetermined:
            weak->center_.requestAuthorization(
                [weak, title, body, duration, action](bool granted, std::optional<QString> error) {
                    if (!weak) return;
                    if (granted && !error) {
                        weak->addRequest(title, body, duration, action);
                    } else {
                        weak->showToast(title, body, duration, action);
                        weak->delivered();
                    }
                });
            return;
        case Authorization::denied:
        case Authorization::ephemeral:
            weak->showToast(title, body, duration, action);
            weak->delivered();
            return;
        }
    });
}

void Notifier::addRequest(const QString& title, const QString& body, double duration, const Action& action) {
    NotificationCenter::Request request;
    // A fresh identifier for each request keeps one notice from being taken for another.
    request.identifier = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    request.title = title;
    request.body = body;
    request.sound = settings_.notificationSound();
    request.userInfo = userInfo(action);
    // Only notices about a file get the category; perform() likewise looks at the "open-file"
    // button only for a "reveal" entry.
    if (action.kind == Action::Kind::reveal) request.category = captureFileCategory;
    QPointer<Notifier> weak(this);
    center_.add(request, [weak, title, body, duration, action](std::optional<QString> error) {
        if (!weak) return;
        // The toast stands in for the failed notification, and the notice then counts as delivered
        // either way.
        if (error) {
            weak->log_.error("notification failed: %s", qPrintable(*error));
            weak->showToast(title, body, duration, action);
        }
        weak->delivered();
    });
}

void Notifier::showToast(const QString& title, const QString& body, double duration, const Action& action) {
    if (action.kind == Action::Kind::none) {
        toast_.show(title, body, duration, nullptr);
        return;
    }
    QPointer<Notifier> weak(this);
    // A toast that can be clicked stays long enough to be reached: 2 seconds become 4, while 5
    // stay 5.
    toast_.show(title, body, std::max(duration, clickableMinimumSeconds), [weak, action] {
        if (weak) weak->perform(action);
    });
}

Notifier::ErrorNotice Notifier::errorNotice(const std::exception& error) {
    ErrorNotice notice{"pelvane couldn't do that", {}, Action::none()};
    if (const auto* known = dynamic_cast<const Error*>(&error))
        notice.body = known->localizedDescription();
    else
        notice.body = QString::fromUtf8(error.what());
    const auto* appError = dynamic_cast<const AppError*>(&error);
    // Errors of other types keep the general title and get no action; the kinds below replace the
    // title or add a settings page where one helps.
    if (!appError) return notice;
    using Kind = AppError::Kind;
    switch (appError->kind()) {
    case Kind::captureFailed:
    case Kind::displayNotFound:
    case Kind::croppingFailed:
    case Kind::noDisplayAtRegion:
        break;
    case Kind::fileIOFailed:
        notice.title = "The capture couldn't be saved";
        break;
    case Kind::uploadFailed:
    case Kind::uploadNotConfigured:
    case Kind::keychainDenied:
        notice.title = "Upload didn't work";
        notice.action = Action::showSettings(SettingsTab::cloud);
        break;
    case Kind::saveFolderUnavailable:
        notice.title = "pelvane can't save there";
        notice.action = Action::showSettings(SettingsTab::general);
        break;
    case Kind::consentRevoked:
        // Only another session helps, which no click can open: the notice is not clickable.
        notice.title = AppError::x11SessionTitle();
        break;
    }
    return notice;
}

void Notifier::error(const std::exception& error) {
    const ErrorNotice notice = errorNotice(error);
    log_.error("%s: %s", qPrintable(notice.title), qPrintable(notice.body));
    // The diary entry joins both parts, for example "The capture couldn't be saved: " followed by
    // the body.
    if (hooks_.recordError) hooks_.recordError(notice.title + ": " + notice.body);
    post(notice.title, notice.body, errorSeconds, notice.action);
}

void Notifier::prepare() {
    center_.registerCategories();
    QPointer<Notifier> weak(this);
    QTimer::singleShot(0, this, [weak] {
        if (!weak) return;
        weak->center_.authorizationStatus([weak](NotificationCenter::Authorization status) {
            if (!weak) return;
            // The answer to the request is ignored here, since deliver() asks for the status again
            // with each notice.
            if (status == NotificationCenter::Authorization::notDetermined)
                weak->center_.requestAuthorization([](bool, std::optional<QString>) {});
            else if (status == NotificationCenter::Authorization::denied)
                weak->explainDenied();
        });
    });
}

void Notifier::explainDenied() {
    if (flags_.boolLenient(deniedNoticeShownKey)) return;
    // Stored before the alert opens, so quitting while it is up does not bring it back at the next
    // start.
    flags_.setBool(deniedNoticeShownKey, true);
    if (hooks_.alert)
        hooks_.alert("Notifications are off for pelvane",
                     "pelvane tells you when a capture is copied, saved, uploaded or recorded. Turn notifications on "
                     "in your desktop's settings, or start a notification service. Until then, pelvane shows its own "
                     "notices.");
}

void Notifier::perform(const Action& action) {
    switch (action.kind) {
    case Action::Kind::reveal: workspace_.reveal(action.path); return;
    case Action::Kind::open: workspace_.open(action.url); return;
    case Action::Kind::showSettings:
        if (hooks_.showSettings) hooks_.showSettings(action.tab);
        return;
    case Action::Kind::showUpdates:
        if (hooks_.showSettings) hooks_.showSettings(SettingsTab::updates);
        return;
    case Action::Kind::reportProblem:
        if (hooks_.showReportWindow) hooks_.showReportWindow();
        return;
    case Action::Kind::none: return;
    }
}

// The first usable key wins. An "open" entry with a bad address or a "settings" entry with an
// unknown tab does not end the search but falls through to the keys after it.
void Notifier::perform(const QVariantMap& userInfo, const std::optional<QString>& button) {
    if (const QVariant reveal = userInfo.value("reveal"); isString(reveal)) {
        const QString path = reveal.toString();
        // No button, meaning a click on the notice itself, or a button with another name shows the
        // file in its folder instead of opening it.
        if (button == QStringLiteral("open-file"))
            openFile(path);
        else
            perform(Action::reveal(path));
        return;
    }
    if (const QVariant open = userInfo.value("open"); isString(open)) {
        const QUrl url(open.toString(), QUrl::StrictMode);
        if (!open.toString().isEmpty() && url.isValid()) {
            perform(Action::open(url));
            return;
        }
    }
    if (userInfo.contains("updates")) {
        perform(Action::showUpdates());
        return;
    }
    if (const QVariant settings = userInfo.value("settings"); isString(settings)) {
        if (const auto tab = fromRaw<SettingsTab>(settings.toString())) {
            perform(Action::showSettings(*tab));
            return;
        }
    }
    if (userInfo.contains("report")) perform(Action::reportProblem());
}

// Access to the save folder is taken before the open call and given back after it returns; stop
// may be empty, when there is nothing to give back.
void Notifier::openFile(const QString& path) {
    const AppSettings::SaveDirectoryAccess access = settings_.accessSaveDirectory();
    workspace_.open(QUrl::fromLocalFile(path));
    if (access.stop) access.stop();
}

void Notifier::showProgress(const QString& title, const QString& body) {
    // The flag makes the next post() dismiss this toast. It goes straight to the toast and is not
    // counted in pending_, so whenDelivered() does not wait for it.
    showingProgress_ = true;
    toast_.show(title, body, progressSeconds, nullptr);
}

}  // namespace pelvane
