/*
 * Checks how a report becomes a signed multipart request and what happens to it after each kind of
 * answer. The format tests call the static functions directly and need no server. The fixture
 * tests send over a loopback server: a queued or default answer is set first, the sender posts,
 * the event loop runs until the callback comes, and then the result, the recorded requests and the
 * outbox folder are compared. Offline failures leave a file in the outbox, which a later drain
 * sends, keeps or drops according to the server's answer.
 */
#include "HalvorReports/Sender.h"
#include "ReportsTestSupport.h"
#include "Support/LoopbackHttpServer.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace halvor;
using namespace reports_test;
using pelvane::test::LoopbackHttpServer;
using Answer = LoopbackHttpServer::Answer;

namespace {

// Takes the size explicitly because raw digest bytes may contain zeros. The hex is lower case,
// which matters: the body's digest is itself part of the signed text.
QByteArray hex(const unsigned char* bytes, size_t size) {
    return QByteArray(reinterpret_cast<const char*>(bytes), qsizetype(size)).toHex();
}

// The signature computed with OpenSSL, independent of the code under test.
QByteArray expectedSignature(const QByteArray& body, const QByteArray& key, const QByteArray& t) {
    // The body enters the MAC through its SHA-256 only. For "hello" at 1700000000 the signed
    // message is "1700000000." plus 64 hex digits, 75 bytes in all, and the key is used as raw
    // bytes.
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(body.constData()), size_t(body.size()), digest);
    const QByteArray message = t + "." + hex(digest, sizeof digest);
    // The buffer fits the largest digest OpenSSL supports; HMAC sets macSize to the 32 bytes
    // SHA-256 fills, and just those are turned into hex.
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int macSize = 0;
    HMAC(EVP_sha256(), key.constData(), int(key.size()), reinterpret_cast<const unsigned char*>(message.constData()),
         size_t(message.size()), mac, &macSize);
    return "t=" + t + ",v1=" + hex(mac, macSize);
}

// Holds the awkward cases on purpose: fields out of alphabetical order, text outside ASCII, and a
// file with no content.
OutgoingReport sampleReport() {
    OutgoingReport report;
    report.fields = {{"version", "1.0"}, {"os", "Debian GNU/Linux 12"}, {"build", "7"}, {"message", "Zürich ✓"}};
    report.files = {{"crash", "crash.json", "{\"kind\":\"signal\"}"}, {"errors", "errors.log", ""}};
    return report;
}

// Each test gets its own folder, server and configuration. sender() reads config when called, so a
// test can point config.url elsewhere between two sends.
struct SenderFixture : ::testing::Test {
    QTemporaryDir dir;
    LoopbackHttpServer server;
    NetworkTransport transport;
    Config config;

    void SetUp() override {
        ASSERT_TRUE(server.listen());
        config = Config::fromInfo(QJsonObject{{"LumekoReportURL", server.url("/v1/reports").toString()},
                                              {"LumekoReportApp", "pelvane-test"},
                                              {"LumekoReportKey", "s3cret-kéy"}});
        // The loopback server speaks plain HTTP, which the sender refuses as not set up unless
        // this is on.
        config.allowLoopbackHttp = true;
    }

    Sender sender(int timeoutMs = 5000) {
        Sender s(config, transport, dir.path());
        s.timeoutMs = timeoutMs;
        return s;
    }

    SendResult sendAndWait(const OutgoingReport& report, int timeoutMs = 5000) {
        std::optional<SendResult> result;
        // The Sender is a temporary and is gone when this statement ends, before an answer from
        // the network arrives. A send under way must therefore not rely on the Sender object still
        // existing.
        sender(timeoutMs).send(report, [&](SendResult r) { result = r; });
        EXPECT_TRUE(waitUntil([&] { return result.has_value(); }, 15000));
        // Without an answer the wait has already recorded a failure; the default value lets the
        // caller's comparison fail too instead of reading an empty optional.
        return result.value_or(SendResult(SendFailure{}));
    }

