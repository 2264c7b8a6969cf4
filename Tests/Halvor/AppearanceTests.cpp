#include "Halvor/Appearance.h"
#include "Halvor/Theme.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>
#include <csignal>

using halvor::Appearance;

namespace {

// The desktop's settings portal as far as the colour scheme goes: Read answers the current value, set()
// changes it and announces the change the way the real portal does.
class FakeSettingsPortal : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
public:
    explicit FakeSettingsPortal(QDBusConnection bus) : bus_(std::move(bus)) {}

    void set(uint scheme) {
        scheme_ = scheme;
        QDBusMessage signal = QDBusMessage::createSignal("/org/freedesktop/portal/desktop",
                                                         "org.freedesktop.portal.Settings", "SettingChanged");
        signal << QString("org.freedesktop.appearance") << QString("color-scheme")
               << QVariant::fromValue(QDBusVariant(scheme));
        bus_.send(signal);
    }

public slots:
    QDBusVariant Read(const QString& group, const QString& key) {
        if (group == "org.freedesktop.appearance" && key == "color-scheme")
            return QDBusVariant(QVariant::fromValue(QDBusVariant(scheme_)));
        return QDBusVariant(QVariant());
    }

private:
    QDBusConnection bus_;
    uint scheme_ = 1;
};

// A session bus of this test's own, so its portal meets no other test's program.
struct PrivateBus {
    qint64 pid = 0;
    QString address;

    PrivateBus() {
        QProcess daemon;
        daemon.start("dbus-daemon", {"--session", "--fork", "--print-address=1", "--print-pid=1", "--nopidfile"});
        if (!daemon.waitForFinished(10000)) return;
        const QStringList lines = QString::fromUtf8(daemon.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
        if (lines.size() < 2) return;
        address = lines[0].trimmed();
        pid = lines[1].trimmed().toLongLong();
    }
    ~PrivateBus() {
        if (pid > 0) ::kill(pid_t(pid), SIGTERM);
    }
};

bool waitFor(const std::function<bool()>& condition) {
    QDeadlineTimer deadline(10000);
    while (!condition() && !deadline.hasExpired()) QTest::qWait(10);
    return condition();
}

}  // namespace

TEST(Appearance, FollowsTheDesktopsSwitchWhileRunning) {
    PrivateBus bus;
    ASSERT_FALSE(bus.address.isEmpty());
    // Set before the program's own session connection is first made.
    qputenv("DBUS_SESSION_BUS_ADDRESS", bus.address.toUtf8());
    QDBusConnection portalBus = QDBusConnection::connectToBus(bus.address, "fake-portal");
    ASSERT_TRUE(portalBus.isConnected());
    FakeSettingsPortal portal(portalBus);
    ASSERT_TRUE(portalBus.registerObject("/org/freedesktop/portal/desktop", &portal, QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(portalBus.registerService("org.freedesktop.portal.Desktop"));

    Appearance& appearance = Appearance::shared();
    ASSERT_TRUE(waitFor([&] { return appearance.scheme() == Appearance::Scheme::dark; })) << "read at start";
    const QColor darkWindow = halvor::Theme::color(halvor::Theme::Token::windowBg);

    QSignalSpy changed(&appearance, &Appearance::changed);
    portal.set(2);
    EXPECT_TRUE(waitFor([&] { return appearance.scheme() == Appearance::Scheme::light; }));
    EXPECT_GE(changed.count(), 1);
    EXPECT_NE(halvor::Theme::color(halvor::Theme::Token::windowBg), darkWindow);
    portal.set(1);
    EXPECT_TRUE(waitFor([&] { return appearance.scheme() == Appearance::Scheme::dark; }));

    QDBusConnection::disconnectFromBus("fake-portal");
}

#include "AppearanceTests.moc"
