#pragma once

#include <QByteArray>
#include <QList>
#include <QNetworkReply>
#include <QPair>
#include <QString>
#include <QUrl>
#include <functional>
#include <optional>

class QNetworkAccessManager;

namespace halvor {

// One POST of a report and what came back.
struct TransportRequest {
    QUrl url;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    int timeoutMs = 60000;
    // The most of an answer's body that is kept; the rest is never read.
    qint64 maxReplyBytes = 16 * 1024;
};

struct TransportResponse {
    // Why the request failed before an HTTP answer; the first five mean the machine counts as offline.
    enum class Error { none, notConnected, connectionLost, timedOut, cannotFindHost, cannotConnect, other };

    std::optional<int> status;  // present for an HTTP answer, whatever its code
    QByteArray body;            // at most the request's maxReplyBytes
    bool bodyCut = false;       // the answer went on past them
    Error error = Error::none;
    QString errorText;  // the platform's description when error is other

    bool isOffline() const { return error != Error::none && error != Error::other; }
};

// How the sender reaches the network; tests swap in a scripted one or point the real one at loopback.
class ReportTransport {
public:
    virtual ~ReportTransport() = default;
    // Calls done exactly once, on the calling (GUI) thread.
    virtual void post(const TransportRequest& request, std::function<void(TransportResponse)> done) = 0;
};

// The transport over QNetworkAccessManager: HTTP/1.1, redirects not followed, our own time-out, and the
// answer read as it streams in, ending the connection once it passes the request's limit.
class NetworkTransport : public ReportTransport {
public:
    NetworkTransport();
    ~NetworkTransport() override;
    void post(const TransportRequest& request, std::function<void(TransportResponse)> done) override;

    // The offline reading of a transport error; a reply with an HTTP status is never one.
    static TransportResponse::Error classify(QNetworkReply::NetworkError error);

private:
    QNetworkAccessManager* manager_;
};

}  // namespace halvor
