#include "Services/Upload/NetworkTransport.h"

#include "Platform/Shutdown.h"

#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

#include <algorithm>
#include <memory>

namespace pelvane {

namespace {

// Errors that Qt raises for an HTTP reply it did receive (4xx, 400 itself among the protocol errors, and 5xx):
// those replies are returned as such.
bool isHttpStatusError(QNetworkReply::NetworkError error) {
    const int code = int(error);
    return (code >= 201 && code <= 299) || error == QNetworkReply::ProtocolInvalidOperationError ||
           (code >= 401 && code <= 499);
}

}  // namespace

HttpResponse NetworkTransport::send(const HttpRequest& request) {
    QNetworkAccessManager manager;
    manager.setCookieJar(nullptr);
    manager.setAutoDeleteReplies(false);

    QNetworkRequest networkRequest(request.url);
    networkRequest.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    networkRequest.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    networkRequest.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    networkRequest.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    networkRequest.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    networkRequest.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    networkRequest.setTransferTimeout(int(request.timeout.count()));
    for (const auto& [name, value] : request.headers) networkRequest.setRawHeader(name, value);

    const QByteArray method = request.method.isEmpty() ? QByteArray("GET") : request.method;
    std::unique_ptr<QFile> file;
    QNetworkReply* reply = nullptr;
    if (!request.bodyFile.isEmpty()) {
        file = std::make_unique<QFile>(request.bodyFile);
        if (!file->open(QIODevice::ReadOnly))
            throw fileError(QFileInfo(request.bodyFile).fileName(), file->errorString());
        reply = manager.sendCustomRequest(networkRequest, method, file.get());
    } else if (!request.body.isEmpty() || method == "PUT" || method == "POST") {
        reply = manager.sendCustomRequest(networkRequest, method, request.body);
    } else {
        reply = manager.sendCustomRequest(networkRequest, method);
    }
    const std::unique_ptr<QNetworkReply> owner(reply);

    // The body is taken as it arrives, up to the request's bound; past it the connection is dropped.
    const qint64 limit = std::max<qint64>(request.maxResponseBytes, 0);
    reply->setReadBufferSize(std::clamp<qint64>(limit, 1, qint64(1) << 20));
    QByteArray body;
    bool cut = false;
    const auto take = [&] {
        if (cut || !reply->isOpen()) return;
        // Only what has arrived: read(n) sets aside n bytes first, and the bound may be a gigabyte.
        body += reply->read(std::min(limit - body.size(), reply->bytesAvailable()));
        if (body.size() >= limit && reply->bytesAvailable() > 0) {
            cut = true;
            reply->abort();
        }
    };
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::readyRead, &loop, take);
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // A quit does not wait for the transfer.
    bool quitting = false;
    QTimer quitWatch;
    QObject::connect(&quitWatch, &QTimer::timeout, &loop, [&] {
        if (!Shutdown::begun()) return;
        quitting = true;
        reply->abort();
    });
    quitWatch.start(50);
    if (!reply->isFinished()) loop.exec();
    quitWatch.stop();
    // Also a loop that the application's exit ended before the watch saw the quit: the reply never came.
    if (quitting || (Shutdown::begun() && !reply->isFinished())) throw Shutdown::Stopped();
    take();

    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const QNetworkReply::NetworkError error = cut ? QNetworkReply::NoError : reply->error();
    if (error == QNetworkReply::OperationCanceledError || error == QNetworkReply::TimeoutError)
        throw failure("The request timed out.", int(error));
    if (error != QNetworkReply::NoError && !(status.isValid() && isHttpStatusError(error))) {
        // The connection ended without a status line: Qt closes it itself when what came back is not HTTP.
        if (!status.isValid() &&
            (error == QNetworkReply::RemoteHostClosedError || error == QNetworkReply::ProtocolFailure))
            return {};
        throw failure(reply->errorString(), int(error));
    }

    HttpResponse response;
    response.status = status.toInt();
    for (const auto& [name, value] : reply->rawHeaderPairs()) response.headers.emplace_back(name, value);
    response.body = std::move(body);
    return response;
}

}  // namespace pelvane