    // A folder that doesn't exist lists as empty, so an empty result also covers an outbox that
    // was never created.
    QStringList outboxFiles() { return QDir(dir.filePath("outbox")).entryList(QDir::Files, QDir::Name); }
};

}  // namespace

TEST(SenderFormat, MultipartBodyIsByteExact) {
    // Fields come out sorted by name, build before version, whatever order they were given in, and
    // the files follow. Text is UTF-8. The empty errors.log still gets its headers, the blank line
    // and the closing line break.
    const QByteArray expected =
        "--B\r\nContent-Disposition: form-data; name=\"build\"\r\n\r\n7\r\n"
        "--B\r\nContent-Disposition: form-data; name=\"message\"\r\n\r\nZ\xC3\xBCrich \xE2\x9C\x93\r\n"
        "--B\r\nContent-Disposition: form-data; name=\"os\"\r\n\r\nDebian GNU/Linux 12\r\n"
        "--B\r\nContent-Disposition: form-data; name=\"version\"\r\n\r\n1.0\r\n"
        "--B\r\nContent-Disposition: form-data; name=\"crash\"; filename=\"crash.json\"\r\n"
        "Content-Type: application/octet-stream\r\n\r\n{\"kind\":\"signal\"}\r\n"
        "--B\r\nContent-Disposition: form-data; name=\"errors\"; filename=\"errors.log\"\r\n"
        "Content-Type: application/octet-stream\r\n\r\n\r\n"
        "--B--\r\n";
    EXPECT_EQ(Sender::multipart(sampleReport(), "B"), expected);
    // With no parts, the closing delimiter is all that remains.
    EXPECT_EQ(Sender::multipart({}, "B"), "--B--\r\n");
}

TEST(SenderFormat, SignatureMatchesAKnownVector) {
    const QDateTime t = QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC);
    EXPECT_EQ(Sender::signature("hello", "secret", t),
              "t=1700000000,v1=01a187be43a25a2cc68397a6b7fc2a8ac72d6e0d9654d70518099e2d1af36615");
    // Ties the OpenSSL helper to the same fixed string, so that later tests can rely on it for
    // bodies whose signature isn't known beforehand.
    EXPECT_EQ(Sender::signature("hello", "secret", t).toLatin1(), expectedSignature("hello", "secret", "1700000000"));
}

TEST(SenderFormat, OutboxJsonRoundTripsAndRejectsDamage) {
    const OutgoingReport report = sampleReport();
    EXPECT_EQ(OutgoingReport::fromJson(report.toJson()), report);
    // File contents are stored as padded Base64, so they needn't be valid text: the 17 bytes of
    // crash.json take 24 characters.
    EXPECT_TRUE(report.toJson().contains("\"data\":\"eyJraW5kIjoic2lnbmFsIn0=\""));
    // One bad member rejects the whole report: nothing at all, an array for the object, no files
    // list, a field that isn't a string, a file without data, and data that isn't Base64.
    for (const char* damaged : {"", "[]", R"({"fields":{}})", R"({"fields":{"a":1},"files":[]})",
                                R"({"fields":{},"files":[{"part":"p","filename":"f"}]})",
                                R"({"fields":{},"files":[{"part":"p","filename":"f","data":"!!"}]})"}) {
        EXPECT_EQ(OutgoingReport::fromJson(damaged), std::nullopt) << damaged;
    }
}

