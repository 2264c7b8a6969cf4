/*
 * Checks S3CompatibleProvider without a network: the provider is given a ScriptedTransport that
 * records requests and answers them itself or through a test's handler. A test builds a config,
 * uploads bytes or a file, then compares the recorded method, URL, headers and body, or the text
 * of the thrown error. The FileUpload tests add a temporary directory and cover the choice between
 * one PUT and a multipart upload, which runs as initiate, parts, complete, with a DELETE when a
 * step after the initiate fails. The static helpers for joining, reply checks, XML and queries are
 * called directly.
 */
#include "ThrownText.h"
#include "Models/AppError.h"
#include "ScriptedTransport.h"
#include "Services/Upload/AWSSigV4.h"
#include "Services/Upload/S3CompatibleProvider.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

using namespace pelvane;
using pelvane::test::ScriptedTransport;

namespace {

using test::thrownText;

// The shared starting point: path-style addressing, no key prefix and no public base, so a test
// sets only what it is about. The port is not the default one for http and therefore has to show
// up in the Host header.
S3CompatibleProvider::Config localConfig() {
    S3CompatibleProvider::Config config;
    config.endpoint = QUrl("http://127.0.0.1:9000");
    config.region = "us-east-1";
    config.bucket = "shots";
    config.accessKeyID = "AK";
    config.secretAccessKey = "SK";
    config.displayName = "S3";
    return config;
}

TEST(S3Provider, JoinPrefixAndKey) {
    // Slashes and spaces are stripped from both ends of the prefix, but a tab is kept, and so is
    // an empty segment in the middle. Dot segments are dropped rather than resolved: "a/./b/../c"
    // becomes "a/b/c", not "a/c".
    const struct {
        const char* prefix;
        const char* joined;
    } cases[] = {
        {"", "abc.png"},           {"/ / ", "abc.png"},          {"/shots/ ", "shots/abc.png"},
        {"a/b/", "a/b/abc.png"},   {"a//b", "a//b/abc.png"},     {"\tx", "\tx/abc.png"},
        {"a/./b/../c", "a/b/c/abc.png"},
    };
    for (const auto& c : cases) EXPECT_EQ(S3CompatibleProvider::join(c.prefix, "abc.png"), c.joined) << c.prefix;
}

TEST(S3Provider, ObjectUrlAndPublicLinkEncodeTheKeyOnce) {
    // The object URL has the bucket in its path, while a link under a public base is just base
    // plus key, so the base has to name the bucket itself if the host needs it. A base with or
    // without a trailing slash gives exactly one slash before the key.
    const struct {
        const char* prefix;
        const char* base;  // empty: no public base
        const char* objectURL;
        const char* link;
    } cases[] = {
        {"pics", "", "http://127.0.0.1:9000/shots/pics/a%20b.png", "http://127.0.0.1:9000/shots/pics/a%20b.png"},
        {"caf\u00e9 x", "https://cdn.example/", "http://127.0.0.1:9000/shots/caf%C3%A9%20x/a%20b.png",
         "https://cdn.example/caf%C3%A9%20x/a%20b.png"},
        {"", "https://cdn.example/base", "http://127.0.0.1:9000/shots/a%20b.png",
         "https://cdn.example/base/a%20b.png"},
        {"p", "https://cdn.example/base/", "http://127.0.0.1:9000/shots/p/a%20b.png",
         "https://cdn.example/base/p/a%20b.png"},
    };
    for (const auto& c : cases) {
        auto config = localConfig();
        config.keyPrefix = c.prefix;
        // With an empty base the field stays unset, and the link must then equal the object URL.
        if (*c.base) config.publicBaseURL = QUrl(c.base);
        auto transport = std::make_shared<ScriptedTransport>();
        const S3CompatibleProvider provider(config, transport);
        const UploadResult result = provider.upload(QByteArray("x"), "a b.png", "image/png");
        SCOPED_TRACE(c.prefix);
        EXPECT_EQ(transport->seen().at(0).request.url.toString(QUrl::FullyEncoded), c.objectURL);
        EXPECT_EQ(result.url.toString(QUrl::FullyEncoded), c.link);
        // The key in the result is the plain joined name; percent-encoding belongs to the URLs
        // alone.
        EXPECT_EQ(result.key, S3CompatibleProvider::join(c.prefix, "a b.png"));
    }
}

TEST(S3Provider, BadEndpointOrBucketFailsBeforeSending) {
    const struct {
        const char* endpoint;
        const char* bucket;
        const char* text;
        // Path style is the default, so only the last two rows, where the bucket becomes part of
        // the host, spell it out.
        bool pathStyle = true;
    } cases[] = {
        {"file:///tmp", "shots", "Upload failed: Invalid endpoint URL"},
        {"", "shots", "Upload failed: Invalid endpoint URL"},
        {"http://127.0.0.1:9000", "sh/ots", "Upload failed: Invalid object URL"},
        {"http://127.0.0.1:9000", "sh ots", "Upload failed: Invalid object URL"},
        {"http://127.0.0.1:9000", "sh%zz", "Upload failed: Invalid object URL"},
        // A bucket that is no host label leaves a virtual-host URL without a host.
        {"http://store.example", "a'b", "Upload failed: Invalid endpoint URL", false},
        {"http://store.example", "a..b", "Upload failed: Invalid endpoint URL", false},
    };
    for (const auto& c : cases) {
        auto config = localConfig();
        config.endpoint = QUrl(c.endpoint);
        config.bucket = c.bucket;
        config.pathStyle = c.pathStyle;
        auto transport = std::make_shared<ScriptedTransport>();
        const S3CompatibleProvider provider(config, transport);
        EXPECT_EQ(thrownText([&] { provider.upload(QByteArray("x"), "k.png", "image/png"); }), c.text) << c.bucket;
        // The error must come from the provider's own checks: nothing may have reached the
        // transport.
        EXPECT_TRUE(transport->seen().empty());
    }
}

TEST(S3Provider, VirtualHostStyleNamesTheBucketInTheHost) {
    auto config = localConfig();
    config.endpoint = QUrl("https://store.example");
    config.pathStyle = false;
    auto transport = std::make_shared<ScriptedTransport>();
    S3CompatibleProvider(config, transport).upload(QByteArray("x"), "k.png", "image/png");
    // The bucket moves from the path to the front of the host, so "/shots/k.png" on store.example
    // turns into "/k.png" on shots.store.example. The signed Host header has to follow, or the
    // signature would cover another host than the one addressed.
    EXPECT_EQ(transport->seen().at(0).request.url.toString(QUrl::FullyEncoded), "https://shots.store.example/k.png");
    EXPECT_EQ(transport->seen().at(0).request.header("Host"), "shots.store.example");
}

// Qt rewrites "." and ".." segments after signing, and an empty segment is no object name.
TEST(S3Provider, KeysWithDotOrEmptySegmentsAreRefused) {
    // The file really exists, so the file upload below can only fail because of its key and not
    // because the file can't be read.
    QTemporaryDir dir;
    const QString path = dir.filePath("f.png");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("png");
    file.close();
    for (const char* key : {"x/../y.png", "../../y.png", "./y.png", "x/./y.png", "x/..", "a//b.png", "/y.png",
                            "x/", ""}) {
        SCOPED_TRACE(key);
        auto transport = std::make_shared<ScriptedTransport>();
        auto config = localConfig();
        // The prefix is valid by itself, and the message must quote the key as the caller passed
        // it, without "shots/" in front. Dot segments in a prefix are dropped by join(), but in a
        // key they are an error, since the object would silently get another name.
        config.keyPrefix = "shots";
        const S3CompatibleProvider provider(config, transport);
        const QString text = "Upload failed: Invalid object key: " + QString(key);
        EXPECT_EQ(thrownText([&] { provider.upload(QByteArray("x"), key, "image/png"); }), text);
        EXPECT_EQ(thrownText([&] { provider.upload(QUrl::fromLocalFile(path), key, "image/png"); }), text);
        EXPECT_TRUE(transport->seen().empty());
    }
    // Dots inside a name are fine.
    auto transport = std::make_shared<ScriptedTransport>();
    S3CompatibleProvider(localConfig(), transport).upload(QByteArray("x"), "a/..b/.c/x..png", "image/png");
    // The leading "/shots" is the bucket here, as this config has no prefix.
    EXPECT_EQ(transport->seen().at(0).request.url.path(), "/shots/a/..b/.c/x..png");
}

TEST(S3Provider, ErrorTextOfRefusedReplies) {
    // Longer than the 400 bytes an error text shows, so that both the plain body and the extracted
    // message get cut.
    const QByteArray filler(420, 'x');
    // The text is the content of Message if there is one, else the body itself. A closing tag
    // ahead of the opening one doesn't count as a message, and a body that is no valid UTF-8 gives
    // an empty text. In the row with "é" the body has 401 bytes, so the cut at 400 keeps half of a
    // two-byte character, which is dropped to leave 399. Redirects are failures too, and status 0
    // stands for a reply that was not HTTP.
    const struct {
        int status;
        QByteArray body;
        QString text;
    } cases[] = {
        {404, "<?xml version=\"1.0\"?>\n<Error><Code>NoSuchBucket</Code><Message>The specified bucket does not "
              "exist</Message></Error>",
         "HTTP 404: The specified bucket does not exist"},
        {500, "Internal trouble", "HTTP 500: Internal trouble"},
        {500, filler, "HTTP 500: " + QString(400, 'x')},
        // The message is found in the whole reply, then cut.
        {400, "<Message>" + filler + "</Message>", "HTTP 400: " + QString(400, 'x')},
        {400, "</Message> then <Message>m", "HTTP 400: </Message> then <Message>m"},
        {403, "", "HTTP 403: "},
        {302, "", "HTTP 302: "},
        // A cut through the middle of "é" drops only that character.
        {500, QByteArray(399, 'y') + "\xc3\xa9", "HTTP 500: " + QString(399, 'y')},
        {500, "bad \xff bytes", "HTTP 500: "},
        {0, "", "No HTTP response"},
    };
    for (const auto& c : cases) {
        const QString text = thrownText([&] { S3CompatibleProvider::check({c.status, {}, c.body}); });
        EXPECT_EQ(text, "Upload failed: " + c.text) << c.status;
    }
    // An error document under a 2xx status passes check(), which goes by the status alone. The
    // complete step of a multipart upload has to look into the body itself; MultipartFailures
    // covers that.
    EXPECT_NO_THROW(S3CompatibleProvider::check({200, {}, "<Error><Code>X</Code></Error>"}));
    EXPECT_NO_THROW(S3CompatibleProvider::check({299, {}, {}}));
}

TEST(S3Provider, InMemoryPutIsSignedOverItsHeadersAndBody) {
    auto transport = std::make_shared<ScriptedTransport>();
    const S3CompatibleProvider provider(localConfig(), transport);
    const QByteArray data = "PNGDATA";
    provider.upload(data, "k.png", "image/png");
    const HttpRequest& sent = transport->seen().at(0).request;
    EXPECT_EQ(sent.method, "PUT");
    EXPECT_EQ(sent.body, data);
    EXPECT_EQ(sent.header("Content-Type"), "image/png");
    // "PNGDATA" has 7 bytes.
    EXPECT_EQ(sent.header("Content-Length"), "7");
    EXPECT_EQ(sent.header("Cache-Control"), "public, max-age=31536000, immutable");
    EXPECT_EQ(sent.header("Host"), "127.0.0.1:9000");
    // Bytes in memory are hashed, so the signature covers the content; uploads from a file send
    // UNSIGNED-PAYLOAD instead.
    EXPECT_EQ(sent.header("x-amz-content-sha256"), AWSSigV4::hex(AWSSigV4::sha256(data)));
    // The names must be lower case and sorted. Matching from "SignedHeaders=" up to the closing
    // comma makes the list exact, so a header added to or missing from the signature fails the
    // test.
    EXPECT_TRUE(sent.header("Authorization")->contains(
        "SignedHeaders=cache-control;content-length;content-type;host;x-amz-content-sha256;x-amz-date, "));
    EXPECT_EQ(sent.timeout, std::chrono::milliseconds(60000));
}

// Gives each test its own temporary directory, removed with the fixture, plus ways to fill it and
// to notice a file left open. Tests that need a real size take the sparse makeFile, those that
// compare content take the one with bytes.
class FileUpload : public testing::Test {
protected:
    QString makeFile(const QString& name, qint64 size) {
        const QString path = dir_.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        // Sparse: the size is what matters, and it costs no disk.
        EXPECT_TRUE(file.resize(size));
        return path;
    }
    // Closing happens in the destructor of QFile, so the bytes are flushed by the time the caller
    // gets the path.
    QString makeFile(const QString& name, const QByteArray& bytes) {
        const QString path = dir_.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return path;
    }
    // Reads the process's descriptors from Linux's /proc. Listing the directory may itself take a
    // descriptor, so compare two calls with each other and don't rely on the absolute number.
    static int openFileCount() { return int(QDir("/proc/self/fd").entryList(QDir::AllEntries | QDir::NoDotAndDotDot).size()); }

