#include "Services/Upload/AWSSigV4.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

using namespace pelvane;
using namespace std::chrono;

namespace {

system_clock::time_point instant(const char* iso) {
    return system_clock::time_point(milliseconds(QDateTime::fromString(iso, Qt::ISODate).toMSecsSinceEpoch()));
}

const QByteArray emptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

QByteArray signatureOf(const HttpRequest& request) {
    const QByteArray authorization = request.header("Authorization").value_or("");
    return authorization.mid(authorization.indexOf("Signature=") + 10);
}

// The documented S3 header-signing examples: sign() adds exactly the headers these examples sign.
struct S3Example {
    const char* name;
    const char* method;
    const char* url;
    HttpHeaders headers;
    QByteArray body;
    const char* signedHeaders;
    const char* signature;
};

class S3Examples : public testing::TestWithParam<S3Example> {};

TEST_P(S3Examples, SignLikeTheDocumentation) {
    const S3Example& example = GetParam();
    const AWSSigV4 signer("AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "us-east-1", "s3");
    HttpRequest request;
    request.method = example.method;
    request.url = QUrl(example.url);
    request.headers = example.headers;
    signer.sign(request, AWSSigV4::hex(AWSSigV4::sha256(example.body)), instant("2013-05-24T00:00:00Z"));

    EXPECT_EQ(request.header("Authorization"),
              QByteArray("AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
                         "SignedHeaders=") + example.signedHeaders + ", Signature=" + example.signature);
    EXPECT_EQ(request.header("Host"), "examplebucket.s3.amazonaws.com");
    EXPECT_EQ(request.header("x-amz-date"), "20130524T000000Z");
}

INSTANTIATE_TEST_SUITE_P(
    Published, S3Examples,
    testing::Values(
        S3Example{"GetObject", "GET", "https://examplebucket.s3.amazonaws.com/test.txt", {{"Range", "bytes=0-9"}}, {},
                  "host;range;x-amz-content-sha256;x-amz-date",
                  "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
        S3Example{"PutObject", "PUT", "https://examplebucket.s3.amazonaws.com/test$file.text",
                  {{"Date", "Fri, 24 May 2013 00:00:00 GMT"}, {"x-amz-storage-class", "REDUCED_REDUNDANCY"}},
                  "Welcome to Amazon S3.", "date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class",
                  "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
        S3Example{"GetLifecycle", "GET", "https://examplebucket.s3.amazonaws.com/?lifecycle", {}, {},
                  "host;x-amz-content-sha256;x-amz-date",
                  "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
        S3Example{"ListObjects", "GET", "https://examplebucket.s3.amazonaws.com/?max-keys=2&prefix=J", {}, {},
                  "host;x-amz-content-sha256;x-amz-date",
                  "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SigV4, GetObjectExampleStepByStep) {
    const AWSSigV4 signer("AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "us-east-1", "s3");
    const auto canonical = AWSSigV4::canonicalRequest(
        "GET", QUrl("https://examplebucket.s3.amazonaws.com/test.txt"),
        {{"Host", "examplebucket.s3.amazonaws.com"}, {"Range", "bytes=0-9"}, {"x-amz-content-sha256", emptyHash},
         {"x-amz-date", "20130524T000000Z"}},
        emptyHash);
    EXPECT_EQ(canonical.text, "GET\n/test.txt\n\nhost:examplebucket.s3.amazonaws.com\nrange:bytes=0-9\n"
                              "x-amz-content-sha256:" + emptyHash + "\nx-amz-date:20130524T000000Z\n\n"
                              "host;range;x-amz-content-sha256;x-amz-date\n" + emptyHash);
    const QByteArray toSign = signer.stringToSign("20130524T000000Z", canonical.text);
    EXPECT_EQ(toSign, "AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\n"
                      "7344ae5b7ee6c3e7e6b0fe0640412a37625d1fbfff95c48bbb2dc43964946972");
    EXPECT_EQ(signer.signature("20130524", toSign), "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

TEST(SigV4, SigningKeyDerivationExample) {
    const AWSSigV4 signer("AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "us-east-1", "iam");
    EXPECT_EQ(AWSSigV4::hex(signer.signingKey("20120215")),
              "f4780e2d9f65fa895f9c67b32ce1baf0b0d8a43505a000a1a9e090d414db404d");
}

// The generic suite's requests carry no x-amz-content-sha256, so only the steps from the canonical request
// on can be compared for them.
struct SuiteCase {
    const char* name;
    const char* method;
    const char* url;
    const char* stringToSignHash;  // the canonical request's hash, the last line of the string to sign
    const char* signature;
};

class GenericSuite : public testing::TestWithParam<SuiteCase> {};

TEST_P(GenericSuite, CanonicalRequestAndSignature) {
    const SuiteCase& c = GetParam();
    const AWSSigV4 signer("AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "us-east-1", "service");
    const auto canonical = AWSSigV4::canonicalRequest(
        c.method, QUrl(c.url), {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}}, emptyHash);
    const QByteArray toSign = signer.stringToSign("20150830T123600Z", canonical.text);
    if (*c.stringToSignHash) {
        EXPECT_EQ(toSign.split('\n').last(), c.stringToSignHash);
    }
    EXPECT_EQ(signer.signature("20150830", toSign), c.signature);
}

INSTANTIATE_TEST_SUITE_P(
    Published, GenericSuite,
    testing::Values(
        SuiteCase{"get_vanilla", "GET", "https://example.amazonaws.com/",
                  "bb579772317eb040ac9ed261061d46c1f17a8133879d6129b6e1c25292927e63",
                  "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
        SuiteCase{"get_utf8", "GET", "https://example.amazonaws.com/\u1234", "",
                  "8318018e0b0f223aa2bbf98705b62bb787dc9c0e678f255a891fd03141be5d85"},
        SuiteCase{"get_vanilla_query_order_key_case", "GET",
                  "https://example.amazonaws.com/?Param2=value2&Param1=value1", "",
                  "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
        SuiteCase{"get_vanilla_utf8_query", "GET", "https://example.amazonaws.com/?\u1234=bar", "",
                  "2cdec8eed098649ff3a119c94853b13c643bcf08f8b0a1d91e12c9027818dd04"},
        SuiteCase{"get_space", "GET", "https://example.amazonaws.com/example space/", "",
                  "652487583200325589f1fba4c7e578f72c47cb61beeca81406b39ddec1366741"},
        SuiteCase{"post_vanilla", "POST", "https://example.amazonaws.com/", "",
                  "5da7c1a2acd57cee7505fc6676e4e544621c30862966e37dddb68e92efbe5d6b"}),
    [](const auto& info) { return std::string(info.param.name); });

// The suite's cases kept beside this test: header signing with an unnormalised path, repeated headers
// included. Cases with sign_body carry x-amz-content-sha256 and go through sign() whole.
TEST(SigV4, SuiteFiles) {
    const QDir suite(QStringLiteral(SIGV4_SUITE "/v4"));
    ASSERT_TRUE(suite.exists()) << SIGV4_SUITE;
    int checked = 0;
    for (const QString& name : suite.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const auto read = [&](const char* file) {
            QFile f(suite.filePath(name + '/' + file));
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        };
        const QJsonObject context = QJsonDocument::fromJson(read("context.json")).object();
        const QByteArray raw = read("request.txt");
        const qsizetype headerEnd = raw.indexOf("\n\n");
        const QList<QByteArray> lines = raw.left(headerEnd < 0 ? raw.size() : headerEnd).split('\n');
        const QByteArray body = headerEnd < 0 ? QByteArray() : raw.mid(headerEnd + 2);
        const QByteArray requestLine = lines.first();
        HttpRequest request;
        request.method = requestLine.left(requestLine.indexOf(' '));
        const QByteArray target = requestLine.mid(request.method.size() + 1).chopped(9);  // " HTTP/1.1"
        for (qsizetype i = 1; i < lines.size(); ++i) {
            if (lines[i].isEmpty()) continue;
            const qsizetype colon = lines[i].indexOf(':');
            request.headers.emplace_back(lines[i].left(colon), lines[i].mid(colon + 1));
        }
        request.url = QUrl("https://" + request.header("Host").value_or("") + QString::fromUtf8(target));
        const QJsonObject credentials = context["credentials"].toObject();
        const AWSSigV4 signer(credentials["access_key_id"].toString(), credentials["secret_access_key"].toString(),
                              context["region"].toString(), context["service"].toString());
        const QByteArray payloadHash = AWSSigV4::hex(AWSSigV4::sha256(body));
        SCOPED_TRACE(name.toStdString());

        QByteArray signature;
        AWSSigV4::CanonicalRequest canonical;
        if (context["sign_body"].toBool()) {
            signer.sign(request, payloadHash, instant("2015-08-30T12:36:00Z"));
            signature = signatureOf(request);
            HttpHeaders signedHeaders = request.headers;
            std::erase_if(signedHeaders, [](const auto& h) { return h.first == "Authorization"; });
            canonical = AWSSigV4::canonicalRequest(request.method, request.url, signedHeaders, payloadHash);
        } else {
            request.headers.emplace_back("X-Amz-Date", "20150830T123600Z");
            canonical = AWSSigV4::canonicalRequest(request.method, request.url, request.headers, payloadHash);
            signature = signer.signature("20150830", signer.stringToSign("20150830T123600Z", canonical.text));
        }
        EXPECT_EQ(canonical.text.toStdString(), read("header-canonical-request.txt").toStdString());
        EXPECT_EQ(signer.stringToSign("20150830T123600Z", canonical.text).toStdString(),
                  read("header-string-to-sign.txt").toStdString());
        EXPECT_EQ(signature.toStdString(), read("header-signature.txt").toStdString());
        ++checked;
    }
    EXPECT_GT(checked, 0);
}

TEST(SigV4, HostHeader) {
    const AWSSigV4 signer("AK", "SK", "us-east-1", "s3");
    const struct {
        const char* url;
        HttpHeaders given;
        const char* hostName;
        const char* signedValue;
    } cases[] = {
        {"http://127.0.0.1:9000/shots/a.png", {}, "Host", "127.0.0.1:9000"},
        {"https://store.example:443/shots/a.png", {}, "Host", "store.example"},
        {"http://store.example:80/shots/a.png", {}, "Host", "store.example"},
        {"http://store.example:443/shots/a.png", {}, "Host", "store.example:443"},
        {"https://store.example:80/shots/a.png", {}, "Host", "store.example:80"},
        {"https://store.example/a", {{"HOST", "upper.example"}}, "HOST", "upper.example"},
        {"https://store.example/shots/a.png", {}, "Host", "store.example"},
        {"https://store.example/a", {{"host", "other.example"}}, "host", "other.example"},
        {"https://store.example/a", {{"Host", "kept.example"}}, "Host", "kept.example"},
    };
    for (const auto& c : cases) {
        HttpRequest request;
        request.method = "PUT";
        request.url = QUrl(c.url);
        request.headers = c.given;
        signer.sign(request, emptyHash, instant("2026-01-02T03:04:05Z"));
        SCOPED_TRACE(c.url);
        EXPECT_EQ(request.header(c.hostName), c.signedValue);
        EXPECT_EQ(std::count_if(request.headers.begin(), request.headers.end(),
                                [](const auto& h) { return h.first.toLower() == "host"; }),
                  1);
        const auto canonical = AWSSigV4::canonicalRequest("PUT", request.url, request.headers, emptyHash);
        EXPECT_TRUE(canonical.text.contains("\nhost:" + QByteArray(c.signedValue) + '\n'));
    }
}

TEST(SigV4, DateIsUtcAndStampIsItsPrefix) {
    const AWSSigV4 signer("AK", "SK", "auto", "s3");
    HttpRequest request;
    request.url = QUrl("https://store.example/b/k");
    signer.sign(request, "UNSIGNED-PAYLOAD", instant("2026-03-31T23:59:59Z"));
    EXPECT_EQ(request.header("x-amz-date"), "20260331T235959Z");
    EXPECT_TRUE(request.header("Authorization")->contains("Credential=AK/20260331/auto/s3/aws4_request, "));
    EXPECT_EQ(request.header("x-amz-content-sha256"), "UNSIGNED-PAYLOAD");
    // A request without a method is canonicalised as GET.
    EXPECT_TRUE(AWSSigV4::canonicalRequest("", request.url, {}, emptyHash).text.startsWith("GET\n/b/k\n"));
}

TEST(SigV4, RequestWithoutHostStaysUnsigned) {
    HttpRequest request;
    request.method = "PUT";
    request.url = QUrl("file:///tmp/x");
    request.headers = {{"Content-Type", "image/png"}};
    const HttpRequest before = request;
    AWSSigV4("AK", "SK", "auto", "s3").sign(request, emptyHash, system_clock::now());
    EXPECT_EQ(request, before);
}

TEST(SigV4, CanonicalPathAndQuery) {
    const struct {
        const char* url;
        const char* path;
        const char* query;
    } cases[] = {
        {"https://h", "/", ""},
        {"https://h/bucket/a b.png", "/bucket/a%20b.png", ""},
        {"https://h/bucket/a%20b.png", "/bucket/a%20b.png", ""},
        {"https://h/bucket/\u00e9.png", "/bucket/%C3%A9.png", ""},
        {"https://h/~-_.+", "/~-_.%2B", ""},
        {"https://h/a/./b/../c", "/a/./b/../c", ""},
        {"https://h/k?uploads", "/k", "uploads="},
        {"https://h/k?b=2&a=1", "/k", "a=1&b=2"},
        {"https://h/k?a=2&a=1", "/k", "a=1&a=2"},
        {"https://h/k?partNumber=3&uploadId=ID", "/k", "partNumber=3&uploadId=ID"},
        {"https://h/k?v=a%2Fb%3Dc", "/k", "v=a%2Fb%3Dc"},
        {"https://h/k?v=a+b%20c", "/k", "v=a%2Bb%20c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(AWSSigV4::canonicalPath(QUrl(c.url)), c.path);
        EXPECT_EQ(AWSSigV4::canonicalQuery(QUrl(c.url)), c.query);
    }
}

TEST(SigV4, HeadersLowerCasedSortedAndTrimmed) {
    const auto canonical = AWSSigV4::canonicalRequest(
        "PUT", QUrl("https://h/k"),
        {{"X-Custom", "a  b \t c"}, {"Content-Type", "  text/plain "}, {"host", "h"}, {"Cache-Control", "\tx\t"}},
        emptyHash);
    EXPECT_EQ(canonical.signedHeaders, "cache-control;content-type;host;x-custom");
    EXPECT_EQ(canonical.text, "PUT\n/k\n\ncache-control:x\ncontent-type:text/plain\nhost:h\nx-custom:a b c\n\n"
                              "cache-control;content-type;host;x-custom\n" + emptyHash);
}

// The request keeps what is signed: one entry per name whatever its case, values folded and joined in order.
TEST(SigV4, SignedRequestCarriesTheMergedHeaders) {
    HttpRequest request;
    request.method = "PUT";
    request.url = QUrl("https://h/k");
    request.headers = {{"X-Meta", " one\t\ttwo "}, {"Content-Type", "a/b"}, {"x-meta", "three"}, {"X-META", "\t"},
                       {"X-Amz-Date", "stale"}};
    AWSSigV4("AK", "SK", "auto", "s3").sign(request, emptyHash, instant("2026-01-02T03:04:05Z"));
    EXPECT_EQ(request.headers, (HttpHeaders{{"X-Meta", "one two,three,"},
                                            {"Content-Type", "a/b"},
                                            {"X-Amz-Date", "20260102T030405Z"},
                                            {"Host", "h"},
                                            {"x-amz-content-sha256", emptyHash},
                                            {"Authorization", *request.header("Authorization")}}));
    EXPECT_TRUE(request.header("Authorization")->contains(
        "SignedHeaders=content-type;host;x-amz-content-sha256;x-amz-date;x-meta, "));
}

}  // namespace
