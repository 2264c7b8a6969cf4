#pragma once

#include <QDBusMessage>
#include <QObject>
#include <QString>
#include <optional>

namespace pelvane {

// A claim broadcast on the session bus: the signal "claim" of `interface`, carrying a token and the
// sender's launch time. Claims that other processes of the same user send are reported; our own and those
// of other users are not. The sender's user is asked of the bus without waiting on it.
class ClaimBus : public QObject {
    Q_OBJECT
public:
    static constexpr const char* objectPath = "/com/tallowin/pelvane/SingleInstance";

    // Starts listening, then announces `token` with `launchTime`. False when there is no session bus.
    bool announce(const QString& interface, const QString& token, unsigned long long launchTime);

signals:
    // `launchTime` is absent when the claim carried none.
    void claimedByOther(const QString& token, std::optional<unsigned long long> launchTime);

private slots:
    void onClaim(const QDBusMessage& message);

private:
    QString token_;
};

}  // namespace pelvane
