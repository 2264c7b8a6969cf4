#include "Platform/ClaimBus.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusReply>
#include <unistd.h>

namespace pelvane {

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
    if (token.isEmpty() || token == token_) return;
    // Any client may broadcast on the bus: only a claim sent by a process of our own user counts.
    QDBusConnectionInterface* bus = QDBusConnection::sessionBus().interface();
    if (!bus || message.service().isEmpty()) return;
    const QDBusReply<uint> uid = bus->serviceUid(message.service());
    if (!uid.isValid() || uid.value() != ::getuid()) return;
    std::optional<unsigned long long> launchTime;
    if (args.size() > 1 && args[1].typeId() == QMetaType::ULongLong) launchTime = args[1].toULongLong();
    emit claimedByOther(token, launchTime);
}

}  // namespace pelvane
