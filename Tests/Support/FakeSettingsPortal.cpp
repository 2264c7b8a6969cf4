/*
 * Starts a private D-Bus daemon and answers on it as the desktop's settings portal. If the daemon
 * fails to start in time, its address stays empty and its pid 0. The portal connects under one
 * fixed connection name, so only one should exist at a time.
 */
#include "Support/FakeSettingsPortal.h"

#include <QDBusMessage>
#include <QProcess>
#include <QStringList>
#include <csignal>

namespace pelvane::test {

namespace {
constexpr auto connectionName = "fake-settings-portal";
}

PrivateSessionBus::PrivateSessionBus() {
    QProcess daemon;
    // With --fork the started process exits once the daemon runs in the background, so waiting for
    // it also waits for the address and pid lines.
    daemon.start("dbus-daemon", {"--session", "--fork", "--print-address=1", "--print-pid=1", "--nopidfile"});
    if (!daemon.waitForFinished(10000)) return;
    const QStringList lines = QString::fromUtf8(daemon.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    if (lines.size() < 2) return;
    address = lines[0].trimmed();
    pid = lines[1].trimmed().toLongLong();
}

PrivateSessionBus::~PrivateSessionBus() {
    // A pid of 0 would signal the test's whole process group.
    if (pid > 0) ::kill(pid_t(pid), SIGTERM);
}

void PrivateSessionBus::becomeSessionBus() const { qputenv("DBUS_SESSION_BUS_ADDRESS", address.toUtf8()); }

FakeSettingsPortal::FakeSettingsPortal(const QString& address, uint scheme)
    : bus_(QDBusConnection::connectToBus(address, connectionName)), scheme_(scheme) {
    serving_ = bus_.isConnected() &&
               bus_.registerObject("/org/freedesktop/portal/desktop", this, QDBusConnection::ExportAllSlots) &&
               bus_.registerService("org.freedesktop.portal.Desktop");
}

FakeSettingsPortal::~FakeSettingsPortal() { QDBusConnection::disconnectFromBus(connectionName); }

void FakeSettingsPortal::set(uint scheme) {
    // Stored before the signal goes out, so a Read prompted by it gets the new value.
    scheme_ = scheme;
    QDBusMessage signal = QDBusMessage::createSignal("/org/freedesktop/portal/desktop",
                                                     "org.freedesktop.portal.Settings", "SettingChanged");
    signal << QString("org.freedesktop.appearance") << QString("color-scheme")
           << QVariant::fromValue(QDBusVariant(scheme));
    bus_.send(signal);
}

QDBusVariant FakeSettingsPortal::Read(const QString& group, const QString& key) {
    // Read wraps the value in two variants, while SettingChanged carries it in one.
    if (group == "org.freedesktop.appearance" && key == "color-scheme")
        return QDBusVariant(QVariant::fromValue(QDBusVariant(scheme_)));
    return QDBusVariant(QVariant());
}

}  // namespace pelvane::test
