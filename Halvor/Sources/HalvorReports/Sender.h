#pragma once

#include "HalvorReports/Config.h"
#include "HalvorReports/OutgoingReport.h"
#include "HalvorReports/ReportTransport.h"

#include <QDateTime>
#include <QString>
#include <functional>
#include <variant>

namespace halvor {

// Why a report was not delivered, with the text the user sees.
struct SendFailure {
    enum class Kind { refused, notConfigured, offline, notSaved, network };
    Kind kind = Kind::network;
    int code = 0;      // refused: the HTTP status
    QString text;      // refused: the answer text; network: the platform's description

    QString description() const;
    bool operator==(const SendFailure&) const = default;
};

// A reference (possibly empty) or a failure.
using SendResult = std::variant<QString, SendFailure>;

// Delivers problem reports to the report service as signed multipart POSTs and keeps the reports of an
// offline machine in the outbox folder until the next drain.
class Sender {
public:
    Sender(Config config, ReportTransport& transport, QString folder = Config::folder());

    // One signed POST; calls done once on the GUI thread. Offline: the report goes to the outbox first.
    void send(const OutgoingReport& report, std::function<void(SendResult)> done) const;
    // Sends the outbox's reports one by one. A report leaves the outbox only when the service accepted it
    // or rejected it for good (4xx); the drain stops at the first offline failure.
    void sendWaiting(std::function<void()> done = {}) const;

    QString outbox() const;
    static QByteArray multipart(const OutgoingReport& report, const QString& boundary);
    static QString signature(const QByteArray& body, const QString& key, const QDateTime& now);

    int timeoutMs = 60000;

private:
    void post(const OutgoingReport& report, std::function<void(SendResult)> done) const;
    static void drainFrom(Sender sender, QStringList files, std::function<void()> done);

    Config config_;
    ReportTransport* transport_;
    QString folder_;
};

}  // namespace halvor
