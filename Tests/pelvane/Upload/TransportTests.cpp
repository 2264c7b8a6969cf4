#include "FakeHttpServer.h"
#include "Models/AppError.h"
#include "Services/Upload/NetworkTransport.h"
#include "Services/Upload/S3CompatibleProvider.h"

#include <gtest/gtest.h>

#include <QTcpServer>
#include <QTemporaryFile>

using namespace pelvane;
using pelvane::test::FakeHttpServer;

namespace {

HttpRequest requestTo(const FakeHttpServer& server, const char* path = "/shots/k.png") {
    HttpRequest request;
    request.method = "PUT";
    request.url = QUrl(QString("http://127.0.0.1:%1%2").arg(server.port()).arg(path));
    request.headers = {{"Host", "127.0.0.1:" + QByteArray::number(server.port())},
                       {"Content-Type", "image/png"},
                       {"x-amz-content-sha256", "UNSIGNED-PAYLOAD"}};
    request.body = "body";
    request.timeout = std::chrono::milliseconds(2000);
    return request;
}

QString failureText(const std::function<void()>& call) {
    try {
        call();
    } catch (const SystemError& error) {
        return error.domain() + ": " + error.localizedDescription();
    } catch (const Error& error) {
        return error.localizedDescription();
    }
    return "(nothing thrown)";
}

TEST(NetworkTransport, SendsTheHeadersAsGivenAndReturnsTheReply) {
    FakeHttpServer server;
    server.enqueue(FakeHttpServer::reply(404, "Not Found", "<Error><Message>No such</Message></Error>",
                                         "ETag: \"abc\"\r\n"));
    NetworkTransport transport;
    const HttpResponse response = transport.send(requestTo(server, "/shots/a%20b%C3%A9.png?partNumber=1&uploadId=U"));
    EXPECT_EQ(response.status, 404);
    EXPECT_EQ(response.body, "<Error><Message>No such</Message></Error>");
    EXPECT_EQ(response.header("etag"), "\"abc\"");
    ASSERT_EQ(server.requests().size(), 1u);
    const QByteArray raw = server.requests()[0];
    EXPECT_TRUE(raw.startsWith("PUT /shots/a%20b%C3%A9.png?partNumber=1&uploadId=U HTTP/1.1\r\n")) << raw.constData();
    EXPECT_TRUE(raw.contains("\r\nHost: 127.0.0.1:" + QByteArray::number(server.port()) + "\r\n"));
    EXPECT_EQ(raw.count("Host:"), 1);
    EXPECT_TRUE(raw.contains("\r\nContent-Type: image/png\r\n"));
    EXPECT_TRUE(raw.contains("\r\nx-amz-content-sha256: UNSIGNED-PAYLOAD\r\n"));
    EXPECT_TRUE(raw.endsWith("\r\n\r\nbody"));
}

TEST(NetworkTransport, RedirectIsReturnedNotFollowed) {
    FakeHttpServer server;
    FakeHttpServer elsewhere;
    server.enqueue(FakeHttpServer::reply(
        307, "Temporary Redirect", "",
        "Location: http://127.0.0.1:" + QByteArray::number(elsewhere.port()) + "/shots/k.png\r\n"));
    NetworkTransport transport;
    const HttpResponse response = transport.send(requestTo(server));
    EXPECT_EQ(response.status, 307);
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_TRUE(elsewhere.requests().empty());
    EXPECT_EQ(failureText([&] { S3CompatibleProvider::check(response); }), "Upload failed: HTTP 307: ");
}

TEST(NetworkTransport, FailuresBelowHttp) {
    NetworkTransport transport;
    {
        FakeHttpServer server;
        server.enqueue({"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly a little"});
        EXPECT_TRUE(failureText([&] { transport.send(requestTo(server)); }).startsWith("network: "));
    }
    {
        FakeHttpServer server;
        server.enqueue({{}, false, true});
        HttpRequest request = requestTo(server);
        request.timeout = std::chrono::milliseconds(300);
        EXPECT_EQ(failureText([&] { transport.send(request); }), "network: The request timed out.");
    }
    {
        FakeHttpServer server;
        server.enqueue({"SSH-2.0-OpenSSH_9.2\r\n\r\nnot a web server\r\n", false});
        const HttpResponse response = transport.send(requestTo(server));
        EXPECT_EQ(response.status, 0);
        EXPECT_EQ(failureText([&] { S3CompatibleProvider::check(response); }), "Upload failed: No HTTP response");
    }
    {
        quint16 closedPort = 0;
        {
            QTcpServer probe;
            probe.listen(QHostAddress::LocalHost, 0);
            closedPort = probe.serverPort();
        }
        HttpRequest request;
        request.url = QUrl(QString("http://127.0.0.1:%1/").arg(closedPort));
        EXPECT_TRUE(failureText([&] { transport.send(request); }).startsWith("network: "));
    }
}

TEST(NetworkTransport, StreamsABodyFile) {
    QTemporaryFile file;
    ASSERT_TRUE(file.open());
    file.write("file body bytes");
    file.flush();
    FakeHttpServer server;
    server.enqueue(FakeHttpServer::reply(200, "OK", ""));
    HttpRequest request = requestTo(server);
    request.body.clear();
    request.bodyFile = file.fileName();
    request.headers.emplace_back("Content-Length", "15");
    NetworkTransport transport;
    EXPECT_EQ(transport.send(request).status, 200);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_TRUE(server.requests()[0].endsWith("\r\n\r\nfile body bytes"));
}

}  // namespace
