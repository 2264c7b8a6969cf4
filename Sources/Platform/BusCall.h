#pragma once

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCall>

namespace pelvane {

// An asynchronous call that always finishes: Qt's call on a bus that is not connected never does, so there
// it fails at once, as a call that found no one to answer.
inline QDBusPendingCall busCall(const QDBusConnection& bus, const QDBusMessage& call, int timeoutMs) {
    if (!bus.isConnected())
        return QDBusPendingCall::fromError(QDBusError(QDBusError::Disconnected, QStringLiteral("no session bus")));
    return bus.asyncCall(call, timeoutMs);
}

}  // namespace pelvane
