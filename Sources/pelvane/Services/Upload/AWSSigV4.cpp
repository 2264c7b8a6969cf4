/*
 * Turns an HTTP request into a signed one. sign() normalises the headers, adds the ones the
 * signature needs, writes method, path, query and headers as one canonical text, and signs that
 * text's hash with a key derived from the secret. The path and query helpers decode and then
 * re-encode, so different spellings of one escape give the same text.
 */
#include "Services/Upload/AWSSigV4.h"

#include <openssl/evp.h>

#include <algorithm>
#include <ctime>

namespace pelvane {

namespace {

struct Pair {
    QByteArray k;
    QByteArray v;
};

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Spaces and tabs off both ends, every inner run of them down to one space.
QByteArray foldedValue(const QByteArray& value) {
    QByteArray out;
    out.reserve(value.size());
    bool pendingSpace = false;
    for (const char c : value) {
        if (isBlank(c)) {
            // A blank is only remembered here and written before the next other character, so
            // blanks at either end never reach the output: "  a \t b " becomes "a b".
            pendingSpace = !out.isEmpty();
            continue;
        }
        if (pendingSpace) out.append(' ');
        pendingSpace = false;
        out.append(c);
    }
    return out;
}

QByteArray hostHeader(const QUrl& url) {
    QByteArray host = url.host(QUrl::FullyEncoded).toUtf8();
    // QUrl gives an IPv6 address without its brackets, which Host needs to tell it from the port:
    // "::1" with port 9000 becomes "[::1]:9000".
    if (host.contains(':')) host = '[' + host + ']';
    const int port = url.port();
    // A scheme's own port is left out, as clients and proxies write Host.
    const bool defaultPort = (port == 80 && url.scheme() == u"http") || (port == 443 && url.scheme() == u"https");
    // QUrl reports -1 when the URL names no port. Port 443 is dropped for https but kept for http.
    if (port != -1 && !defaultPort) host += ':' + QByteArray::number(port);
    return host;
}

}  // namespace

AWSSigV4::AWSSigV4(QString accessKeyID, QString secretAccessKey, QString region, QString service)
    : accessKeyID_(std::move(accessKeyID)),
      secretAccessKey_(std::move(secretAccessKey)),
      region_(std::move(region)),
      service_(std::move(service)) {}

HttpHeaders AWSSigV4::normalizedHeaders(const HttpHeaders& headers) {
    HttpHeaders out;
    out.reserve(headers.size());
    for (const auto& [name, value] : headers) {
        const auto same = std::find_if(out.begin(), out.end(), [&name = name](const auto& entry) {
            return entry.first.compare(name, Qt::CaseInsensitive) == 0;
        });
        if (same == out.end())
            out.emplace_back(name, foldedValue(value));
        else
            same->second += ',' + foldedValue(value);
    }
    return out;
}

void AWSSigV4::sign(HttpRequest& request, const QByteArray& payloadHash,
                    std::chrono::system_clock::time_point date) const {
    // Nothing reports this early return, so a caller that must not send unsigned requests has to
    // check the host itself.
    if (!request.url.isValid() || request.url.host().isEmpty()) return;
    // One stamp feeds the date header, the string to sign and the scope, so they cannot disagree
    // around midnight: "20240305T070809Z" gives the day "20240305".
    const QByteArray stamp = amzDate(date);
    const QByteArray dateStamp = stamp.left(8);

    // The transport sends one header per name, so the request carries exactly the list that is signed.
    request.headers = normalizedHeaders(request.headers);
    // These headers must be in place before the canonical request is built, because it covers just
    // the headers it is given.
    if (!request.header("Host")) request.setHeader("Host", hostHeader(request.url));
    request.setHeader("x-amz-date", stamp);
    request.setHeader("x-amz-content-sha256", payloadHash);

    const CanonicalRequest canonical = canonicalRequest(request.method, request.url, request.headers, payloadHash);
    const QByteArray signatureHex = signature(dateStamp, stringToSign(stamp, canonical.text));
    // Set last, since it carries the signature computed over the other headers.
    request.setHeader("Authorization", "AWS4-HMAC-SHA256 Credential=" + accessKeyID_.toUtf8() + '/' +
                                           credentialScope(dateStamp) + ", SignedHeaders=" + canonical.signedHeaders +
                                           ", Signature=" + signatureHex);
}

AWSSigV4::CanonicalRequest AWSSigV4::canonicalRequest(const QByteArray& method, const QUrl& url,
                                                      const HttpHeaders& headers, const QByteArray& payloadHash) {
    HttpHeaders entries = normalizedHeaders(headers);
    for (auto& entry : entries) entry.first = entry.first.toLower();
    // Sorting has to follow the lower-casing: by raw bytes "X-Amz-Date" comes before "host", in
    // lower case after it.
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

    QByteArray block;
    QByteArray signedHeaders;
    for (const auto& [name, value] : entries) {
        block += name + ':' + value + '\n';
        if (!signedHeaders.isEmpty()) signedHeaders += ';';
        signedHeaders += name;
    }
    // The header block already ends in a line break, so the one added after it makes the empty
    // line that the format requires before the signed names.
    QByteArray text = (method.isEmpty() ? QByteArray("GET") : method) + '\n' + canonicalPath(url) + '\n' +
                      canonicalQuery(url) + '\n' + block + '\n' + signedHeaders + '\n' + payloadHash;
    return {text, signedHeaders};
}

QByteArray AWSSigV4::credentialScope(const QByteArray& dateStamp) const {
    return dateStamp + '/' + region_.toUtf8() + '/' + service_.toUtf8() + "/aws4_request";
}

QByteArray AWSSigV4::stringToSign(const QByteArray& amzDate, const QByteArray& canonicalRequest) const {
    // The scope's day comes from the stamp itself; signature() must be given the same day, or key
    // and text would not match.
    return "AWS4-HMAC-SHA256\n" + amzDate + '\n' + credentialScope(amzDate.left(8)) + '\n' +
           hex(sha256(canonicalRequest));
}

QByteArray AWSSigV4::signingKey(const QByteArray& dateStamp) const {
    // Each step's raw bytes, not their hexadecimal form, are the key of the next, so the order is
    // fixed. The result holds for one day, region and service.
    const QByteArray dateKey = hmac("AWS4" + secretAccessKey_.toUtf8(), dateStamp);
    const QByteArray regionKey = hmac(dateKey, region_.toUtf8());
    const QByteArray serviceKey = hmac(regionKey, service_.toUtf8());
    return hmac(serviceKey, "aws4_request");
}

QByteArray AWSSigV4::signature(const QByteArray& dateStamp, const QByteArray& stringToSign) const {
    return hex(hmac(signingKey(dateStamp), stringToSign));
}

QByteArray AWSSigV4::canonicalPath(const QUrl& url) {
    // Decoding first avoids encoding twice: "/a%20b" stays as it is instead of becoming
    // "/a%2520b", and "/a%7eb" becomes "/a~b". An empty path is signed as "/".
    const QByteArray decoded = QByteArray::fromPercentEncoding(url.path(QUrl::FullyEncoded).toUtf8());
    return decoded.isEmpty() ? QByteArray("/") : percentEncode(decoded, true);
}

QByteArray AWSSigV4::canonicalQuery(const QUrl& url) {
    if (!url.hasQuery()) return {};
    std::vector<Pair> pairs;
    // QByteArray::fromPercentEncoding leaves "+" alone, which is what S3 wants.
    for (const QByteArray& parameter : url.query(QUrl::FullyEncoded).toUtf8().split('&')) {
        if (parameter.isEmpty()) continue;
        // Splits at the first "=" only, so "a=b=c" becomes "a=b%3Dc". A parameter without one gets
        // an empty value: "uploads" is signed as "uploads=".
        const qsizetype equals = parameter.indexOf('=');
        const QByteArray name = equals < 0 ? parameter : parameter.left(equals);
        const QByteArray value = equals < 0 ? QByteArray() : parameter.mid(equals + 1);
        pairs.push_back({percentEncode(QByteArray::fromPercentEncoding(name), false),
                         percentEncode(QByteArray::fromPercentEncoding(value), false)});
    }
    // Sorted after encoding, as the signature compares encoded names, then values: "b=1&a=2&a=1"
    // becomes "a=1&a=2&b=1".
    std::sort(pairs.begin(), pairs.end(),
              [](const Pair& a, const Pair& b) { return a.k != b.k ? a.k < b.k : a.v < b.v; });
    QByteArray out;
    for (const Pair& pair : pairs) {
        if (!out.isEmpty()) out += '&';
        out += pair.k + '=' + pair.v;
    }
    return out;
}

QByteArray AWSSigV4::amzDate(std::chrono::system_clock::time_point date) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(date);
    std::tm utc{};
    // gmtime_r fills the local struct, where gmtime would use storage shared between threads.
    gmtime_r(&seconds, &utc);
    char text[32];
    const size_t length = std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
    return QByteArray(text, qsizetype(length));
}