    QTemporaryDir dir_;
};

TEST_F(FileUpload, ThresholdBetweenSinglePutAndMultipart) {
    auto transport = std::make_shared<ScriptedTransport>();
    const S3CompatibleProvider provider(localConfig(), transport);

    // Exactly 100 MiB is still sent as one PUT; one byte more, as in multi.bin below, switches to
    // multipart.
    const QString single = makeFile("single.bin", qint64(104'857'600));
    provider.upload(QUrl::fromLocalFile(single), "single.bin", "application/octet-stream");
    ASSERT_EQ(transport->seen().size(), 1u);
    const HttpRequest& put = transport->seen()[0].request;
    EXPECT_EQ(put.method, "PUT");
    // The transport gets the path instead of the content, so a large file need not be held in
    // memory.
    EXPECT_EQ(put.bodyFile, single);
    EXPECT_EQ(put.header("Content-Length"), "104857600");
    EXPECT_EQ(put.header("x-amz-content-sha256"), "UNSIGNED-PAYLOAD");

    const QString multi = makeFile("multi.bin", qint64(104'857'601));
    provider.upload(QUrl::fromLocalFile(multi), "multi.bin", "video/mp4");
    const auto& seen = transport->seen();
    // The PUT from above, the initiate, seven parts and the complete.
    ASSERT_EQ(seen.size(), 1u + 1 + 7 + 1);
    EXPECT_EQ(seen[1].request.method, "POST");
    EXPECT_EQ(seen[1].request.url.query(QUrl::FullyEncoded), "uploads");
    // Content type and cache policy belong to the initiate request. The parts carry neither, which
    // is why their list of signed headers below is shorter.
    EXPECT_EQ(seen[1].request.header("Content-Type"), "video/mp4");
    EXPECT_EQ(seen[1].request.header("Cache-Control"), "public, max-age=31536000, immutable");
    EXPECT_TRUE(seen[1].request.header("Authorization")->contains(
        "SignedHeaders=cache-control;content-type;host;x-amz-content-sha256;x-amz-date, "));
    for (int part = 1; part <= 7; ++part) {
        // Index 0 is the earlier PUT and index 1 the initiate, so part 1 is at index 2 and part 7
        // at index 8.
        const auto& p = seen[size_t(1 + part)];
        EXPECT_EQ(p.request.method, "PUT");
        EXPECT_EQ(p.request.url.query(QUrl::FullyEncoded), QString("partNumber=%1&uploadId=UP-1").arg(part));
        // Six parts of 16,777,216 bytes make 100,663,296, which leaves 4,194,305 of the
        // 104,857,601 bytes for the seventh.
        EXPECT_EQ(p.bodySize, part < 7 ? 16'777'216 : 4'194'305);
        EXPECT_EQ(p.request.header("Content-Length"), QByteArray::number(p.bodySize));
        EXPECT_EQ(p.request.header("x-amz-content-sha256"), "UNSIGNED-PAYLOAD");
        EXPECT_TRUE(p.request.header("Authorization")->contains(
            "SignedHeaders=content-length;host;x-amz-content-sha256;x-amz-date, "));
    }
    const HttpRequest& complete = seen[9].request;
    EXPECT_EQ(complete.method, "POST");
    EXPECT_EQ(complete.url.query(QUrl::FullyEncoded), "uploadId=UP-1");
    // Parts must be listed in ascending order, each with its ETag as the store returned it, quotes
    // included.
    QByteArray expected = "<CompleteMultipartUpload>";
    for (int part = 1; part <= 7; ++part)
        expected += QString("<Part><PartNumber>%1</PartNumber><ETag>\"etag-%1\"</ETag></Part>").arg(part).toUtf8();
    EXPECT_EQ(complete.body, expected + "</CompleteMultipartUpload>");
    EXPECT_EQ(complete.header("Content-Type"), "application/xml");
    // Unlike the parts, this small body is in memory and gets signed with its real hash.
    EXPECT_EQ(complete.header("x-amz-content-sha256"), AWSSigV4::hex(AWSSigV4::sha256(complete.body)));
}

TEST_F(FileUpload, ExactMultipleOfThePartSizeHasNoEmptyPart) {
    auto transport = std::make_shared<ScriptedTransport>();
    // The limits are a threshold of 10 bytes and a part size of 4. Twelve bytes are over the
    // threshold and make three full parts, so five requests in all; a loop that ran once more at
    // the end of the file would add a sixth.
    const S3CompatibleProvider provider(localConfig(), transport, {10, 4, std::chrono::milliseconds(1000)},
                                        &std::chrono::system_clock::now);
    provider.upload(QUrl::fromLocalFile(makeFile("twelve.bin", QByteArray("abcdefghijkl"))), "t.bin", "x/y");
    const auto& seen = transport->seen();
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[1].request.body, "abcd");
    EXPECT_EQ(seen[2].request.body, "efgh");
    EXPECT_EQ(seen[3].request.body, "ijkl");
    EXPECT_EQ(seen[4].request.url.query(), "uploadId=UP-1");
}

