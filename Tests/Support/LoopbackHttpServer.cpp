/*
 * Plays the far end of an HTTP connection for tests. Each connection's bytes collect until a whole
 * request is there; onReadable then records it, picks its answer and hands that to answer(), at
 * once or from a timer. Sockets, timers and the request list share one thread, so nothing moves
 * unless that thread's event loop runs. Tests call listen() first, since port() and url() depend
 * on the port it gets.
 */
#include "Support/LoopbackHttpServer.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

namespace pelvane::test {

namespace {

// A status without a case still gets a phrase, so 418 goes out as "HTTP/1.1 418 Status".
const char* reasonPhrase(int status) {
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

}  // namespace

// A header that is absent and one sent with an empty value give the same result.
QByteArray LoopbackHttpServer::Request::header(const QByteArray& name) const {
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0) return value;
    }
    return {};
}

LoopbackHttpServer::Answer LoopbackHttpServer::Answer::reply(int status, QByteArray body, Headers headers) {
    Answer answer;
    answer.status = status;
    answer.body = std::move(body);
    answer.headers = std::move(headers);
    return answer;
}

LoopbackHttpServer::Answer LoopbackHttpServer::Answer::drop() {
    Answer answer;
    answer.action = Action::drop;
    return answer;
}

LoopbackHttpServer::Answer LoopbackHttpServer::Answer::silent() {
    Answer answer;
    answer.action = Action::silent;
    return answer;
}

LoopbackHttpServer::Answer LoopbackHttpServer::Answer::garbage() {
    Answer answer;
    answer.action = Action::garbage;
    return answer;
}

LoopbackHttpServer::LoopbackHttpServer(QObject* parent) : QObject(parent) {
    connect(&server_, &QTcpServer::newConnection, this, &LoopbackHttpServer::onConnection);
}

// Port 0 lets the system pick a free port, so test programs running side by side don't collide.
bool LoopbackHttpServer::listen() { return server_.listen(QHostAddress::LocalHost, 0); }

quint16 LoopbackHttpServer::port() const { return server_.serverPort(); }

QUrl LoopbackHttpServer::url(const QString& path) const {
    return QUrl(QString("http://127.0.0.1:%1%2").arg(port()).arg(path));
}

void LoopbackHttpServer::enqueue(Answer answer) { script_.push_back(std::move(answer)); }

void LoopbackHttpServer::setDefaultAnswer(Answer answer) { defaultAnswer_ = std::move(answer); }

// Counts requests since the server was made, not since this call. The short nested loops let the
// sockets deliver their data while the caller waits.
bool LoopbackHttpServer::waitForRequests(int n, int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    while (requests_.size() < n && !deadline.hasExpired()) {
        QEventLoop loop;
        QTimer::singleShot(10, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return requests_.size() >= n;
}

void LoopbackHttpServer::onConnection() {
    // One newConnection signal may stand for several waiting connections, so the queue is emptied.
    while (QTcpSocket* socket = server_.nextPendingConnection()) {
        socket->setParent(this);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadable(socket); });
        // abort() in answer() can emit this signal while onReadable still uses the socket;
        // deleteLater keeps the object until control is back in the event loop.
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }
}

void LoopbackHttpServer::onReadable(QTcpSocket* socket) {
    // The unparsed bytes of each connection live on the socket itself.
    QByteArray buffer = socket->property("pending").toByteArray() + socket->readAll();
    // One read may bring several requests, or a part of one; each turn takes one whole request off
    // the front.
    for (;;) {
        const qsizetype headerEnd = buffer.indexOf("\r\n\r\n");
        if (headerEnd < 0) break;
        const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
        Request request;
        const QList<QByteArray> startLine = lines.value(0).trimmed().split(' ');
        request.method = startLine.value(0);
        request.target = startLine.value(1);
        qsizetype length = 0;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines[i].trimmed();
            const qsizetype colon = line.indexOf(':');
            if (colon <= 0) continue;
            const QByteArray name = line.left(colon).trimmed();
            const QByteArray value = line.mid(colon + 1).trimmed();
            request.headers << qMakePair(name, value);
            if (name.compare("Content-Length", Qt::CaseInsensitive) == 0) length = value.toLongLong();
        }
        // Nothing has been removed yet, so the headers are parsed again when more bytes come. With
        // headerEnd at 60 and a length of 10, the request needs 74 bytes.
        if (buffer.size() < headerEnd + 4 + length) break;
        request.body = buffer.mid(headerEnd + 4, length);
        buffer.remove(0, headerEnd + 4 + length);
        requests_ << request;
        Answer next = defaultAnswer_;
        // The answer is taken when the request arrives, not when it is sent, so a delay doesn't
        // change which request gets it.
        if (!script_.empty()) {
            next = script_.front();
            script_.pop_front();
        }
        // The socket may be deleted while the timer waits; the QPointer is then null and the
        // answer is skipped.
        QPointer<QTcpSocket> target(socket);
        if (next.delayMs > 0) {
            QTimer::singleShot(next.delayMs, this, [this, target, next] { if (target) answer(target, next); });
        } else {
            answer(socket, next);
        }
    }
    socket->setProperty("pending", buffer);
}

void LoopbackHttpServer::answer(QTcpSocket* socket, const Answer& answer) {
    switch (answer.action) {
    case Answer::Action::silent: return;
    case Answer::Action::drop: socket->abort(); return;
    case Answer::Action::garbage:
        socket->write("\x16\x03\x01 this is not a response\r\n\r\n");
        socket->disconnectFromHost();
        return;
    case Answer::Action::respond: break;
    }
    QByteArray head = "HTTP/1.1 " + QByteArray::number(answer.status) + " " + reasonPhrase(answer.status) + "\r\n";
    for (const auto& [name, value] : answer.headers) head += name + ": " + value + "\r\n";
    head += "Content-Length: " + QByteArray::number(answer.body.size()) + "\r\n\r\n";
    // The connection stays open for further requests; Content-Length tells the client where the
    // body ends.
    socket->write(head + answer.body);
}

}  // namespace pelvane::test
