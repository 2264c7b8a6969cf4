// Uploads against a real S3 peer on loopback: s3rver behind a front that checks every signature.
#include "S3Peer.h"
#include "ThrownText.h"
#include "Models/AppError.h"
#include "Services/Upload/AWSSigV4.h"
#include "Services/Upload/NetworkTransport.h"
#include "Services/Upload/S3CompatibleProvider.h"
#include "Services/Upload/UploadService.h"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QEventLoop>
#include <QFutureWatcher>
#include <QtConcurrent/QtConcurrentRun>
#include <QFile>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QDeadlineTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

using namespace pelvane;

namespace {

using test::S3Peer;
using test::thrownText;

// Wraps the real transport and spoils the signature of one chosen request.
class TamperingTransport : public HttpTransport {
public:
    explicit TamperingTransport(int spoil) : spoil_(spoil) {}
    // Works on a copy, as the caller's request is const. Requests are counted from 0 in the order
    // sent, and the chosen one must already carry an Authorization header, which is dereferenced
    // without a check.
    HttpResponse send(const HttpRequest& request) override {
        HttpRequest sent = request;
        if (count_++ == spoil_) {
            QByteArray authorization = *sent.header("Authorization");
            // The signature is the last field of the header, so this changes one of its hex
            // digits. A '0' becomes '1' and anything else '0', so the result always differs from
            // the original.
            authorization.back() = authorization.back() == '0' ? '1' : '0';
            sent.setHeader("Authorization", authorization);
        }
        return inner_.send(sent);
    }

private:
    NetworkTransport inner_;
    int spoil_;
    int count_ = 0;
};

// Each test gets a fresh fixture and with it a peer process of its own. The peer's request log
// therefore starts empty, and tests can count entries and address them by index.
class S3PeerTest : public testing::Test {
protected:
    // The port stays 0 when node didn't start or printed no usable first line. A fatal failure
    // here keeps the test body from running against nothing.
    void SetUp() override { ASSERT_NE(peer_.port(), 0) << "the S3 peer did not start (node, s3rver installed?)"; }