// Every way a multipart upload can fail, with whether the abort follows; the file is closed after each.
TEST_F(FileUpload, MultipartFailures) {
    const auto refuse = [](int status, QByteArray body) { return HttpResponse{status, {}, std::move(body)}; };
    // The return type has to be written out: the body only throws, so it would be deduced as void
    // and fit neither Case::reply nor the handler's other returns.
    const auto fail = [](const char* text) -> HttpResponse { throw HttpTransport::failure(text); };
    // Errors thrown by the transport come through with their own text, while those the provider
    // finds in a reply start with "Upload failed: ". An initiate that fails leaves no upload id,
    // so there is nothing to abort; from the first part on a failure must be followed by the
    // abort.
    const struct Case {
        const char* name;
        int failingIndex;  // 0 initiate, 1..3 parts, 4 complete
        std::function<HttpResponse()> reply;
        QString text;
        bool aborted;
    } cases[] = {
        {"initiate without id", 0, [&] { return refuse(200, "<Nothing/>"); }, "Upload failed: No upload id from the server", false},
        {"initiate refused", 0, [&] { return refuse(503, "<Error><Message>Slow Down</Message></Error>"); }, "Upload failed: HTTP 503: Slow Down", false},
        {"initiate not HTTP", 0, [&] { return refuse(0, ""); }, "Upload failed: No HTTP response", false},
        {"initiate unreachable", 0, [&] { return fail("Connection refused"); }, "Connection refused", false},
        {"part without ETag", 2, [&] { return refuse(200, ""); }, "Upload failed: No ETag for part 2", true},
        {"part refused", 1, [&] { return refuse(403, "<Message>Access Denied</Message>"); }, "Upload failed: HTTP 403: Access Denied", true},
        {"part dropped", 3, [&] { return fail("Connection closed"); }, "Connection closed", true},
        {"complete with error", 4, [&] { return refuse(200, "<Error><Code>InternalError</Code><Message>We encountered an internal error. Please try again.</Message></Error>"); },
         "Upload failed: We encountered an internal error. Please try again.", true},
        {"complete with bare code", 4, [&] { return refuse(200, "<Error><Code>InternalError</Code></Error>"); },
         "Upload failed: The upload couldn't be completed", true},
        {"complete refused", 4, [&] { return refuse(500, "oops"); }, "Upload failed: HTTP 500: oops", true},
    };
    // Ten bytes at a part size of 4 give parts of 4, 4 and 2 bytes, which puts the complete
    // request at index 4.
    const QString path = makeFile("ten.bin", QByteArray("0123456789"));
    for (const Case& c : cases) {
        // Each case runs again with a DELETE that fails too. The caller must still see the first
        // error, never "abort lost".
        for (const bool abortFails : {false, true}) {
            auto transport = std::make_shared<ScriptedTransport>();
            transport->handler = [&](const HttpRequest& request, int index) {
                if (index == c.failingIndex) return c.reply();
                if (request.method == "DELETE" && abortFails) return fail("abort lost");
                return ScriptedTransport::storeReply(request);
            };
            const S3CompatibleProvider provider(localConfig(), transport, {4, 4, std::chrono::milliseconds(1000)},
                                                &std::chrono::system_clock::now);
            const int before = openFileCount();
            SCOPED_TRACE(std::string(c.name) + (abortFails ? ", abort failing" : ""));
            EXPECT_EQ(thrownText([&] { provider.upload(QUrl::fromLocalFile(path), "t.bin", "x/y"); }), c.text);
            // The source file must be closed on the way out of a failed upload as well.
            EXPECT_EQ(openFileCount(), before);
            // Without an abort the last request is the failed initiate itself, a POST.
            const HttpRequest& last = transport->seen().back().request;
            EXPECT_EQ(last.method == "DELETE", c.aborted);
            if (c.aborted) {
                EXPECT_EQ(last.url.query(), "uploadId=UP-1");
                // The abort has no body, so it is signed with the hash of zero bytes and only the
                // three headers listed below.
                EXPECT_EQ(last.header("x-amz-content-sha256"), AWSSigV4::hex(AWSSigV4::sha256({})));
                EXPECT_TRUE(last.header("Authorization")->contains("SignedHeaders=host;x-amz-content-sha256;x-amz-date, "));
            }
        }
    }
}

