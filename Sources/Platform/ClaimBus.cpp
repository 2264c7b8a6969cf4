#include "Platform/ClaimBus.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <unistd.h>

namespace pelvane {

namespace {

constexpr int lookupTimeoutMs = 5000;
constexpr const char* busName = "org.freedesktop.DBus";

}  // namespace

bool ClaimBus::announce(const QString& interface, const QString& token, unsigned long long launchTime) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return false;
    token_ = token;
    bus.connect(QString(), objectPath, interface, "claim", this, SLOT(onClaim(QDBusMessage)));
    QDBusMessage message = QDBusMessage::createSignal(objectPath, interface, "claim");
    message << token << QVariant::fromValue<qulonglong>(launchTime);
    return bus.send(message);
}

void ClaimBus::onClaim(const QDBusMessage& message) {
    const QVariantList args = message.arguments();
    if (args.isEmpty() || args[0].typeId() != QMetaType::QString) return;
    const QString token = args[0].toString();
    if (token.isEmpty() || token == token_ || message.service().isEmpty()) return;
    std::optional<unsigned long long> launchTime;
    if (args.size() > 1 && args[1].typeId() == QMetaType::ULongLong) launchTime = args[1].toULongLong();
    // Any client may broadcast on the bus: only a claim sent by a process of our own user counts.
    lookUpUser(message.service(), [this, token, launchTime] { emit claimedByOther(token, launchTime); });
}

void ClaimBus::lookUpUser(const QString& sender, std::function<void()> ours) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    QDBusMessage call = QDBusMessage::createMethodCall(busName, "/org/freedesktop/DBus", busName, "GetConnectionUnixUser");
    call << sender;
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, lookupTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, sender, ours = std::move(ours)](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        const QDBusPendingReply<uint> uid = *w;
        if (uid.isValid()) {
            if (uid.value() == ::getuid()) ours();
            return;
        }
        // A sender that has already left (a copy that crashed right after its claim) can no longer be asked
        // about. A session bus admits only the user it runs as unless configured otherwise, so the claim counts
        // when that user is ours.
        if (uid.error().name() == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner") && sender != busName) lookUpUser(busName, ours);
    });
}

}  // namespace pelvane