QByteArray AWSSigV4::hmac(const QByteArray& key, const QByteArray& data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    size_t length = 0;
    EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.constData(), size_t(key.size()),
              reinterpret_cast<const unsigned char*>(data.constData()), size_t(data.size()), out, sizeof out, &length);
    return QByteArray(reinterpret_cast<const char*>(out), qsizetype(length));
}

// Gives the 32 raw bytes; callers that need text pass them through hex().
QByteArray AWSSigV4::sha256(const QByteArray& data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.constData(), size_t(data.size()), out, &length, EVP_sha256(), nullptr);
    return QByteArray(reinterpret_cast<const char*>(out), qsizetype(length));
}

QByteArray AWSSigV4::hex(const QByteArray& bytes) { return bytes.toHex(); }

// Explicit ASCII ranges keep the answer independent of the locale, and bytes of multi-byte UTF-8
// characters fall outside them.
bool AWSSigV4::isUnreserved(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == '~';
}

QByteArray AWSSigV4::percentEncode(const QByteArray& utf8, bool keepSlash) {
    static const char digits[] = "0123456789ABCDEF";
    QByteArray out;
    out.reserve(utf8.size() * 3);
    for (const char c : utf8) {
        if (isUnreserved(c) || (keepSlash && c == '/')) {
            out.append(c);
        } else {
            // The cast keeps the table index from going negative where char is signed: 0xC3 gives
            // digits 12 and 3, so "%C3".
            const auto byte = static_cast<unsigned char>(c);
            out.append('%');
            out.append(digits[byte >> 4]);
            out.append(digits[byte & 0xF]);
        }
    }
    return out;
}

}  // namespace pelvane
