#pragma once

#include "Platform/Log.h"
#include "Services/Upload/HttpTransport.h"
#include "Services/Upload/UploadProvider.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class QFile;

namespace pelvane {

// Puts objects into a bucket of an S3-compatible store with signed PUTs, or a multipart upload for files
// larger than the single-PUT limit.
class S3CompatibleProvider : public UploadProvider {
public:
    struct Config {
        QUrl endpoint;  // scheme, host and port are used; its path is ignored
        QString region;
        QString bucket;
        QString keyPrefix;
        std::optional<QUrl> publicBaseURL;
        bool pathStyle = true;
        QString accessKeyID;
        QString secretAccessKey;
        QString displayName;

        bool operator==(const Config&) const = default;
    };

    // The store's fixed sizes; tests shrink them to exercise the multipart path with small files.
    struct Limits {
        qint64 singlePutLimit = 104'857'600;  // larger files go multipart
        qint64 partSize = 16'777'216;
        std::chrono::milliseconds timeout{60'000};  // of no traffic on one request
    };

    using Clock = std::function<std::chrono::system_clock::time_point()>;

    S3CompatibleProvider(Config config, std::shared_ptr<HttpTransport> transport);
    S3CompatibleProvider(Config config, std::shared_ptr<HttpTransport> transport, Limits limits, Clock clock);

    const Config& config() const { return config_; }

    QString displayName() const override { return config_.displayName; }
    UploadResult upload(const QByteArray& data, const QString& key, const QString& contentType) const override;
    UploadResult upload(const QUrl& fileAt, const QString& key, const QString& contentType) const override;

    // The full object key: the prefix without "/" and spaces at its ends, "/", then the key.
    static QString join(const QString& prefix, const QString& key);
    QUrl objectURL(const QString& fullKey) const;
    QUrl publicURL(const QString& fullKey, const QUrl& fallback) const;
    // Throws unless the reply is an HTTP success; the store's text is passed through `redacted`.
    static void check(const HttpResponse& response, const QStringList& secrets = {});
    // The text with what a store may echo of a request's credentials replaced by "[redacted]": the given
    // secrets (plain and percent-encoded), a whole Authorization value, Credential= and Signature= values
    // (X-Amz- forms included) and bare 64-digit hexadecimal runs such as a signature. Those runs are also
    // found written with character references ("&#47;") or wrapped over lines. A secret is found as a literal
    // of any length, also with character references, JSON escapes ("\/", "\u002F") or percent escapes
    // (hexadecimal digits in either case, encoded once or more: "%2F", "%252F"), one kind inside another
    // ("&amp;#47;", "%5C%2F"), and folded anywhere by blanks, line breaks, <br> tags or invisible characters
    // such as a soft hyphen or "&zwj;"; the rest of the text stays as it is.
    static QString redacted(QString text, const QStringList& secrets = {});
    // A reply body as text for an error or the log: its <Message> when it has one, redacted, then cut to
    // 400 bytes without a character cut in half. Redacting comes first so that no cut splits a secret; of a
    // long reply, the first 64 KiB are read, up to a character that no spelling of a secret has in it.
    static QString bodyText(const QByteArray& body, const QStringList& secrets);
    // The text of the first element of that name in an XML body, untrimmed and undecoded.
    static std::optional<QString> xmlValue(const QByteArray& name, const QByteArray& body);
    // The URL with its query replaced by the given parameters, encoded, in the given order.
    static QUrl withQuery(const QUrl& url, const std::vector<std::pair<QString, QString>>& parameters);

    static constexpr const char* cacheControl = "public, max-age=31536000, immutable";

private:
    // The full key of a caller's key; refuses a key with empty, "." or ".." segments, which the URL layer
    // would rewrite after signing.
    QString fullKey(const QString& key) const;
    QStringList secrets() const { return {config_.accessKeyID, config_.secretAccessKey}; }
    void checkReply(const HttpResponse& response) const { check(response, secrets()); }
    HttpResponse send(HttpRequest& request, const QByteArray& payloadHash) const;
    void warnIfCleartext(const QUrl& url) const;
    void multipartUpload(const QUrl& fileAt, qint64 size, const QUrl& objectURL, const QString& contentType) const;
    std::vector<QByteArray> uploadParts(QFile& file, const QUrl& objectURL, const QString& uploadId) const;
    void completeUpload(const QUrl& objectURL, const QString& uploadId, const std::vector<QByteArray>& etags) const;
    void abortUpload(const QUrl& objectURL, const QString& uploadId) const;

    Config config_;
    std::shared_ptr<HttpTransport> transport_;
    Limits limits_;
    Clock clock_;
    Log log_;
};

}  // namespace pelvane
