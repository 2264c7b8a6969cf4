/*
 * Gathers several system events into one signal, interrupted, with a kind that tells the cause.
 * The constructor makes the connections, and the D-Bus slots pass on only the change that begins
 * an interruption, not the one that ends it. No state is kept, so one event can give several
 * signals and the receiver must accept repeats.
 */
#include "Platform/InterruptionSource.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QScreen>
#include <QVariantMap>

namespace pelvane {

namespace {

// Q_OBJECT in a .cpp file needs the .moc include at the end of that file, or the build fails.
class SystemInterruptions final : public InterruptionSource {
    Q_OBJECT
public:
    SystemInterruptions() {
        QDBusConnection system = QDBusConnection::systemBus();
        if (system.isConnected()) {
            system.connect(QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
                           QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"), this,
                           SLOT(prepareForSleep(bool)));
            system.connect(QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1/session/auto"),
                           QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("PropertiesChanged"), this,
                           SLOT(sessionPropertiesChanged(QString, QVariantMap, QStringList)));
        }
        QDBusConnection session = QDBusConnection::sessionBus();
        if (session.isConnected())
            session.connect(QString(), QStringLiteral("/org/freedesktop/ScreenSaver"),
                            QStringLiteral("org.freedesktop.ScreenSaver"), QStringLiteral("ActiveChanged"), this,
                            SLOT(screenSaverChanged(bool)));
        const auto changed = [this] { emit interrupted(Kind::displaysChanged); };
        connect(qApp, &QGuiApplication::screenAdded, this, changed);
        connect(qApp, &QGuiApplication::screenRemoved, this, changed);
        for (QScreen* screen : QGuiApplication::screens())
            connect(screen, &QScreen::geometryChanged, this, changed);
        // A screen plugged in later needs its own geometry connection; the loop above covers only
        // those present now.
        connect(qApp, &QGuiApplication::screenAdded, this,
                [this, changed](QScreen* screen) { connect(screen, &QScreen::geometryChanged, this, changed); });
    }

private slots:
    // Logind sends true before sleep and false after waking; only the first counts.
    void prepareForSleep(bool sleeping) {
        if (sleeping) emit interrupted(Kind::sleep);
    }
    // The map carries changed properties. One without Active, or with Active true, emits nothing;
    // Active false does.
    void sessionPropertiesChanged(const QString&, const QVariantMap& changed, const QStringList&) {
        const auto active = changed.find(QStringLiteral("Active"));
        if (active != changed.end() && !active->toBool()) emit interrupted(Kind::sessionResigned);
    }
    void screenSaverChanged(bool active) {
        if (active) emit interrupted(Kind::screensSlept);
    }
};

}  // namespace

// Call it once the QGuiApplication exists, as the constructor connects to it and to its screens.
std::unique_ptr<InterruptionSource> InterruptionSource::system() { return std::make_unique<SystemInterruptions>(); }

}  // namespace pelvane

#include "InterruptionSource.moc"
