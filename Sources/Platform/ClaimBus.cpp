#include "Platform/ClaimBus.h"

#include "Platform/Log.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <unistd.h>

namespace pelvane {

namespace {

// As long as a blocking call would wait: the lookup holds nothing while it waits.
constexpr int lookupTimeoutMs = 25000;

const Log& log() {
    static const Log l = appLog("SingleInstance");
    return l;
}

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
    // Any client may broadcast on the bus: only a claim sent by a process of our own user counts. A sender that
    // has left the bus can no longer be asked about, so its claim is dropped.
    QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                       "org.freedesktop.DBus", "GetConnectionUnixUser");
    call << message.service();
    auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call, lookupTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, token, launchTime](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        const QDBusPendingReply<uint> uid = *w;
        if (!uid.isValid()) {
            log().info("a claim was dropped: its sender's user is unknown (%s)", qPrintable(uid.error().name()));
        } else if (uid.value() == ::getuid()) {
            emit claimedByOther(token, launchTime);
        } else {
            log().info("a claim was dropped: another user sent it");
        }
    });
}

}  // namespace pelvane