TEST_F(FileUpload, FileGoneAfterInitiateIsAborted) {
    const QString path = makeFile("gone.bin", QByteArray("0123456789"));
    auto transport = std::make_shared<ScriptedTransport>();
    transport->handler = [&](const HttpRequest& request, int index) {
        // Removes the file while the initiate is being answered: its size has been read by then,
        // but no part has. On Linux a file already open would stay readable, so this also relies
        // on the provider opening it after the initiate.
        if (index == 0) QFile::remove(path);
        return ScriptedTransport::storeReply(request);
    };
    const S3CompatibleProvider provider(localConfig(), transport, {4, 4, std::chrono::milliseconds(1000)},
                                        &std::chrono::system_clock::now);
    EXPECT_TRUE(thrownText([&] { provider.upload(QUrl::fromLocalFile(path), "t.bin", "x/y"); })
                    .startsWith("The file “gone.bin” couldn’t be read"));
    // Just the initiate and the abort; no part may be sent from a file that can't be read.
    ASSERT_EQ(transport->seen().size(), 2u);
    EXPECT_EQ(transport->seen()[1].request.method, "DELETE");
}

TEST_F(FileUpload, MissingFileFailsBeforeAnyRequest) {
    auto transport = std::make_shared<ScriptedTransport>();
    const S3CompatibleProvider provider(localConfig(), transport);
    // The file is looked at before anything is sent, so no upload is left behind on the store and
    // no abort is needed.
    EXPECT_TRUE(thrownText([&] { provider.upload(QUrl::fromLocalFile(dir_.filePath("none.png")), "k", "x/y"); })
                    .startsWith("The file “none.png” couldn’t be read"));
    EXPECT_TRUE(transport->seen().empty());
}

