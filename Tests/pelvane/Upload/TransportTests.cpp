/*
 * Drives NetworkTransport against a local FakeHttpServer, then checks how S3CompatibleProvider
 * words a store's refusal. The transport tests queue a raw reply, send one request, and compare
 * both the bytes the server received and the response or error handed back. The EchoingStore tests
 * run whole uploads through a provider and a real transport, with replies built from the request's
 * own Authorization header, and search both the thrown text and the Qt log for key material. The
 * Redaction tests need no server and call the static text functions directly. Replies must be
 * queued before the call that uses them, since sending blocks until the answer or an error
 * arrives.
 */
#include "FakeHttpServer.h"
#include "ThrownText.h"
#include "Models/AppError.h"
#include "Services/Upload/AWSSigV4.h"
#include "Services/Upload/NetworkTransport.h"
#include "Services/Upload/S3CompatibleProvider.h"

#include <gtest/gtest.h>

#include <QTcpServer>
#include <QTemporaryDir>
#include <QTemporaryFile>

using namespace pelvane;
using pelvane::test::FakeHttpServer;

namespace {

// Gives the tests a small PUT that they then adjust. The path must already be percent-encoded,
// because tests compare it with the request line the server saw.
HttpRequest requestTo(const FakeHttpServer& server, const char* path = "/shots/k.png") {
    HttpRequest request;
    request.method = "PUT";
    // The port is filled in first and the path last, so escapes such as "%20" in the path are not
    // taken for place markers by a later arg().
    request.url = QUrl(QString("http://127.0.0.1:%1%2").arg(server.port()).arg(path));
    // Host is set by hand, port included, as a signed request would carry it; the client library
    // must use this value and not add a second one.
    request.headers = {{"Host", "127.0.0.1:" + QByteArray::number(server.port())},
                       {"Content-Type", "image/png"},
                       {"x-amz-content-sha256", "UNSIGNED-PAYLOAD"}};
    request.body = "body";
    request.timeout = std::chrono::milliseconds(2000);
    return request;
}

using test::thrownText;

// Like thrownText, but puts the domain before a SystemError, which lets a test tell a connection
// failure ("network: ...") from a refusal by the store ("Upload failed: ..."). Handlers are tried
// in order, so the one for SystemError has to stand before the one for Error. An exception of
// another type passes through and fails the test.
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
    // The server sent "ETag", so this lookup also shows that header names match whatever their
    // case.
    EXPECT_EQ(response.header("etag"), "\"abc\"");
    ASSERT_EQ(server.requests().size(), 1u);
    const QByteArray raw = server.requests()[0];
    // The escapes must arrive byte for byte: decoding "%C3%A9" or encoding "%20" again to "%2520"
    // would ask for another object and no longer match a signature made over the path.
    EXPECT_TRUE(raw.startsWith("PUT /shots/a%20b%C3%A9.png?partNumber=1&uploadId=U HTTP/1.1\r\n")) << raw.constData();
    EXPECT_TRUE(raw.contains("\r\nHost: 127.0.0.1:" + QByteArray::number(server.port()) + "\r\n"));
    EXPECT_EQ(raw.count("Host:"), 1);
    EXPECT_TRUE(raw.contains("\r\nContent-Type: image/png\r\n"));
    EXPECT_TRUE(raw.contains("\r\nx-amz-content-sha256: UNSIGNED-PAYLOAD\r\n"));
    EXPECT_TRUE(raw.endsWith("\r\n\r\nbody"));
}

TEST(NetworkTransport, RefusalsAreReturnedAsReplies) {
    NetworkTransport transport;
    // One transport serves the whole list while the server is new for each status, so a refusal
    // must not spoil the requests that come after it.
    for (const int status : {400, 401, 403, 404, 405, 409, 411, 416, 500, 501, 503}) {
        FakeHttpServer server;
        server.enqueue(FakeHttpServer::reply(status, "Refused", "<Error><Message>No</Message></Error>"));
        const HttpResponse response = transport.send(requestTo(server));
        EXPECT_EQ(response.status, status);
        // The transport returns a refusal without throwing; check() is what turns it into an
        // error, taking "No" out of the Message element.
        EXPECT_EQ(failureText([&] { S3CompatibleProvider::check(response); }),
                  QString("Upload failed: HTTP %1: No").arg(status));
    }
}

