/*
 * Turns notification requests into D-Bus calls and routes the server's signals back to one click
 * handler. A successful probe fills capabilities_, which add reads when it builds the Notify
 * arguments, so the probe comes first. When Notify answers with an id, the user info and the
 * answering bus name are stored under it in notices_; a click looks them up there and a close
 * removes them.
 */
#include "Platform/FreedesktopNotifications.h"

#include "Platform/BusCall.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QPointer>

namespace pelvane {

namespace {

constexpr const char* interfaceName = "org.freedesktop.Notifications";
constexpr const char* categoryCaptureFile = "capture-file";

}  // namespace

// SLOT resolves these signatures at run time, so a renamed slot still compiles but no longer
// connects. The trailing QDBusMessage lets both slots see who sent the signal.
FreedesktopNotifications::FreedesktopNotifications(QDBusConnection bus, QString service, int timeoutMs, QObject* parent)
    : QObject(parent), bus_(std::move(bus)), service_(std::move(service)), timeoutMs_(timeoutMs) {
    // Matching on the service name makes the bus deliver only signals sent by the name's current owner.
    bus_.connect(service_, objectPath, interfaceName, "ActionInvoked", this,
                 SLOT(actionInvoked(uint, QString, QDBusMessage)));
    bus_.connect(service_, objectPath, interfaceName, "NotificationClosed", this,
                 SLOT(notificationClosed(uint, uint, QDBusMessage)));
}

FreedesktopNotifications& FreedesktopNotifications::shared() {
    // Never deleted, so no destructor runs during exit. The object lives on the thread of the
    // first call.
    static auto* instance = new FreedesktopNotifications(QDBusConnection::sessionBus());
    return *instance;
}

// The server has no category registry: the buttons travel with each notice (see notifyArguments).
void FreedesktopNotifications::registerCategories() {}

// Asks without blocking. An error gives done false, and done is not called if this object is
// destroyed first.
void FreedesktopNotifications::probe(std::function<void(bool answered)> done) {
    const QDBusMessage call = QDBusMessage::createMethodCall(service_, objectPath, interfaceName, "GetCapabilities");
    auto* watcher = new QDBusPendingCallWatcher(busCall(bus_, call, timeoutMs_), this);
    QPointer<FreedesktopNotifications> weak(this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [weak, watcher, done = std::move(done)] {
        watcher->deleteLater();
        const QDBusPendingReply<QStringList> reply = *watcher;
        if (!weak) return;
        if (reply.isError()) {
            done(false);
            return;
        }
        // Stored before done runs, so an add made from that callback already sees the list. A
        // failed probe keeps the earlier one.
        weak->capabilities_ = reply.value();
        done(true);
    });
}

void FreedesktopNotifications::authorizationStatus(std::function<void(Authorization)> done) {
    probe([done = std::move(done)](bool answered) {
        done(answered ? Authorization::authorized : Authorization::denied);
    });
}

void FreedesktopNotifications::requestAuthorization(std::function<void(bool, std::optional<QString>)> done) {
    probe([done = std::move(done)](bool answered) { done(answered, std::nullopt); });
}

QVariantList FreedesktopNotifications::notifyArguments(const Request& request, const QStringList& capabilities) {
    // Actions travel as pairs of key and label; "default" is a click on the notice itself.
    QStringList actions;
    if (request.category == categoryCaptureFile)
        actions = {"default", "", "open-file", "Open", "reveal-file", "Show in File Manager"};
    else if (!request.userInfo.isEmpty())
        actions = {"default", ""};
    QVariantMap hints;
    if (request.sound)
        hints.insert("sound-name", QStringLiteral("message-new-instant"));
    else
        hints.insert("suppress-sound", true);
    // Bodies are our own and file names; where the server reads markup they must stay plain text.
    const QString body = capabilities.contains("body-markup") ? request.body.toHtmlEscaped() : request.body;
    // Notify's signature needs exact types, hence the explicit uint and int: 0 replaces no earlier
    // notice, -1 leaves the expiry to the server.
    return {QStringLiteral("pelvane"), QVariant::fromValue(uint(0)), QString(), request.title, body, actions, hints,
            QVariant::fromValue(int(-1))};
}

void FreedesktopNotifications::add(const Request& request, std::function<void(std::optional<QString>)> done) {
    QDBusMessage call = QDBusMessage::createMethodCall(service_, objectPath, interfaceName, "Notify");
    call.setArguments(notifyArguments(request, capabilities_));
    auto* watcher = new QDBusPendingCallWatcher(busCall(bus_, call, timeoutMs_), this);
    QPointer<FreedesktopNotifications> weak(this);
    // Copied because the request is only a reference and the reply comes after add has returned.
    const QVariantMap userInfo = request.userInfo;
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [weak, watcher, userInfo, done = std::move(done)] {
        watcher->deleteLater();
        const QDBusPendingReply<uint> reply = *watcher;
        if (!weak) return;
        if (reply.isError()) {
            done(reply.error().message().isEmpty() ? reply.error().name() : reply.error().message());
            return;
        }
        // Without user info nothing is stored, so later signals about that id are ignored.
        if (!userInfo.isEmpty()) weak->notices_.insert(reply.value(), {userInfo, reply.reply().service()});
        done(std::nullopt);
    });
}

void FreedesktopNotifications::setClickHandler(ClickHandler handler) { onClick_ = std::move(handler); }

void FreedesktopNotifications::actionInvoked(uint id, const QString& actionKey, const QDBusMessage& message) {
    const auto found = notices_.constFind(id);
    // A restarted server can give out the same ids again, so the sender must match too: id 5
    // stored for one bus name is ignored when another signals it.
    if (found == notices_.constEnd() || message.service() != found->sender) return;
    // Copied first, since the handler may change notices_ and leave the iterator dangling.
    const QVariantMap userInfo = found->userInfo;
    const std::optional<QString> button = actionKey == "default" ? std::nullopt : std::optional<QString>(actionKey);
    if (onClick_) onClick_(userInfo, button);
}

void FreedesktopNotifications::notificationClosed(uint id, uint, const QDBusMessage& message) {
    const auto found = notices_.constFind(id);
    if (found != notices_.constEnd() && message.service() == found->sender) notices_.erase(found);
}

}  // namespace pelvane
