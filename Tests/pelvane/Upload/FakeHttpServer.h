#pragma once

#include <QByteArray>
#include <QTcpServer>

#include <deque>
#include <functional>
#include <vector>

namespace pelvane::test {

// A loopback HTTP/1.1 server that answers each request with the next canned reply and keeps the raw
// requests. Runs on the thread's event loop, which the transport spins while it waits.
class FakeHttpServer : public QObject {
public:
    struct Reply {
        QByteArray raw;           // written as is
        bool close = true;        // close the connection after writing
        bool silent = false;      // write nothing and keep the connection open
        std::function<QByteArray(const QByteArray& request)> respond = {};  // when set, makes `raw` of the request
    };

    FakeHttpServer();
    quint16 port() const { return server_.serverPort(); }
    void enqueue(Reply reply) { replies_.push_back(std::move(reply)); }
    const std::vector<QByteArray>& requests() const { return requests_; }

    static Reply reply(int status, const QByteArray& reason, const QByteArray& body,
                       const QByteArray& extraHeaders = {});

private:
    void serve(QTcpSocket* socket);

    QTcpServer server_;
    std::deque<Reply> replies_;
    std::vector<QByteArray> requests_;
};

}  // namespace pelvane::test