TEST(NetworkTransport, RedirectIsReturnedNotFollowed) {
    FakeHttpServer server;
    FakeHttpServer elsewhere;
    // Location names a second server that is really listening, so a followed redirect would show
    // up there as a request and not just as a connection error.
    server.enqueue(FakeHttpServer::reply(
        307, "Temporary Redirect", "",
        "Location: http://127.0.0.1:" + QByteArray::number(elsewhere.port()) + "/shots/k.png\r\n"));
    NetworkTransport transport;
    const HttpResponse response = transport.send(requestTo(server));
    EXPECT_EQ(response.status, 307);
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_TRUE(elsewhere.requests().empty());
    // With an empty body there is no message to add, and the text ends right after the colon and
    // space.
    EXPECT_EQ(failureText([&] { S3CompatibleProvider::check(response); }), "Upload failed: HTTP 307: ");
}

TEST(NetworkTransport, FailuresBelowHttp) {
    NetworkTransport transport;
    {
        FakeHttpServer server;
        // The header promises 100 bytes and 13 come. That must be an error, because a shortened
        // body returned as a 200 would look complete.
        server.enqueue({"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly a little"});
        EXPECT_TRUE(failureText([&] { transport.send(requestTo(server)); }).startsWith("network: "));
    }
    {
        FakeHttpServer server;
        server.enqueue({{}, false, true});
        HttpRequest request = requestTo(server);
        // Well below the 2000 ms of requestTo, so the silent server costs the test only about 0.3
        // seconds.
        request.timeout = std::chrono::milliseconds(300);
        EXPECT_EQ(failureText([&] { transport.send(request); }), "network: The request timed out.");
    }
    {
        FakeHttpServer server;
        server.enqueue({"SSH-2.0-OpenSSH_9.2\r\n\r\nnot a web server\r\n", false});
        // An answer that is not HTTP does not throw here. It comes back with status 0, and check()
        // must treat that as a failure.
        const HttpResponse response = transport.send(requestTo(server));
        EXPECT_EQ(response.status, 0);
        EXPECT_EQ(failureText([&] { S3CompatibleProvider::check(response); }), "Upload failed: No HTTP response");
    }
    {
        quint16 closedPort = 0;
        {
            // Port 0 lets the system choose a free port. The inner scope then closes the probe, so
            // the number belongs to a port where nothing listens when the request is sent.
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
    // The transport opens the file by name, so bytes still in Qt's write buffer would be missing
    // from what it reads.
    file.flush();
    FakeHttpServer server;
    server.enqueue(FakeHttpServer::reply(200, "OK", ""));
    HttpRequest request = requestTo(server);
    // Emptied so that the bytes the server sees can only have come from the file.
    request.body.clear();
    request.bodyFile = file.fileName();
    // The length of "file body bytes". Here the caller states the length of a streamed body, and
    // it has to match the file.
    request.headers.emplace_back("Content-Length", "15");
    NetworkTransport transport;
    EXPECT_EQ(transport.send(request).status, 200);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_TRUE(server.requests()[0].endsWith("\r\n\r\nfile body bytes"));
}

// A store's answer is read up to the request's bound and no further; status and headers stay whole.
TEST(NetworkTransport, KeepsAnAnswerWithinItsBound) {
    struct Case {
        int status;
        qint64 bodyBytes;
        std::optional<qint64> limit;  // absent: the default
        qint64 kept;
    };
    // Read from a default request, so the first case follows the default if it changes, as long as
    // it stays at or below that case's 24 MiB body.
    const qint64 defaultLimit = HttpRequest().maxResponseBytes;
    // Besides the default, the cases cover an error reply cut from 5000 to 1000 bytes, a body
    // exactly at the limit, one a single byte over it, and a limit of 0, which means keep nothing
    // and not "no limit".
    for (const Case& c : {Case{200, 24 << 20, {}, defaultLimit}, Case{403, 5000, 1000, 1000}, Case{200, 5000, 5000, 5000},
                          Case{200, 5001, 5000, 5000}, Case{200, 10, 0, 0}}) {
        SCOPED_TRACE(testing::Message() << c.status << " " << c.bodyBytes << " " << c.limit.value_or(-1));
        QByteArray body(c.bodyBytes, 'x');
        // Replaces three bytes with three, so the size stays as asked. The distinct start lets the
        // prefix check below notice a body that kept its end instead of its beginning.
        body.replace(0, 3, "<E>");
        FakeHttpServer server;
        server.enqueue(FakeHttpServer::reply(c.status, "Answer", body, "ETag: \"e\"\r\n"));
        HttpRequest request = requestTo(server);
        // Leaves time for the 24 MiB body on a slow machine; a timeout would throw and hide what
        // the test is about.
        request.timeout = std::chrono::milliseconds(30000);
        if (c.limit) request.maxResponseBytes = *c.limit;
        const HttpResponse response = NetworkTransport().send(request);
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.header("ETag"), "\"e\"");
        EXPECT_EQ(response.body.size(), c.kept);
        EXPECT_TRUE(body.startsWith(response.body));
    }
}

TEST(NetworkTransport, SendsExactlyTheSignedHeaders) {
    FakeHttpServer server;
    server.enqueue(FakeHttpServer::reply(200, "OK", ""));
    HttpRequest request = requestTo(server);
    // The same name in two spellings, the second value with outer blanks and a run of tabs.
    // Signing has to join them into one header, "one,two parts", under the first spelling.
    request.headers = {{"X-Meta", "one"}, {"Content-Type", "image/png"}, {"x-meta", " two\t\tparts "}};
    // sign() changes the request itself: it adds Authorization and leaves the headers in the form
    // that was signed. Sending any other form would make a store compute a different signature.
    AWSSigV4("AK", "SK", "us-east-1", "s3").sign(request, "UNSIGNED-PAYLOAD", std::chrono::system_clock::now());
    NetworkTransport().send(request);
    ASSERT_EQ(server.requests().size(), 1u);
    const QByteArray raw = server.requests()[0];
    EXPECT_EQ(raw.toLower().count("\r\nx-meta:"), 1) << raw.constData();
    EXPECT_TRUE(raw.contains("\r\nX-Meta: one,two parts\r\n")) << raw.constData();
    // Every signed name goes out exactly once.
    const QByteArray authorization = *request.header("Authorization");
    // 14 is the length of "SignedHeaders=", so the list runs from there to the next comma, with
    // names parted by semicolons. The names are in lower case, hence the lowered copy of the raw
    // request.
    const qsizetype list = authorization.indexOf("SignedHeaders=") + 14;
    for (const QByteArray& name : authorization.mid(list, authorization.indexOf(',', list) - list).split(';'))
        EXPECT_EQ(raw.toLower().count("\r\n" + name + ':'), 1) << name.constData();
}

// A store that echoes the request's credentials back in its error texts.
class EchoingStore : public testing::Test {
protected:
    static constexpr const char* accessKey = "AKIDLEAKEXAMPLE";
    // The "/" and "+" are there because percent escapes, character references and JSON escapes
    // respell them, while the letters around them stay searchable for leaks().
    static constexpr const char* secret = "SECRET/LEAK+KEY";

    // Builds a new provider on each call, all pointing at the fixture's one server. It uses the
    // real clock and transport, so the signature differs from request to request and must be taken
    // from the request itself.
    S3CompatibleProvider provider(S3CompatibleProvider::Limits limits = {}) const {
        S3CompatibleProvider::Config config;
        config.endpoint = QUrl(QString("http://127.0.0.1:%1").arg(server_.port()));
        config.region = "us-east-1";
        config.bucket = "shots";
        config.accessKeyID = accessKey;
        config.secretAccessKey = secret;
        return S3CompatibleProvider(config, std::make_shared<NetworkTransport>(), limits,
                                    &std::chrono::system_clock::now);
    }
    // Splitting at "\n" leaves a "\r" on the line, which trimmed() removes. 14 is the length of
    // "authorization:". The result is empty if the request was not signed, which the tests assert
    // against.
    static QByteArray authorizationOf(const QByteArray& raw) {
        for (const QByteArray& line : raw.split('\n'))
            if (line.toLower().startsWith("authorization:")) return line.mid(14).trimmed();
        return {};
    }
    // A reply whose body is made from the request's Authorization value.
    static FakeHttpServer::Reply echo(int status, std::function<QByteArray(const QByteArray&)> body) {
        FakeHttpServer::Reply reply;
        // The signature exists only once the request has arrived, so the reply is made in this
        // callback and not when it is queued. It captures by value because it runs after echo()
        // has returned.
        reply.respond = [status, body](const QByteArray& raw) {
            return FakeHttpServer::reply(status, "Status", body(authorizationOf(raw))).raw;
        };
        return reply;
    }
    // Takes everything after "Signature=" to the end, which relies on the signature being the last
    // part of the Authorization value.
    static QByteArray signatureIn(const QByteArray& authorization) {
        return authorization.mid(authorization.indexOf("Signature=") + 10);
    }
    // Whole values, or the first part of one that an error cut short.
    bool leaks(const QString& text) const {
        // Compares with the request recorded last, so a test must fill lastAuthorization_ before
        // it calls leaks().
        const QString signature = QString::fromLatin1(signatureIn(lastAuthorization_));
        // Short pieces are enough to count as a leak. The signature is sampled at 0 and at 32, so
        // one half surviving after it was wrapped in the middle is noticed too.
        for (const QString& leak : {QString(accessKey).left(8), QString("SECRET"), QString("LEAK"),
                                    signature.left(12), signature.mid(32, 12)})
            if (text.contains(leak, Qt::CaseInsensitive)) return true;
        return false;
    }
    void SetUp() override {
        // Qt takes a plain function pointer, so the lambda can capture nothing and reaches the
        // lines through the static logged(). That list outlives a single test and is therefore
        // cleared next.
        previousHandler_ = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& message) {
            logged().append(message);
        });
        logged().clear();
    }
    // Without this, messages of later tests would still go into logged() and not to the handler
    // that was there before.
    void TearDown() override { qInstallMessageHandler(previousHandler_); }
    static QStringList& logged() {
        static QStringList lines;
        return lines;
    }

    FakeHttpServer server_;
    QByteArray lastAuthorization_;
    QtMessageHandler previousHandler_ = nullptr;
};