TEST(SenderFormat, TransportErrorsMapToOffline) {
    using E = TransportResponse::Error;
    EXPECT_EQ(NetworkTransport::classify(QNetworkReply::HostNotFoundError), E::cannotFindHost);
    EXPECT_EQ(NetworkTransport::classify(QNetworkReply::ConnectionRefusedError), E::cannotConnect);
    EXPECT_EQ(NetworkTransport::classify(QNetworkReply::TimeoutError), E::timedOut);
    EXPECT_EQ(NetworkTransport::classify(QNetworkReply::RemoteHostClosedError), E::connectionLost);
    EXPECT_EQ(NetworkTransport::classify(QNetworkReply::TemporaryNetworkFailureError), E::notConnected);
    EXPECT_EQ(NetworkTransport::classify(QNetworkReply::UnknownNetworkError), E::notConnected);
    // A failed handshake is kept apart from the connection errors above: a send that fails in TLS
    // ends as a network failure and isn't stored for later.
    EXPECT_EQ(NetworkTransport::classify(QNetworkReply::SslHandshakeFailedError), E::other);
    EXPECT_EQ(NetworkTransport::classify(QNetworkReply::OperationCanceledError), E::other);
}

TEST_F(SenderFixture, PostCarriesTheSignedBodyByteForByte) {
    server.enqueue(Answer::reply(201, R"({"ref":"R-1234"})"));
    // Taken before the send, so that the signature's time can be bounded from both sides without a
    // fixed clock.
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    EXPECT_EQ(sendAndWait(sampleReport()), SendResult(QString("R-1234")));
    ASSERT_EQ(server.requests().size(), 1);
    const auto& request = server.requests()[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/v1/reports");
    EXPECT_EQ(request.header("X-Report-App"), "pelvane-test");

    const QByteArray contentType = request.header("Content-Type");
    ASSERT_TRUE(contentType.startsWith("multipart/form-data; boundary=lumeko-"));
    const QByteArray boundary = contentType.mid(contentType.indexOf("boundary=") + 9);
    // The prefix "lumeko-" has 7 characters and a UUID with its dashes 36.
    EXPECT_EQ(boundary.size(), 7 + 36);
    // toUpper() changes the prefix as well, so it is put back; the two are equal just when the
    // UUID has no lower-case letters.
    EXPECT_EQ(boundary, boundary.toUpper().replace("LUMEKO-", "lumeko-"));
    // The test can't know the boundary beforehand, so the expected body is built with the one that
    // was received.
    EXPECT_EQ(request.body, Sender::multipart(sampleReport(), QString::fromLatin1(boundary)));
    EXPECT_TRUE(request.body.endsWith("--" + boundary + "--\r\n"));

    const QByteArray signature = request.header("X-Report-Signature");
    // In "t=1700000000,v1=..." the comma is at index 12, so 10 characters from index 2 give the
    // time.
    const QByteArray t = signature.mid(2, signature.indexOf(',') - 2);
    EXPECT_GE(t.toLongLong(), before);
    EXPECT_LE(t.toLongLong(), QDateTime::currentSecsSinceEpoch());
    // The key's é must enter the HMAC as its two UTF-8 bytes; a Latin-1 key would give another
    // signature.
    EXPECT_EQ(signature, expectedSignature(request.body, QByteArray("s3cret-k\xC3\xA9y"), t));
    EXPECT_TRUE(outboxFiles().isEmpty());
}

TEST_F(SenderFixture, AnswersMapToReferencesAndRefusals) {
    struct Case {
        Answer answer;
        SendResult result;
        QString description;
    };
    // A 201 counts as delivered even when no reference can be read from it, and so does a 409,
    // both with an empty reference. The redirect isn't followed: the 302 itself is the refusal.
    const Case cases[] = {
        {Answer::reply(201, R"({"ref":"ABC"})"), QString("ABC"), {}},
        {Answer::reply(201, "{}"), QString(""), {}},
        {Answer::reply(201, "not json"), QString(""), {}},
        {Answer::reply(409, "duplicate"), QString(""), {}},
        {Answer::reply(500, "boom"), SendFailure{SendFailure::Kind::refused, 500, "boom"},
         "The report wasn't accepted (500): boom"},
        {Answer::reply(500), SendFailure{SendFailure::Kind::refused, 500, ""}, "The report wasn't accepted (500): "},
        {Answer::reply(403, "bad signature"), SendFailure{SendFailure::Kind::refused, 403, "bad signature"}, {}},
        {Answer::reply(302, "", {{"Location", "https://elsewhere.example/"}}),
         SendFailure{SendFailure::Kind::refused, 302, ""}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer.status);
        server.enqueue(c.answer);
        const SendResult result = sendAndWait(sampleReport());
        EXPECT_EQ(result, c.result);
        // An empty description in the table means that the wording isn't compared for that case.
        if (!c.description.isEmpty()) {
            EXPECT_EQ(std::get<SendFailure>(result).description(), c.description);
        }
    }
    EXPECT_EQ(server.requests().size(), int(std::size(cases)));
    // A direct send keeps no refused report, not even after a 500. A drain differs: there a 503
    // leaves the report in the outbox.
    EXPECT_TRUE(outboxFiles().isEmpty());
}

TEST_F(SenderFixture, OfflineFailuresKeepTheReportInTheOutbox) {
    const SendFailure offline{SendFailure::Kind::offline, 0, {}};
    server.enqueue(Answer::silent());
    EXPECT_EQ(sendAndWait(sampleReport(), 300), SendResult(offline));
    // Set as the default rather than queued once, because the network layer may resend a request
    // whose connection dropped, and the second try has to fail too.
    server.setDefaultAnswer(Answer::drop());
    EXPECT_EQ(sendAndWait(sampleReport()), SendResult(offline));

    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
    // The port is read while the server still listens, since serverPort() gives 0 after close().
    // Once closed, nothing accepts there and the connection is refused.
    config.url = QUrl(QString("http://127.0.0.1:%1/r").arg(closed.serverPort()));
    closed.close();
    EXPECT_EQ(sendAndWait(sampleReport()), SendResult(offline));
    EXPECT_EQ(offline.description(), "You're offline. The report will be sent when you're back online.");

    const QStringList files = outboxFiles();
    // Timeout, dropped connection and refused connection each left a file of their own, though the
    // report was the same.
    ASSERT_EQ(files.size(), 3);
    EXPECT_EQ(modeOf(dir.filePath("outbox")), 0700u);
    for (const QString& name : files) {
        EXPECT_EQ(modeOf(dir.filePath("outbox/" + name)), 0600u);
        // A UUID of 36 characters plus ".json".
        EXPECT_EQ(name.size(), 36 + 5);
        EXPECT_EQ(name, name.toUpper().replace(".JSON", ".json"));
        EXPECT_EQ(OutgoingReport::fromJson(readFile(dir.filePath("outbox/" + name))), sampleReport());
    }
}

TEST_F(SenderFixture, TlsFailureIsPassedOnAndNothingIsKept) {
    QTcpServer plain;
    ASSERT_TRUE(plain.listen(QHostAddress::LocalHost));
    // Answers the TLS client with plain text, so the connection succeeds and the handshake fails.
    QObject::connect(&plain, &QTcpServer::newConnection, [&] {
        QTcpSocket* socket = plain.nextPendingConnection();
        socket->write("this is not TLS\r\n\r\n");
        socket->disconnectFromHost();
    });
    config.url = QUrl(QString("https://127.0.0.1:%1/r").arg(plain.serverPort()));
    const SendResult result = sendAndWait(sampleReport());
    ASSERT_TRUE(std::holds_alternative<SendFailure>(result));
    EXPECT_EQ(std::get<SendFailure>(result).kind, SendFailure::Kind::network);
    // Just checked for being there, since the wording of a TLS error isn't this code's to fix.
    EXPECT_FALSE(std::get<SendFailure>(result).description().isEmpty());
    EXPECT_TRUE(outboxFiles().isEmpty());
}

TEST_F(SenderFixture, IncompleteConfigurationSendsAndKeepsNothing) {
    Config noKey = config;
    noKey.key.clear();
    Config noApp = config;
    noApp.app.clear();
    Config plainHttp = config;
    plainHttp.allowLoopbackHttp = false;
    // Each copy breaks one condition and leaves the others whole, so each is shown to be enough to
    // stop a send.
    for (const Config& broken : {noKey, noApp, plainHttp}) {
        std::optional<SendResult> result;
        Sender(broken, transport, dir.path()).send(sampleReport(), [&](SendResult r) { result = r; });
        // No wait here: an incomplete configuration is answered before send() returns.
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(std::get<SendFailure>(*result).description(), "Reporting isn't set up in this build.");
    }
    EXPECT_TRUE(server.requests().isEmpty());
    EXPECT_TRUE(outboxFiles().isEmpty());
}

TEST_F(SenderFixture, OfflineWithAnUnwritableOutboxIsNotReportedAsSaved) {
    // With a file at that path the outbox folder can't be created, so storing the report fails.
    writeFile(dir.filePath("outbox"), "a file where the folder should be");
    server.setDefaultAnswer(Answer::drop());
    const SendResult result = sendAndWait(sampleReport());
    // The kind must differ from offline, whose text promises that the report will be sent later.
    EXPECT_EQ(result, SendResult(SendFailure{SendFailure::Kind::notSaved, 0, {}}));
    EXPECT_EQ(std::get<SendFailure>(result).description(), "Couldn't save the report for later.");
}

TEST_F(SenderFixture, DrainSendsWaitingReportsAndKeepsWhatWasNotDelivered) {
    QStringList names;
    for (int i = 0; i < 5; ++i) {
        OutgoingReport report;
        report.fields = {{"n", QString::number(i)}};
        const QString name = QString("0000000%1-0000-0000-0000-000000000000.json").arg(i);
        writeFile(dir.filePath("outbox/" + name), report.toJson());
        names << name;
    }
    // Can't be read as a report. It is gone from the final listing, while the text file beside it
    // stays.
    writeFile(dir.filePath("outbox/broken.json"), "{not json");
    writeFile(dir.filePath("outbox/readme.txt"), "left alone");

    // Accepted, then the connection drops: the drain stops and keeps the rest.
    server.enqueue(Answer::reply(201, R"({"ref":"x"})"));
    server.setDefaultAnswer(Answer::drop());
    bool drained = false;
    sender().sendWaiting([&] { drained = true; });
    ASSERT_TRUE(waitUntil([&] { return drained; }));
    const int firstDrain = server.requests().size();
    ASSERT_GE(firstDrain, 2);
    // After the drop no other report was tried: everything from the second request on carries the
    // same body.
    EXPECT_EQ(server.requests()[1].body, server.requests().last().body);  // the dropped one, maybe resent
    // Reads the report's number from the request, so the test needn't assume the order in which
    // the outbox is sent. The first blank line ends the part's headers; the one digit after its 4
    // bytes is the value of "n".
    const auto sentNumber = [&](int i) {
        const QByteArray body = server.requests()[i].body;
        return body.mid(body.indexOf("\r\n\r\n") + 4, 1).toInt();
    };
    for (const QString& name : names) EXPECT_EQ(outboxFiles().contains(name), name != names[sentNumber(0)]);

    // A server error keeps its report and the drain goes on; a permanent refusal drops its report.
    server.enqueue(Answer::reply(503, "busy"));
    server.enqueue(Answer::reply(400, "malformed"));
    server.setDefaultAnswer(Answer::reply(201, "{}"));
    drained = false;
    sender().sendWaiting([&] { drained = true; });
    ASSERT_TRUE(waitUntil([&] { return drained; }));
    // Four reports were left, and each is posted once: answers 503, 400, 201 and 201. The kept one
    // isn't tried again within the same drain.
    ASSERT_EQ(server.requests().size(), firstDrain + 4);
    EXPECT_EQ(outboxFiles(), QStringList({names[sentNumber(firstDrain)], "readme.txt"}));
}

TEST_F(SenderFixture, ServerAnswersAreReadOnlyAsFarAsTheyAreShown) {
    const QByteArray huge(10 * 1024 * 1024, 'x');
    const QByteArray nginx = "<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>\r\n<center><h1>502 Bad "
                             "Gateway</h1></center>\r\n<hr><center>nginx</center>\r\n</body>\r\n</html>\r\n";
    struct Case {
        const char* name;
        Answer answer;
        SendResult result;
    };
    // 239 characters and the ellipsis make 240, the length at which the shown text is cut.
    const QString cutHuge = QString(239, 'x') + QChar(0x2026);
    // A reference that is too long is dropped, yet the report still counts as delivered. In the
    // nginx page each line break becomes one space and the last one goes; the result is short
    // enough to stay uncut.
    const Case cases[] = {
        {"500 with 10 MB", Answer::reply(500, huge), SendFailure{SendFailure::Kind::refused, 500, cutHuge}},
        {"500 with 1 MB", Answer::reply(500, huge.left(1024 * 1024)), SendFailure{SendFailure::Kind::refused, 500, cutHuge}},
        {"201 with a 10 MB reference", Answer::reply(201, "{\"ref\":\"" + huge + "\"}"), QString("")},
        {"201 with a long reference", Answer::reply(201, "{\"ref\":\"" + huge.left(200) + "\"}"), QString("")},
        {"nginx page", Answer::reply(502, nginx),
         SendFailure{SendFailure::Kind::refused, 502,
                     "<html> <head><title>502 Bad Gateway</title></head> <body> <center><h1>502 Bad Gateway</h1>"
                     "</center> <hr><center>nginx</center> </body> </html>"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.enqueue(c.answer);
        EXPECT_EQ(sendAndWait(sampleReport(), 30000), c.result);
    }

    // The transport itself keeps no more than it was asked to.
    server.enqueue(Answer::reply(500, huge));
    TransportRequest request;
    request.url = server.url("/v1/reports");
    request.body = "x";
    // The limit cuts the body, not the outcome: the status still arrives, with the first 1000
    // bytes and bodyCut set.
    request.maxReplyBytes = 1000;
    std::optional<TransportResponse> response;
    transport.post(request, [&](TransportResponse r) { response = std::move(r); });
    ASSERT_TRUE(waitUntil([&] { return response.has_value(); }, 30000));
    EXPECT_EQ(response->status, 500);
    EXPECT_EQ(response->body, huge.left(1000));
    EXPECT_TRUE(response->bodyCut);
}

TEST_F(SenderFixture, DrainPassesOverLinksInTheOutbox) {
    QDir().mkpath(dir.filePath("outbox"));
    // Opening a FIFO for reading blocks while no one writes to it, so a drain that followed the
    // link to it could hang instead of finishing.
    const QString fifo = dir.filePath("fifo");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString target = dir.filePath("elsewhere.json");
    OutgoingReport report;
    report.fields = {{"n", "1"}};
    // A valid report, so that it is the link and not damaged content that keeps it from being
    // sent.
    writeFile(target, report.toJson());
    ASSERT_TRUE(QFile::link(fifo, dir.filePath("outbox/00000000-0000-0000-0000-00000000000A.json")));
    ASSERT_TRUE(QFile::link(target, dir.filePath("outbox/00000000-0000-0000-0000-00000000000B.json")));
    const QString hard = dir.filePath("outbox/00000000-0000-0000-0000-00000000000C.json");
    // A hard link looks like a regular file and isn't a symbolic link; what gives it away is that
    // the file has more than one name.
    ASSERT_EQ(::link(QFile::encodeName(target).constData(), QFile::encodeName(hard).constData()), 0);

    server.setDefaultAnswer(Answer::reply(201, "{}"));
    bool drained = false;
    sender().sendWaiting([&] { drained = true; });
    ASSERT_TRUE(waitUntil([&] { return drained; }));
    EXPECT_TRUE(server.requests().isEmpty()) << "a link is not a report of ours";
    EXPECT_EQ(readFile(target), report.toJson());
    // Passed over means left in place: the drain neither sends the entry nor removes it.
    EXPECT_TRUE(QFileInfo::exists(hard));
}
