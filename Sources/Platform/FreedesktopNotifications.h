#pragma once

#include "Platform/NotificationCenter.h"

#include <QDBusConnection>
#include <QHash>
#include <QObject>
#include <QStringList>
#include <QVariantList>

class QDBusMessage;

namespace pelvane {

// The notification centre over org.freedesktop.Notifications. Notices count as allowed when the service
// answers GetCapabilities in time; a missing or silent service counts as denied. Clicks are taken only
// from the service that delivered the notice and only for notices this process sent, and the user info
// comes from what was stored for that notice, never from the bus.
class FreedesktopNotifications : public QObject, public NotificationCenter {
    Q_OBJECT
public:
    static constexpr const char* serviceName = "org.freedesktop.Notifications";
    static constexpr const char* objectPath = "/org/freedesktop/Notifications";
    static constexpr int defaultTimeoutMs = 2000;

    explicit FreedesktopNotifications(QDBusConnection bus, QString service = serviceName,
                                      int timeoutMs = defaultTimeoutMs, QObject* parent = nullptr);

    // The instance on the session bus.
    static FreedesktopNotifications& shared();

    void registerCategories() override;
    void authorizationStatus(std::function<void(Authorization)> done) override;
    void requestAuthorization(std::function<void(bool granted, std::optional<QString> error)> done) override;
    void add(const Request& request, std::function<void(std::optional<QString> error)> done) override;
    void setClickHandler(ClickHandler handler) override;

    // The arguments of Notify for a request, given the server's capabilities.
    static QVariantList notifyArguments(const Request& request, const QStringList& capabilities);

    // Notices delivered and not yet closed, by the server's id.
    QList<uint> openNotices() const { return notices_.keys(); }

private slots:
    void actionInvoked(uint id, const QString& actionKey, const QDBusMessage& message);
    void notificationClosed(uint id, uint reason, const QDBusMessage& message);

private:
    struct Notice {
        QVariantMap userInfo;
        QString sender;  // the unique bus name that answered Notify
    };

    void probe(std::function<void(bool answered)> done);

    QDBusConnection bus_;
    QString service_;
    int timeoutMs_;
    QStringList capabilities_;
    QHash<uint, Notice> notices_;
    ClickHandler onClick_;
};

}  // namespace pelvane
