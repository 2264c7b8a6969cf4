/*
 * Gathers the bytes of each connection in a buffer of its own until a whole request is there,
 * stores it, then takes the next queued reply and writes it, hangs up or stays silent. Replies
 * must be queued before the request arrives, since an empty queue ends the connection without an
 * answer.
 */
#include "FakeHttpServer.h"

#include <QTcpSocket>

namespace pelvane::test {

FakeHttpServer::FakeHttpServer() {
    server_.listen(QHostAddress::LocalHost, 0);
    connect(&server_, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket* socket = server_.nextPendingConnection()) {
            auto buffer = std::make_shared<QByteArray>();
            connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
                buffer->append(socket->readAll());
                const qsizetype headEnd = buffer->indexOf("\r\n\r\n");
                if (headEnd < 0) return;
                qsizetype length = 0;
                // Splitting on \n leaves a \r at the end of the line, which trimmed() removes
                // before the number is read; 15 is the length of "content-length:". Without that
                // header the request ends at the blank line.
                for (const QByteArray& line : buffer->left(headEnd).split('\n'))
                    if (line.toLower().startsWith("content-length:")) length = line.mid(15).trimmed().toLongLong();
                if (buffer->size() < headEnd + 4 + length) return;
                requests_.push_back(buffer->left(headEnd + 4 + length));
                buffer->remove(0, headEnd + 4 + length);
                serve(socket);
            });
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        }
    });
}

void FakeHttpServer::serve(QTcpSocket* socket) {
    if (replies_.empty()) {
        socket->disconnectFromHost();
        return;
    }
    const Reply next = replies_.front();
    replies_.pop_front();
    // The reply is already off the queue, so a later request gets the one after it.
    if (next.silent) return;
    socket->write(next.respond ? next.respond(requests_.back()) : next.raw);
    if (next.close) socket->disconnectFromHost();
}

FakeHttpServer::Reply FakeHttpServer::reply(int status, const QByteArray& reason, const QByteArray& body,
                                            const QByteArray& extraHeaders) {
    return {"HTTP/1.1 " + QByteArray::number(status) + ' ' + reason + "\r\nContent-Length: " +
            QByteArray::number(body.size()) + "\r\nConnection: close\r\n" + extraHeaders + "\r\n" + body};
}

}  // namespace pelvane::test