TEST(S3Provider, XmlValueAndQueryHelpers) {
    // xmlValue() is a plain search for the exact tags, not a parser. The text comes back untrimmed
    // and with its entities intact, and an opening tag with attributes isn't recognised. Closing
    // before opening, or bytes that are no valid UTF-8, give nullopt.
    EXPECT_EQ(S3CompatibleProvider::xmlValue("UploadId", "<a><UploadId> x&amp; </UploadId></a>"), " x&amp; ");
    EXPECT_EQ(S3CompatibleProvider::xmlValue("UploadId", "<UploadId x=\"1\">v</UploadId>"), std::nullopt);
    EXPECT_EQ(S3CompatibleProvider::xmlValue("Code", "</Code><Code>"), std::nullopt);
    EXPECT_EQ(S3CompatibleProvider::xmlValue("Code", "<Code>\xff</Code>"), std::nullopt);
    const QUrl base("http://h:1/b/k?old=1");
    // The old query is replaced, not extended, and a name with an empty value is written without
    // "=".
    EXPECT_EQ(S3CompatibleProvider::withQuery(base, {{"uploads", ""}}).toString(QUrl::FullyEncoded), "http://h:1/b/k?uploads");
    // Slash, plus and equals sign in a value must be escaped, so that an upload id with such
    // characters reaches the store unchanged.
    EXPECT_EQ(S3CompatibleProvider::withQuery(base, {{"partNumber", "3"}, {"uploadId", "a/b+c="}}).toString(QUrl::FullyEncoded),
              "http://h:1/b/k?partNumber=3&uploadId=a%2Fb%2Bc%3D");
}

}  // namespace
