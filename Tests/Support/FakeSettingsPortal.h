#pragma once

#include <QDBusConnection>
#include <QDBusVariant>
#include <QObject>
#include <QString>

namespace pelvane::test {

// A session bus of the test's own, so its portal meets no other test's program. Made before the program's
// first session connection, it becomes the program's session bus.
struct PrivateSessionBus {
    qint64 pid = 0;
    QString address;

    PrivateSessionBus();
    ~PrivateSessionBus();
    // Points DBUS_SESSION_BUS_ADDRESS at this bus.
    void becomeSessionBus() const;
};

// The desktop's settings portal as far as the colour scheme goes (1 dark, 2 light, 0 no preference): Read
// answers the current value, set() changes it and announces the change the way the real portal does.
class FakeSettingsPortal : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
public:
    // Serves the portal on the bus at address, under a connection of its own.
    FakeSettingsPortal(const QString& address, uint scheme);
    ~FakeSettingsPortal() override;
    bool isServing() const { return serving_; }
    void set(uint scheme);

public slots:
    QDBusVariant Read(const QString& group, const QString& key);

private:
    QDBusConnection bus_;
    uint scheme_;
    bool serving_ = false;
};

}  // namespace pelvane::test