// Uploads once per spelling and checks the error text and the log. In the case across the cut, 388
// dots put the first 12 of the secret's 15 characters before byte 400: cutting first would leave
// "SECRET/LEAK+", which no longer matches the whole secret.
TEST_F(EchoingStore, ErrorTextsCarryNoCredentials) {
    const struct {
        const char* name;
        int status;
        std::function<QByteArray(const QByteArray&)> body;
    } cases[] = {
        {"Authorization in the message", 403,
         [](const QByteArray& a) { return "<Error><Message>Authorization: " + a + "</Message></Error>"; }},
        {"query form, plain text", 400,
         [](const QByteArray& a) {
             // Picks the value between "Credential=" (11 characters) and the comma. It starts with
             // the access key, and percent-encoding then turns its slashes into "%2F" as in a
             // presigned query.
             const QByteArray credential = a.mid(a.indexOf("Credential=") + 11).split(',').first();
             return "presigned ?X-Amz-Credential=" + QUrl::toPercentEncoding(credential) +
                    "&X-Amz-Signature=" + signatureIn(a);
         }},
        {"bare values", 403,
         [](const QByteArray& a) {
             return "<AWSAccessKeyId>" + QByteArray(accessKey) + "</AWSAccessKeyId><SignatureProvided>" +
                    signatureIn(a) + "</SignatureProvided>";
         }},
        {"the secret", 500, [](const QByteArray&) { return QByteArray("key SECRET/LEAK+KEY or SECRET%2FLEAK%2BKEY"); }},
        // Straddles the 400 bytes an error shows: only a redaction made before the cut can match it.
        {"the secret across the cut", 500, [](const QByteArray&) { return QByteArray(388, '.') + secret; }},
        {"the secret as character references", 403,
         [](const QByteArray&) { return QByteArray("<Error><Message>key SECRET&#47;LEAK&#x2B;KEY</Message></Error>"); }},
        {"the secret as character references, plain text", 500,
         [](const QByteArray&) { return QByteArray("key SECRET&sol;LEAK&plus;KEY"); }},
        {"the secret wrapped over two lines", 500, [](const QByteArray&) { return QByteArray("key SECRET/LE\r\n AK+KEY"); }},
        {"a signature wrapped over two lines", 403,
         [](const QByteArray& a) {
             // Halves the 64 hexadecimal digits, so neither line alone has the length of a
             // signature and the match must run across the break.
             const QByteArray signature = signatureIn(a);
             return "<Error><Message>signed\n" + signature.left(32) + "\n" + signature.mid(32) + "</Message></Error>";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logged().clear();
        // Wraps the case's body function to record the Authorization value first, since leaks()
        // needs the signature of this very request.
        server_.enqueue(echo(c.status, [&, body = c.body](const QByteArray& a) {
            lastAuthorization_ = a;
            return body(a);
        }));
        const QString text = thrownText([&] { provider().upload(QByteArray("x"), "k.png", "image/png"); });
        ASSERT_FALSE(lastAuthorization_.isEmpty());
        // Shows that the store's text did reach the message. Without it, an error that dropped the
        // body altogether would pass the leak check.
        EXPECT_TRUE(text.contains("[redacted]")) << qPrintable(text);
        EXPECT_FALSE(leaks(text)) << qPrintable(text);
        // Makes sure something was logged, or the loop over the log lines below would prove
        // nothing.
        EXPECT_FALSE(logged().filter("upload failed").isEmpty());
        for (const QString& line : logged()) EXPECT_FALSE(leaks(line)) << qPrintable(line);
    }
}

// The secret is found however the text spells or wraps it, and only the secret goes.
TEST(Redaction, FindsSecretsBehindReferencesAndLineFoldsAndKeepsTheRest) {
    // Only the key is listed. A signature is recognised by its form, 64 hexadecimal digits even
    // when folded, while a run of 65 digits is left alone.
    const QStringList secrets{"SECRET/LEAK+KEY"};
    const struct {
        const char* text;
        const char* redacted;
    } cases[] = {
        {"key SECRET&#47;LEAK&#43;KEY, see &amp; retry", "key [redacted], see &amp; retry"},
        {"key SECRET&#x2f;LEAK+KEY.", "key [redacted]."},
        {"key SECRET&sol;LEAK&plus;KEY", "key [redacted]"},
        {"Access denied\nkey SECRET/LE\n  AK+KEY\nRequest 7", "Access denied\nkey [redacted]\nRequest 7"},
        {"key SECRET/LEAK\r\n\t+KEY", "key [redacted]"},
        {"key SECRET&#47;LE\nAK&#43;KEY", "key [redacted]"},
        {"a line\nand another &lt;b&gt; SECRET", "a line\nand another &lt;b&gt; SECRET"},
        {"signed\n0123456789abcdef0123456789abcdef\n  0123456789ABCDEF0123456789ABCDEF end", "signed\n[redacted] end"},
        {"run 0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0", "run 0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0"},
        // Folded by a <br> and a line break, a blank line, invisible characters or a named line break.
        {"key SECRET/LE<br>\nAK+KEY.", "key [redacted]."},
        {"key SECRET/LE<BR />AK+KEY.", "key [redacted]."},
        {"key SECRET/LE\n\nAK+KEY.", "key [redacted]."},
        {"key SECRET/LE\u00ADAK+KE\u200BY.", "key [redacted]."},
        {"key SECRET/LE&shy;AK+KE&#x200B;Y.", "key [redacted]."},
        {"key SECRET/LE&NewLine;AK+KEY.", "key [redacted]."},
        {"key SECRET&#000000047;LEAK&#x00000002B;KEY.", "key [redacted]."},
        // Percent escapes in either case of their hexadecimal digits, and nothing else in another case.
        {"key SECRET%2fLEAK%2BKEY.", "key [redacted]."},
        {"key SECRET%2F\n  LEAK%2b<br>KEY.", "key [redacted]."},
        {"key secret%2fleak%2bkey.", "key secret%2fleak%2bkey."},
        {"key secret/leak+key.", "key secret/leak+key."},
        // JSON escapes, as JSON encoders write "/" by default, and each character escaped.
        {R"({"message":"key SECRET\/LEAK+KEY"})", R"({"message":"key [redacted]"})"},
        {R"(key SECRET\u002FLEAK\u002bKEY.)", "key [redacted]."},
        {R"(key \u0053\u0045\u0043\u0052\u0045\u0054\u002f\u004c\u0045\u0041\u004b\u002b\u004b\u0045\u0059.)",
         "key [redacted]."},
        {R"(key SECRET\u0026#47;LEAK+KEY.)", "key [redacted]."},
        // Percent escapes encoded twice or more, also mixed with once.
        {"key SECRET%252FLEAK%252BKEY.", "key [redacted]."},
        {"key SECRET%25252fLEAK%2BKEY.", "key [redacted]."},
        {"key SECRET%2%46LEAK+KEY.", "key [redacted]."},
        // One kind of escape inside another.
        {"key SECRET&amp;#47;LEAK+KEY.", "key [redacted]."},
        {"key SECRET%5C%2FLEAK%26%2343;KEY.", "key [redacted]."},
        {R"(key SECRET\\/LEAK&#92;u002BKEY.)", "key [redacted]."},
        // Joiners and a word joiner inside, by name.
        {"key SECRET/LE&zwnj;AK&zwj;+KE&NoBreak;Y.", "key [redacted]."},
        // Nothing else is touched.
        {R"(path a\/b, 100%25 of %252F, x&zwj;y)", R"(path a\/b, 100%25 of %252F, x&zwj;y)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(S3CompatibleProvider::redacted(QString::fromUtf8(c.text), secrets).toStdString(), c.redacted);
    }
}

// Only the start of a long reply is read: a secret whose spelling runs on past it shows no part of itself, and
// the text before it stays readable.
TEST(Redaction, ALongReplyShowsNoPartOfASecretThatRunsPastWhatIsRead) {
    const QByteArray secret = "SECRET/LEAK+KEY";
    // The bodies below are measured against this number, 65536, so it has to equal the amount
    // bodyText() reads; otherwise the secret would not straddle the edge.
    const qsizetype readLimit = 64 * 1024;
    // Echoes that redacting shortens to a few characters each, the last one cut 7 characters into the secret.
    const auto echoes = [&](const QByteArray& between) {
        // Spells "/" as a reference with leading zeros, so an echo of about 2000 bytes shrinks to
        // "[redacted]". After redaction the edge of what was read therefore lies within the part
        // short enough to be shown.
        const auto echo = [&](qsizetype zeros) { return "SECRET&#" + QByteArray(zeros, '0') + "47;LEAK+KEY" + between; };
        QByteArray body;
        while (body.size() + 2100 <= readLimit - 7) body += echo(2000);
        // Pads the body to exactly 65529 bytes. echo(0) is the length without zeros, and the loop
        // leaves at least 79 bytes free, so the count cannot be negative. The secret added next
        // then has "SECRET/" before the limit and the rest behind it.
        body += echo(readLimit - 7 - body.size() - echo(0).size());
        body += secret + between;
        return body;
    };
    for (const QByteArray& between : {QByteArray(". "), QByteArray(" ")}) {
        const QString text = S3CompatibleProvider::bodyText(echoes(between), {QString(secret)});
        QString rest = text;
        // With markers, dots and blanks taken out nothing may be left, so even the 7 characters
        // read at the edge would fail this.
        EXPECT_TRUE(rest.remove("[redacted]").remove('.').trimmed().isEmpty()) << qPrintable(text);
        if (between == ". ") {
            EXPECT_TRUE(text.startsWith("[redacted]. [redacted]. ")) << qPrintable(text);
        }
    }
    // A store's own long text: shown, and a stray byte far past what is read changes nothing.
    QByteArray body = "<Error><Message>Slow down, " + secret + ", please.</Message>" + QByteArray(readLimit, ' ');
    // The 65536 spaces push this byte beyond the limit. 0xFF is never valid UTF-8, so decoding the
    // entire body could give a different result from decoding the part that is read.
    body += "\xff</Error>";
    EXPECT_EQ(S3CompatibleProvider::bodyText(body, {QString(secret)}), "Slow down, [redacted], please.");
}

// A secret of any length goes, a long one folded too; no secret is so long that nothing is redacted.
TEST(Redaction, FindsSecretsOfAnyLength) {
    QString secret;
    // The alphabet has 38 characters with "/" at index 36 and "+" at 37, so the secret holds
    // characters that can be escaped throughout its length.
    for (int i = 0; i < 3000; ++i) secret += QChar(u"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/+"[i % 38]);
    QString folded = secret;
    // Works from the back, so an insertion does not shift the places still to come. Multiples of
    // 200 get "<br>" and a line break, the hundreds between them a line break alone.
    for (qsizetype at = folded.size() - 100; at > 0; at -= 100) folded.insert(at, at % 200 ? "\n" : "<br>\n");
    // 1518 is 39 * 38 + 36, the place of a "/", which is swapped here for its reference; the
    // assertion below confirms the index.
    const QString referenced = secret.left(1518) + "&#47;" + secret.mid(1519);
    ASSERT_EQ(secret[1518], u'/');
    for (const QString& text : {"key " + secret + ".", "key " + folded + ".", "key " + referenced + "."}) {
        const QString result = S3CompatibleProvider::redacted(text, {secret});
        // A plain comparison, so a failure prints 80 characters and not thousands.
        EXPECT_TRUE(result == "key [redacted].") << qPrintable(result.left(80));
    }
}

TEST_F(EchoingStore, CompletionErrorCarriesNoCredentials) {
    QTemporaryDir dir;
    QFile file(dir.filePath("six.bin"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("012345");
    file.close();
    // Replies go out in the order queued: the upload ID, one ETag for each of the two parts, the
    // completion, and a 204 for the request that aborts the upload.
    server_.enqueue(FakeHttpServer::reply(200, "OK", "<R><UploadId>U1</UploadId></R>"));
    server_.enqueue(FakeHttpServer::reply(200, "OK", "", "ETag: \"e1\"\r\n"));
    server_.enqueue(FakeHttpServer::reply(200, "OK", "", "ETag: \"e2\"\r\n"));
    // S3 can answer a completion with status 200 and still put an Error in the body, so the
    // provider has to read the body here and not trust the status.
    server_.enqueue(echo(200, [&](const QByteArray& a) {
        lastAuthorization_ = a;
        return "<Error><Code>InternalError</Code><Message>signed with " + a + QByteArray(2000, '.') +
               "</Message></Error>";
    }));
    server_.enqueue(FakeHttpServer::reply(204, "No Content", ""));
    const QString text = thrownText([&] {
        // Limits of 4 bytes send the 6-byte file as a multipart upload in two parts, 4 bytes and
        // 2.
        provider({4, 4, std::chrono::milliseconds(10000)}).upload(QUrl::fromLocalFile(file.fileName()), "six.bin",
                                                                 "application/octet-stream");
    });
    EXPECT_TRUE(text.startsWith("Upload failed: signed with [redacted]")) << qPrintable(text);
    EXPECT_LT(text.size(), 500) << "the store's message is cut as any other";
    EXPECT_FALSE(leaks(text)) << qPrintable(text);
    // Start, two parts, completion and abort: the fifth request shows that a failed completion
    // does not leave the upload open at the store.
    EXPECT_EQ(server_.requests().size(), 5u);
}

}  // namespace
