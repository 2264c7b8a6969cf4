#pragma once
// s3rver behind the front that checks every signature, started for one test and stopped after it. The
// including target defines S3PEER_SCRIPT and S3PEER_MODULES.
#include "Services/Upload/NetworkTransport.h"

#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QUrl>

namespace pelvane::test {

class S3Peer {
public:
    S3Peer() {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("NODE_PATH", S3PEER_MODULES);
        process_.setProcessEnvironment(environment);
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start("node", {S3PEER_SCRIPT});
        if (!process_.waitForStarted(60000)) return;
        QByteArray line;
        // Node takes its time to start on a busy machine.
        for (QDeadlineTimer deadline(120000); !line.contains('\n') && !deadline.hasExpired();) {
            if (!process_.waitForReadyRead(1000) && process_.state() == QProcess::NotRunning) break;
            line += process_.readAll();
        }
        port_ = quint16(QJsonDocument::fromJson(line).object()["port"].toInt());
    }
    ~S3Peer() {
        process_.closeWriteChannel();  // the peer exits when its input closes
        if (!process_.waitForFinished(5000)) process_.kill();
        process_.waitForFinished(1000);
    }

    quint16 port() const { return port_; }
    QUrl endpoint() const { return QUrl(QString("http://127.0.0.1:%1").arg(port_)); }

    HttpResponse get(const QUrl& url) const {
        HttpRequest request;
        request.url = url;
        request.maxResponseBytes = qint64(1) << 30;
        return NetworkTransport().send(request);
    }
    // What the peer was asked, as it logged it.
    QJsonArray requests() const {
        return QJsonDocument::fromJson(get(QUrl(endpoint().toString() + "/__requests")).body).array();
    }

private:
    QProcess process_;
    quint16 port_ = 0;
};

}  // namespace pelvane::test
