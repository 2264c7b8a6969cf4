#pragma once

#include <QDBusMessage>
#include <QObject>
#include <QString>

namespace pelvane {

// A claim broadcast on the session bus: the signal "claim" of `interface`, carrying a token. Claims that
// other processes of the same user send are reported; our own and those of other users are not.
class ClaimBus : public QObject {
    Q_OBJECT
public:
    static constexpr const char* objectPath = "/com/tallowin/pelvane/SingleInstance";

    // Starts listening, then announces `token`. False when there is no session bus.
    bool announce(const QString& interface, const QString& token);

signals:
    void claimedByOther(const QString& token);

private slots:
    void onClaim(const QString& token, const QDBusMessage& message);

private:
    QString token_;
};

}  // namespace pelvane
