#pragma once

#include "Services/Upload/HttpRequest.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <chrono>

namespace pelvane {

// Signs a request for an S3-compatible store with AWS Signature Version 4 (header form, "AWS4-HMAC-SHA256").
// Every header present is signed, a port other than the scheme's own stays in Host, and the path is encoded
// once, as S3 wants.
// Stateless: a plain value usable from any thread.
class AWSSigV4 {
public:
    AWSSigV4(QString accessKeyID, QString secretAccessKey, QString region, QString service);

    const QString& accessKeyID() const { return accessKeyID_; }
    const QString& region() const { return region_; }
    const QString& service() const { return service_; }

    // Merges and folds the request's headers (normalizedHeaders), adds Host when missing, sets x-amz-date,
    // x-amz-content-sha256 and Authorization. A request without a host is left untouched.
    void sign(HttpRequest& request, const QByteArray& payloadHash, std::chrono::system_clock::time_point date) const;

    struct CanonicalRequest {
        QByteArray text;
        QByteArray signedHeaders;
    };
    // One entry per name, names compared without case (the first spelling kept), values with spaces and
    // tabs trimmed and every inner run of them folded to one space, repeated names joined with "," in order.
    static HttpHeaders normalizedHeaders(const HttpHeaders& headers);
    // The canonical request of the given parts, headers normalised but nothing added.
    static CanonicalRequest canonicalRequest(const QByteArray& method, const QUrl& url, const HttpHeaders& headers,
                                             const QByteArray& payloadHash);
    QByteArray credentialScope(const QByteArray& dateStamp) const;
    QByteArray stringToSign(const QByteArray& amzDate, const QByteArray& canonicalRequest) const;
    QByteArray signingKey(const QByteArray& dateStamp) const;
    // Lower-case hexadecimal signature of a string to sign.
    QByteArray signature(const QByteArray& dateStamp, const QByteArray& stringToSign) const;

    static QByteArray canonicalPath(const QUrl& url);
    static QByteArray canonicalQuery(const QUrl& url);
    // "yyyyMMdd'T'HHmmss'Z'" in UTC.
    static QByteArray amzDate(std::chrono::system_clock::time_point date);

    static QByteArray hmac(const QByteArray& key, const QByteArray& data);
    static QByteArray sha256(const QByteArray& data);
    static QByteArray hex(const QByteArray& bytes);
    // Percent-encodes UTF-8 bytes: RFC 3986 unreserved characters (and "/" when asked) stay, every other
    // byte becomes "%" and two upper-case hexadecimal digits.
    static QByteArray percentEncode(const QByteArray& utf8, bool keepSlash);
    static bool isUnreserved(char c);

private:
    QString accessKeyID_;
    QString secretAccessKey_;
    QString region_;
    QString service_;
};

}  // namespace pelvane
