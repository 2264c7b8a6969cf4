#include "Halvor/Appearance.h"

#include "Halvor/Theme.h"
#include "Platform/Log.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QEvent>
#include <QPalette>
#include <QToolTip>
#include <QWidget>
#include <utility>

namespace halvor {

namespace {

constexpr auto portalService = "org.freedesktop.portal.Desktop";
constexpr auto portalPath = "/org/freedesktop/portal/desktop";
constexpr auto portalInterface = "org.freedesktop.portal.Settings";

// The portal wraps the value in one or two variants.
QVariant unwrap(QVariant v) {
    while (v.canConvert<QDBusVariant>() && v.userType() == qMetaTypeId<QDBusVariant>())
        v = v.value<QDBusVariant>().variant();
    return v;
}

Appearance::Scheme schemeFromPortal(const QVariant& v) {
    bool ok = false;
    const uint value = unwrap(v).toUInt(&ok);
    if (!ok) return Appearance::Scheme::unknown;
    if (value == 1) return Appearance::Scheme::dark;
    if (value == 2) return Appearance::Scheme::light;
    return Appearance::Scheme::unknown;  // 0: no preference
}

}  // namespace

Appearance& Appearance::shared() {
    static Appearance* instance = new Appearance;
    return *instance;
}

Appearance::Appearance() {
    if (qApp) qApp->installEventFilter(this);
    auto bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return;
    // QtDBus finds a slot's parameter types by name, and QDBusVariant has no name in the type registry
    // until it is registered: without this the connection is refused and no switch is ever seen.
    qRegisterMetaType<QDBusVariant>("QDBusVariant");
    if (!bus.connect(portalService, portalPath, portalInterface, "SettingChanged", this,
                     SLOT(portalSettingChanged(QString, QString, QDBusVariant))))
        pelvane::appLog("Appearance").error("Couldn't follow the desktop's appearance: %s",
                                            qPrintable(bus.lastError().message()));
    readPortal();
}

// Asynchronous, so a missing or slow portal never holds up the GUI thread.
void Appearance::readPortal() {
    auto bus = QDBusConnection::sessionBus();
    auto ask = [&](const QString& group, const QString& key, std::function<void(const QVariant&)> take) {
        auto msg = QDBusMessage::createMethodCall(portalService, portalPath, portalInterface, "Read");
        msg << group << key;
        auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(msg, 2000), this);
        connect(watcher, &QDBusPendingCallWatcher::finished, this, [take](QDBusPendingCallWatcher* w) {
            QDBusPendingReply<QDBusVariant> reply = *w;
            if (!reply.isError()) take(reply.value().variant());
            w->deleteLater();
        });
    };
    ask("org.freedesktop.appearance", "color-scheme", [this](const QVariant& v) {
        portal_ = schemeFromPortal(v);
        announce();
    });
    ask("org.gnome.desktop.interface", "enable-animations", [this](const QVariant& v) {
        const QVariant value = unwrap(v);
        if (value.typeId() == QMetaType::Bool) setReduceMotion(!value.toBool());
    });
}

void Appearance::portalSettingChanged(const QString& group, const QString& key, const QDBusVariant& value) {
    if (group == "org.freedesktop.appearance" && key == "color-scheme") {
        portal_ = schemeFromPortal(value.variant());
        announce();
    } else if (group == "org.gnome.desktop.interface" && key == "enable-animations") {
        const QVariant v = unwrap(value.variant());
        if (v.typeId() == QMetaType::Bool) setReduceMotion(!v.toBool());
    }
}

Appearance::Scheme Appearance::scheme() const {
    if (override_) return *override_;
    if (portal_ != Scheme::unknown) return portal_;
    if (!qApp) return Scheme::unknown;
    return QApplication::palette().color(QPalette::Window).lightnessF() < 0.5 ? Scheme::dark : Scheme::light;
}

void Appearance::setOverride(std::optional<Scheme> scheme) {
    override_ = scheme;
    announce();
}

void Appearance::setReduceMotion(bool on) {
    if (reduceMotion_ == on) return;
    reduceMotion_ = on;
    emit changed();
}

void Appearance::announce() {
    applyPalette();
    emit changed();
    // Views that paint from the tokens have no palette of their own to tell them; repainting the windows
    // repaints them whole, not just where a child happened to change.
    if (qobject_cast<QApplication*>(qApp))
        for (QWidget* window : QApplication::topLevelWidgets()) window->update();
}

void Appearance::applyPalette() {
    if (!qobject_cast<QApplication*>(qApp)) return;
    // Only a scheme the desktop (or a test) gave replaces the palette: otherwise the palette is the source.
    const bool known = override_ || portal_ != Scheme::unknown;
    applyingPalette_ = true;
    if (known && scheme() == Scheme::dark) {
        if (!desktopPalette_) {
            desktopPalette_ = QApplication::palette();
            desktopTipPalette_ = QToolTip::palette();
        }
        const QPalette dark = Theme::darkPalette(*desktopPalette_);
        if (!(QApplication::palette() == dark)) QApplication::setPalette(dark);
        QToolTip::setPalette(dark);
    } else if (desktopPalette_) {
        QApplication::setPalette(*std::exchange(desktopPalette_, std::nullopt));
        QToolTip::setPalette(*std::exchange(desktopTipPalette_, std::nullopt));
    }
    applyingPalette_ = false;
}

bool Appearance::eventFilter(QObject* watched, QEvent* event) {
    if (watched == qApp && event->type() == QEvent::ApplicationPaletteChange && !applyingPalette_ && !override_ &&
        portal_ == Scheme::unknown)
        emit changed();
    return QObject::eventFilter(watched, event);
}

}  // namespace halvor
