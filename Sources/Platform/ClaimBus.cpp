#include "Platform/ClaimBus.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusReply>
#include <unistd.h>

namespace pelvane {

bool ClaimBus::announce(const QString& interface, const QString& token) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return false;
    token_ = token;
    bus.connect(QString(), objectPath, interface, "claim", this, SLOT(onClaim(QString, QDBusMessage)));
    QDBusMessage message = QDBusMessage::createSignal(objectPath, interface, "claim");
    message << token;
    return bus.send(message);
}

void ClaimBus::onClaim(const QString& token, const QDBusMessage& message) {
    if (token.isEmpty() || token == token_) return;
    // Any client may broadcast on the bus: only a claim sent by a process of our own user counts.
    QDBusConnectionInterface* bus = QDBusConnection::sessionBus().interface();
    if (!bus || message.service().isEmpty()) return;
    const QDBusReply<uint> uid = bus->serviceUid(message.service());
    if (!uid.isValid() || uid.value() != ::getuid()) return;
    emit claimedByOther(token);
}

}  // namespace pelvane
