#include "HalvorReports/ReportTransport.h"

#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>
#include <memory>

namespace halvor {

NetworkTransport::NetworkTransport() : manager_(new QNetworkAccessManager) {}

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
    networkRequest.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    QNetworkReply* reply = manager_->post(networkRequest, request.body);

    auto timedOut = std::make_shared<bool>(false);
    auto* timer = new QTimer(reply);
    timer->setSingleShot(true);
    QObject::connect(timer, &QTimer::timeout, reply, [reply, timedOut] {
        *timedOut = true;
        reply->abort();
    });
    timer->start(request.timeoutMs);

    QObject::connect(reply, &QNetworkReply::finished, reply, [reply, timedOut, done = std::move(done)] {
        reply->deleteLater();
        TransportResponse response;
        response.body = reply->readAll();
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (*timedOut) {
            response.error = TransportResponse::Error::timedOut;
            response.body.clear();
        } else if (status.isValid()) {
            // Qt sets error() for 4xx and 5xx too; those are answers, not transport failures.
            response.status = status.toInt();
        } else {
            response.error = classify(reply->error());
            response.errorText = reply->errorString();
        }
        done(std::move(response));
    });
}

}  // namespace halvor