    S3CompatibleProvider::Config config() const {
        S3CompatibleProvider::Config c;
        c.endpoint = peer_.endpoint();
        c.region = "us-east-1";
        c.bucket = "shots";
        c.accessKeyID = "S3RVER";
        c.secretAccessKey = "S3RVER";
        c.displayName = "S3";
        return c;
    }
    // Call this last, since it only judges what the peer has logged so far. On a mismatch it
    // prints the canonical request as the peer built it, to be compared with the one that was
    // signed.
    void expectAllSignaturesChecked() const {
        for (const QJsonValue& entry : peer_.requests()) {
            const QJsonObject request = entry.toObject();
            if (request["method"].toString() == "GET") continue;  // the test's own anonymous reads
            EXPECT_EQ(request["verdict"].toString().toStdString(), "ok")
                << qPrintable(request["method"].toString() + ' ' + request["url"].toString() + '\n' +
                              request["canonical"].toString());
        }
    }
    // Fills the file with words computed from their offset, so a part that is lost, repeated or
    // out of order changes the content when it is read back. The file is written in blocks of 1
    // MiB, which keeps memory use low for large sizes.
    QString writeFile(const QString& name, qint64 size) {
        QFile file(dir_.filePath(name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        QByteArray block(1 << 20, Qt::Uninitialized);
        for (qint64 written = 0; written < size; written += block.size()) {
            for (qsizetype i = 0; i < block.size(); i += 4) {
                // The multiplier is odd, so offsets below 4 GiB each give a different 32-bit value
                // after the cut to quint32.
                const quint32 value = quint32((written + i) * 2654435761u);
                memcpy(block.data() + i, &value, 4);
            }
            // The last block is cut to what remains: for 104,857,601 bytes, 100 full blocks are
            // followed by a single byte.
            file.write(block.constData(), std::min<qint64>(block.size(), size - written));
        }
        return file.fileName();
    }

    S3Peer peer_;
    QTemporaryDir dir_;
};

TEST_F(S3PeerTest, SinglePutsRoundTrip) {
    auto c = config();
    // A space, a non-ASCII letter and a trailing slash: the key must keep the first two as they
    // are, while the URL encodes them and the signature has to match that encoding.
    c.keyPrefix = "pics \u00e9/";
    const S3CompatibleProvider provider(c, std::make_shared<NetworkTransport>());

    // The escape ends before the P, which is no hex digit, so the first byte is 0x89. Such a byte
    // is not valid UTF-8 by itself and shows that the body isn't treated as text.
    const QByteArray bytes = "\x89PNG in memory";
    const UploadResult memory = provider.upload(bytes, "a b.png", "image/png");
    EXPECT_EQ(memory.key, "pics \u00e9/a b.png");
    EXPECT_EQ(memory.url.toString(QUrl::FullyEncoded),
              peer_.endpoint().toString() + "/shots/pics%20%C3%A9/a%20b.png");
    // An unsigned read, so the link must work for anyone who has it.
    const HttpResponse fetched = peer_.get(memory.url);
    EXPECT_EQ(fetched.status, 200);
    EXPECT_EQ(fetched.body, bytes);
    EXPECT_EQ(fetched.header("Content-Type"), "image/png");
    EXPECT_EQ(fetched.header("Cache-Control"), "public, max-age=31536000, immutable");

    // 3 MiB is well under the multipart threshold, so this goes out as a single PUT from the file.
    const QString path = writeFile("clip.mp4", 3 << 20);
    QFile original(path);
    ASSERT_TRUE(original.open(QIODevice::ReadOnly));
    const UploadResult file = provider.upload(QUrl::fromLocalFile(path), "clip.mp4", "video/mp4");
    const HttpResponse fileBack = peer_.get(file.url);
    EXPECT_EQ(fileBack.body, original.readAll());
    EXPECT_EQ(fileBack.header("Content-Type"), "video/mp4");

    // A public base that names the same place gives the same, fetchable link.
    c.publicBaseURL = QUrl(peer_.endpoint().toString() + "/shots/");
    const UploadResult linked = S3CompatibleProvider(c, std::make_shared<NetworkTransport>())
                                    .upload(QByteArray("linked"), "l.txt", "text/plain");
    EXPECT_EQ(peer_.get(linked.url).body, "linked");
    expectAllSignaturesChecked();
}

// The peer checks the signature against the headers as they arrived.
TEST_F(S3PeerTest, RepeatedAndFoldedHeadersAreSignedAsSent) {
    HttpRequest request;
    request.method = "PUT";
    request.url = QUrl(peer_.endpoint().toString() + "/shots/meta.txt");
    // The same header twice in different case, one value with tabs and a trailing space. The
    // signature covers a canonical form with one lower-case name, runs of blanks folded and the
    // values joined by a comma, which is also how the store gives it back: "a b,c".
    request.headers = {{"x-amz-meta-note", "a\t\tb "}, {"Content-Length", "4"}, {"X-Amz-Meta-Note", "c"}};
    request.body = "meta";
    // Signing comes last, as it has to see the final headers and the hash of the final body.
    AWSSigV4("S3RVER", "S3RVER", "us-east-1", "s3")
        .sign(request, AWSSigV4::hex(AWSSigV4::sha256(request.body)), std::chrono::system_clock::now());
    EXPECT_EQ(NetworkTransport().send(request).status, 200);
    const HttpResponse back = peer_.get(request.url);
    EXPECT_EQ(back.body, "meta");
    EXPECT_EQ(back.header("x-amz-meta-note"), "a b,c");
    expectAllSignaturesChecked();
}

TEST_F(S3PeerTest, MultipartAtTheRealPartSize) {
    // One byte over the threshold for a single PUT, which gives six full parts and a shorter
    // seventh with the default limits.
    const qint64 size = 104'857'601;
    const QString path = writeFile("big.mov", size);
    const S3CompatibleProvider provider(config(), std::make_shared<NetworkTransport>());
    const UploadResult result = provider.upload(QUrl::fromLocalFile(path), "big.mov", "video/mp4");

    const HttpResponse back = peer_.get(result.url);
    ASSERT_EQ(back.status, 200);
    EXPECT_EQ(back.body.size(), size);
    QFile original(path);
    ASSERT_TRUE(original.open(QIODevice::ReadOnly));
    // Compared as a bool, so that a failure doesn't print both hundred-megabyte buffers.
    EXPECT_TRUE(back.body == original.readAll());
    EXPECT_EQ(back.header("Content-Type"), "video/mp4");
    EXPECT_EQ(back.header("Cache-Control"), "public, max-age=31536000, immutable");

    const QJsonArray requests = peer_.requests();
    // Asserted, because the entries are addressed by index below: 0 is the initiate, 1 to 7 are
    // the parts and 8 is the complete request.
    ASSERT_EQ(requests.size(), 1 + 7 + 1 + 1);  // initiate, parts, complete, our GET
    EXPECT_TRUE(requests[0].toObject()["url"].toString().endsWith("?uploads"));
    const QString complete = requests[8].toObject()["body"].toString();
    EXPECT_TRUE(complete.startsWith("<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>\""));
    EXPECT_TRUE(complete.contains("<PartNumber>7</PartNumber><ETag>\""));
    expectAllSignaturesChecked();
}

TEST_F(S3PeerTest, RefusalsCarryTheStoresMessage) {
    // Every case starts from a working config and breaks one thing, so the message can be traced
    // to that setting.
    auto c = config();
    c.bucket = "missing";
    EXPECT_EQ(thrownText([&] {
                  S3CompatibleProvider(c, std::make_shared<NetworkTransport>()).upload(QByteArray("x"), "k", "a/b");
              }),
              "Upload failed: HTTP 404: The specified bucket does not exist");
    c = config();
    c.secretAccessKey = "wrong";
    EXPECT_EQ(thrownText([&] {
                  S3CompatibleProvider(c, std::make_shared<NetworkTransport>()).upload(QByteArray("x"), "k", "a/b");
              }),
              "Upload failed: HTTP 403: The request signature we calculated does not match the signature you "
              "provided.");
    c = config();
    c.accessKeyID = "NOBODY";
    EXPECT_EQ(thrownText([&] {
                  S3CompatibleProvider(c, std::make_shared<NetworkTransport>()).upload(QByteArray("x"), "k", "a/b");
              }),
              "Upload failed: HTTP 403: The AWS Access Key Id you provided does not exist in our records.");
    // A message longer than what is shown is cut, never replaced by the reply's XML.
    c = config();
    // The peer answers uploads to this bucket with a long message.
    c.bucket = "wordy";
    const QString text = thrownText([&] {
        S3CompatibleProvider(c, std::make_shared<NetworkTransport>()).upload(QByteArray("x"), "k", "a/b");
    });
    EXPECT_TRUE(text.startsWith("Upload failed: HTTP 400: The upload was refused because this store keeps \"shots\" & "
                                "files only")) << text.toStdString();
    EXPECT_TRUE(text.endsWith(u'\u2026')) << text.toStdString();
    EXPECT_FALSE(text.contains('<')) << text.toStdString();
}

TEST_F(S3PeerTest, RefusedPartAbortsTheUpload) {
    // At a part size of 4 the ten bytes would make three parts.
    const QString path = writeFile("parts.bin", 10);
    // Request 2 is the second part: initiate (0), part 1 (1), part 2 (2).
    const S3CompatibleProvider provider(config(), std::make_shared<TamperingTransport>(2),
                                        {4, 4, std::chrono::milliseconds(10000)}, &std::chrono::system_clock::now);
    EXPECT_EQ(thrownText([&] { provider.upload(QUrl::fromLocalFile(path), "parts.bin", "a/b"); }),
              "Upload failed: HTTP 403: The request signature we calculated does not match the signature you "
              "provided.");
    const QJsonArray requests = peer_.requests();
    // Initiate, part 1, the refused part 2 and the abort; part 3 is never sent.
    ASSERT_EQ(requests.size(), 4);
    const QJsonObject abort = requests[3].toObject();
    EXPECT_EQ(abort["method"].toString().toStdString(), "DELETE");
    EXPECT_TRUE(abort["url"].toString().contains("?uploadId="));
    // Only request 2 was spoiled, so the abort itself must be properly signed. The check over all
    // signatures can't be used here, since one of them is wrong on purpose.
    EXPECT_EQ(abort["verdict"].toString().toStdString(), "ok");
}

// Fixed settings that point the service at the peer, with a prefix whose slashes have to be
// stripped and no public base, so links lead to the peer itself and can be fetched.
class PeerSettings : public UploadSettings {
public:
    explicit PeerSettings(QUrl endpoint) : endpoint_(std::move(endpoint)) {}
    CloudProvider cloudProvider() const override { return CloudProvider::s3Compatible; }
    QString cloudAccountID() const override { return {}; }
    QString cloudEndpoint() const override { return endpoint_.toString(); }
    QString cloudRegion() const override { return {}; }
    QString cloudBucket() const override { return "shots"; }
    QString cloudKeyPrefix() const override { return "/history/"; }
    QString cloudPublicBaseURL() const override { return {}; }
    QString cloudAccessKeyID() const override { return "S3RVER"; }
    QString cloudSecretAccessKey() const override { return "S3RVER"; }
    // Reports the credentials as available, since they are constants here and need no loading.
    bool loadCloudCredentials() override { return true; }

private:
    QUrl endpoint_;
};

TEST_F(S3PeerTest, ServiceUploadLeavesTheLinkOnTheClipboard) {
    PeerSettings settings(peer_.endpoint());
    SystemLinkPasteboard pasteboard;
    UploadService service(settings, pasteboard, std::make_shared<NetworkTransport>());
    // The file holds pattern bytes and no real PNG, so the image/png expected below can't come
    // from its content.
    const QString path = writeFile("shot.png", 4096);
    const UploadResult result = service.upload(QUrl::fromLocalFile(path), CaptureKind::image);
    // "/history/" loses its outer slashes on the way into the key. What follows the prefix is left
    // open here.
    EXPECT_TRUE(result.key.startsWith("history/"));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), result.url.toString(QUrl::FullyEncoded));
    const HttpResponse back = peer_.get(result.url);
    EXPECT_EQ(back.body.size(), 4096);
    EXPECT_EQ(back.header("Content-Type"), "image/png");
    expectAllSignaturesChecked();
}

TEST_F(S3PeerTest, ServiceUploadOnAWorkerThread) {
    PeerSettings settings(peer_.endpoint());
    SystemLinkPasteboard pasteboard;
    UploadService service(settings, pasteboard, std::make_shared<NetworkTransport>());
    QImage image(8, 8, QImage::Format_RGB32);
    image.fill(Qt::blue);
    // The lambda uses service and image by reference, so both must outlive the task; the call to
    // result() below makes sure it has ended before they go out of scope.
    QFuture<UploadResult> future = QtConcurrent::run([&] { return service.upload(image); });
    // The GUI thread keeps its loop running: the clipboard is set there.
    QFutureWatcher<UploadResult> watcher;
    QEventLoop loop;
    // Connected before setFuture(), so a task that finishes quickly can't signal before anyone
    // listens.
    QObject::connect(&watcher, &QFutureWatcher<UploadResult>::finished, &loop, &QEventLoop::quit);
    watcher.setFuture(future);
    // Calling result() at once would block the GUI thread, and clipboard work meant for that
    // thread could not run. If the task ends between this check and exec(), the signal is still
    // delivered once the loop runs.
    if (!future.isFinished()) loop.exec();
    // An exception thrown by the upload is rethrown here and fails the test.
    const UploadResult result = future.result();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), result.url.toString(QUrl::FullyEncoded));
    QImage back;
    // Decoding what the peer stored shows that the service turned the QImage into a readable PNG
    // of the same size.
    EXPECT_TRUE(back.loadFromData(peer_.get(result.url).body, "PNG"));
    EXPECT_EQ(back.size(), QSize(8, 8));
    expectAllSignaturesChecked();
}

}  // namespace
