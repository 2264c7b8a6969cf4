#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QTcpServer>
#include <QUrl>
#include <deque>
#include <functional>

namespace pelvane::test {

// A small HTTP/1.1 server on 127.0.0.1 for network tests. Each request (with a Content-Length body) is
// captured and answered from a script: queued answers in order, then the default answer. An answer can
// wait before it is sent, drop the connection, never answer, or send bytes that are not HTTP at all.
// Runs on the thread that creates it; tests wait with waitForRequests() or their own event loop.
class LoopbackHttpServer : public QObject {
    Q_OBJECT
public:
    using Headers = QList<QPair<QByteArray, QByteArray>>;

    struct Request {
        QByteArray method;
        QByteArray target;  // path and query as sent
        Headers headers;    // in arrival order, names as sent
        QByteArray body;
        // The first header of that name (case-insensitive), or empty.
        QByteArray header(const QByteArray& name) const;
    };

    struct Answer {
        enum class Action { respond, drop, silent, garbage };
        int status = 200;
        QByteArray body;
        Headers headers;  // Content-Length is added
        int delayMs = 0;
        Action action = Action::respond;

        static Answer reply(int status, QByteArray body = {}, Headers headers = {});
        // Closes the connection without a byte. Qt resends a request once when its connection drops before
        // any answer, so a drop that must be seen by the client goes in the default answer.
        static Answer drop();
        static Answer silent();    // keeps the connection open and never answers
        static Answer garbage();   // sends bytes that are not an HTTP response, then closes
    };

    explicit LoopbackHttpServer(QObject* parent = nullptr);

    // Starts listening on a free loopback port; false when that fails.
    bool listen();
    quint16 port() const;
    // "http://127.0.0.1:<port>" + path.
    QUrl url(const QString& path = "/") const;

    void enqueue(Answer answer);
    void setDefaultAnswer(Answer answer);

    const QList<Request>& requests() const { return requests_; }
    // Runs the event loop until n requests have arrived or the time is up.
    bool waitForRequests(int n, int timeoutMs = 30000);

private:
    void onConnection();
    void onReadable(QTcpSocket* socket);
    void answer(QTcpSocket* socket, const Answer& answer);

    QTcpServer server_;
    std::deque<Answer> script_;
    Answer defaultAnswer_ = Answer::reply(200);
    QList<Request> requests_;
};

}  // namespace pelvane::test
