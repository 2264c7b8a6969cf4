/*
 * Posts a report over Qt's network classes and turns the outcome into one response, either an HTTP
 * answer or a transport error. Each post() shares a small progress record between three handlers:
 * the timer and the reader may abort the reply, and the finished handler reads their flags to tell
 * why it ended.
 */
#include "HalvorReports/ReportTransport.h"

#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>
#include <algorithm>
#include <memory>

namespace halvor {

NetworkTransport::NetworkTransport() : manager_(new QNetworkAccessManager) {}

// Deferred, so the transport can be destroyed from within a done callback while one of the
// manager's replies is still emitting finished().
NetworkTransport::~NetworkTransport() { manager_->deleteLater(); }

TransportResponse::Error NetworkTransport::classify(QNetworkReply::NetworkError error) {
    using E = TransportResponse::Error;
    switch (error) {
    case QNetworkReply::NoError: return E::none;
    case QNetworkReply::HostNotFoundError: return E::cannotFindHost;
    case QNetworkReply::ConnectionRefusedError: return E::cannotConnect;
    case QNetworkReply::TimeoutError: return E::timedOut;
    case QNetworkReply::RemoteHostClosedError: return E::connectionLost;
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::UnknownNetworkError: return E::notConnected;
    default: return E::other;
    }
}

void NetworkTransport::post(const TransportRequest& request, std::function<void(TransportResponse)> done) {
    QNetworkRequest networkRequest(request.url);
    for (const auto& [name, value] : request.headers) networkRequest.setRawHeader(name, value);
    networkRequest.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    // A redirect comes back as an ordinary answer with its 3xx status, and the report isn't posted
    // to a second address.
    networkRequest.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    QNetworkReply* reply = manager_->post(networkRequest, request.body);
    const qint64 limit = std::max<qint64>(0, request.maxReplyBytes);
    // Qt buffers no more than this between reads, so an endless answer never piles up in memory.
    reply->setReadBufferSize(std::max<qint64>(limit, 4096));

    struct Progress {
        QByteArray body;
        bool timedOut = false;
        bool cut = false;
    };
    auto progress = std::make_shared<Progress>();
    auto* timer = new QTimer(reply);
    timer->setSingleShot(true);
    QObject::connect(timer, &QTimer::timeout, reply, [reply, progress] {
        // Set before abort(), which emits finished() itself; that handler must already see the
        // flag. The same order holds for the cut flag below.
        progress->timedOut = true;
        reply->abort();
    });
    // Started once and not renewed by incoming data, so it bounds the whole exchange and not just
    // a silence.
    timer->start(request.timeoutMs);

    QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, progress, limit] {
        if (progress->cut) return;
        // With a limit of 16384 and 10000 bytes kept, 9000 new ones give a read of 6384; the 2616
        // left over mark the answer as cut.
        progress->body += reply->read(limit - progress->body.size());
        if (reply->bytesAvailable() > 0) {
            // More than we keep: what was read is the answer, the rest is never fetched.
            progress->cut = true;
            reply->abort();
        }
    });

    QObject::connect(reply, &QNetworkReply::finished, reply, [reply, progress, limit, done = std::move(done)] {
        reply->deleteLater();
        if (!progress->cut) {
            // Picks up bytes that came with the end of the reply and that no readyRead handler has
            // taken.
            progress->body += reply->read(limit - progress->body.size());
            progress->cut = reply->bytesAvailable() > 0;
        }
        TransportResponse response;
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        // Checked first, because our own abort() would otherwise look like a partial answer, or be
        // classified as other instead of as a time-out.
        if (progress->timedOut) {
            response.error = TransportResponse::Error::timedOut;
        } else if (status.isValid()) {
            // Qt sets error() for 4xx and 5xx too, and for an answer we stopped reading; those are answers,
            // not transport failures.
            response.status = status.toInt();
            response.body = std::move(progress->body);
            response.bodyCut = progress->cut;
        } else {
            response.error = classify(reply->error());
            response.errorText = reply->errorString();
        }
        done(std::move(response));
    });
}

}  // namespace halvor
