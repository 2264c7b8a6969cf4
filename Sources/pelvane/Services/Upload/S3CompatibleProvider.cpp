#include "Services/Upload/S3CompatibleProvider.h"

#include "Services/Upload/AWSSigV4.h"
#include "Models/AppError.h"

#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QRegularExpression>
#include <QStringDecoder>

#include <filesystem>
#include <system_error>

namespace pelvane {

namespace {

constexpr qsizetype bodyTextLimit = 400;
// How much of a reply is read for its text: far more than is shown, so what redacting shortens is still
// followed by the reply's own words, never by the start of a secret that a shorter read would have cut.
constexpr qsizetype bodyReadLimit = 64 * 1024;

// Characters that may stand in a URL path segment unencoded: unreserved, sub-delimiters, ":" and "@", plus
// well-formed percent escapes.
bool isUsableInPath(const QString& text) {
    const QByteArray bytes = text.toUtf8();
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (AWSSigV4::isUnreserved(c) || QByteArrayView("!$&'()*+,;=:@").contains(c)) continue;
        if (c == '%' && i + 2 < bytes.size() && isxdigit(static_cast<unsigned char>(bytes[i + 1])) &&
            isxdigit(static_cast<unsigned char>(bytes[i + 2]))) {
            i += 2;
            continue;
        }
        return false;
    }
    return true;
}

// Length of the bytes without an incomplete UTF-8 sequence at their end.
qsizetype withoutCutTail(const QByteArray& bytes) {
    const qsizetype size = bytes.size();
    for (qsizetype back = 1; back <= 3 && back <= size; ++back) {
        const auto byte = static_cast<unsigned char>(bytes[size - back]);
        if ((byte & 0xC0) == 0x80) continue;  // a continuation byte: look further back
        const int needed = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
        return needed > back ? size - back : size;
    }
    return size;
}

// The text of an XML element: its five predefined escapes turned back into characters.
QString unescaped(QString text) {
    if (!text.contains(u'&')) return text;
    for (const auto& [entity, character] : {std::pair{"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}})
        text.replace(QLatin1String(entity), QString(QLatin1Char(character)));
    return text.replace(QStringLiteral("&amp;"), QStringLiteral("&"));
}

QString decodeUtf8(const QByteArray& bytes, bool& valid) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    valid = !decoder.hasError();
    return text;
}

}  // namespace

S3CompatibleProvider::S3CompatibleProvider(Config config, std::shared_ptr<HttpTransport> transport)
    : S3CompatibleProvider(std::move(config), std::move(transport), Limits(), &std::chrono::system_clock::now) {}

S3CompatibleProvider::S3CompatibleProvider(Config config, std::shared_ptr<HttpTransport> transport, Limits limits,
                                           Clock clock)
    : config_(std::move(config)),
      transport_(std::move(transport)),
      limits_(limits),
      clock_(std::move(clock)),
      log_(appLog("S3Upload")) {}

QString S3CompatibleProvider::join(const QString& prefix, const QString& key) {
    qsizetype begin = 0;
    qsizetype end = prefix.size();
    const auto isEdge = [](QChar c) { return c == u'/' || c == u' '; };
    while (begin < end && isEdge(prefix[begin])) ++begin;
    while (end > begin && isEdge(prefix[end - 1])) --end;
    // "." and ".." segments would make the standardised public link point away from the stored object.
    QStringList segments;
    for (const QString& segment : prefix.mid(begin, end - begin).split(u'/'))
        if (segment != u"." && segment != u"..") segments.append(segment);
    const QString trimmed = segments.join(u'/');
    return trimmed.isEmpty() ? key : trimmed + u'/' + key;
}

QString S3CompatibleProvider::fullKey(const QString& key) const {
    for (const QStringView segment : QStringView(key).split(u'/'))
        if (segment.isEmpty() || segment == u"." || segment == u"..")
            throw AppError::uploadFailed(QStringLiteral("Invalid object key: %1").arg(key));
    return join(config_.keyPrefix, key);
}

QUrl S3CompatibleProvider::objectURL(const QString& fullKey) const {
    const QString encodedKey = QString::fromLatin1(AWSSigV4::percentEncode(fullKey.toUtf8(), true));
    const QUrl& endpoint = config_.endpoint;
    if (!endpoint.isValid() || endpoint.host().isEmpty()) throw AppError::uploadFailed("Invalid endpoint URL");

    QUrl url;
    url.setScheme(endpoint.scheme());
    url.setPort(endpoint.port());
    if (config_.pathStyle) {
        url.setHost(endpoint.host());
        url.setPath(u'/' + config_.bucket + u'/' + encodedKey, QUrl::StrictMode);
    } else {
        url.setHost(config_.bucket + u'.' + endpoint.host());
        url.setPath(u'/' + encodedKey, QUrl::StrictMode);
    }
    // A bucket that is no host label leaves a virtual-host URL without a host.
    if (url.host().isEmpty()) throw AppError::uploadFailed("Invalid endpoint URL");
    if (!url.isValid() || !isUsableInPath(config_.bucket)) throw AppError::uploadFailed("Invalid object URL");
    return url;
}

QUrl S3CompatibleProvider::publicURL(const QString& fullKey, const QUrl& fallback) const {
    if (!config_.publicBaseURL) return fallback;
    const QString encodedKey = QString::fromLatin1(AWSSigV4::percentEncode(fullKey.toUtf8(), true));
    QUrl url = *config_.publicBaseURL;
    QString path = url.path(QUrl::FullyEncoded);
    if (!path.endsWith(u'/')) path += u'/';
    url.setPath(path + encodedKey, QUrl::TolerantMode);
    return url.adjusted(QUrl::NormalizePathSegments);
}

QString S3CompatibleProvider::bodyText(const QByteArray& body, const QStringList& secrets) {
    QByteArray head = body.left(bodyReadLimit);
    head.truncate(withoutCutTail(head));
    bool valid = false;
    QString text = decodeUtf8(head, valid);
    if (!valid) return {};
    // The store's message alone, however long, rather than the start of its XML.
    bool message = false;
    const qsizetype open = text.indexOf(u"<Message>");
    if (open >= 0) {
        const qsizetype start = open + 9;
        const qsizetype close = text.indexOf(u"</Message>", start);
        if (close >= 0) {
            text = unescaped(text.mid(start, close - start));
            message = true;
        }
    }
    const QByteArray whole = redacted(text, secrets).toUtf8();
    QByteArray shown = whole.left(bodyTextLimit);
    shown.truncate(withoutCutTail(shown));
    QString result = QString::fromUtf8(shown);
    if (message && shown.size() < whole.size() && !result.isEmpty()) result += u'\u2026';
    return result;
}

QString S3CompatibleProvider::redacted(QString text, const QStringList& secrets) {
    static const QString mark = QStringLiteral("[redacted]");
    static const QRegularExpression authorization(
        QStringLiteral(R"(AWS4-HMAC-SHA256\s+Credential=[^\s,<"&]*(\s*,\s*SignedHeaders=[^\s,<"&]*)?)"
                       R"((\s*,\s*Signature=[^\s,<"&]*)?)"),
        QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression parameter(QStringLiteral(R"(\b((?:X-Amz-)?(?:Credential|Signature))=[^\s,<"&]+)"),
                                              QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression signature(QStringLiteral(R"(\b[0-9A-Fa-f]{64}\b)"));
    text.replace(authorization, mark);
    text.replace(parameter, QStringLiteral("\\1=") + mark);
    for (const QString& secret : secrets) {
        if (secret.isEmpty()) continue;
        text.replace(secret, mark);
        // Escapes may come back in either case.
        const QString encoded = QString::fromLatin1(AWSSigV4::percentEncode(secret.toUtf8(), false));
        if (encoded != secret) text.replace(encoded, mark, Qt::CaseInsensitive);
    }
    text.replace(signature, mark);
    return text;
}

void S3CompatibleProvider::check(const HttpResponse& response, const QStringList& secrets) {
    if (response.status == 0) throw AppError::uploadFailed("No HTTP response");
    if (response.status >= 200 && response.status <= 299) return;
    throw AppError::uploadFailed(
        QStringLiteral("HTTP %1: %2").arg(response.status).arg(bodyText(response.body, secrets)));
}

std::optional<QString> S3CompatibleProvider::xmlValue(const QByteArray& name, const QByteArray& body) {
    bool valid = false;
    const QString text = decodeUtf8(body, valid);
    if (!valid) return std::nullopt;
    const QString openTag = u'<' + QString::fromUtf8(name) + u'>';
    const QString closeTag = QStringLiteral("</") + QString::fromUtf8(name) + u'>';
    const qsizetype open = text.indexOf(openTag);
    if (open < 0) return std::nullopt;
    const qsizetype start = open + openTag.size();
    const qsizetype close = text.indexOf(closeTag, start);
    if (close < 0) return std::nullopt;
    return text.mid(start, close - start);
}

QUrl S3CompatibleProvider::withQuery(const QUrl& url, const std::vector<std::pair<QString, QString>>& parameters) {
    QByteArray query;
    for (const auto& [name, value] : parameters) {
        if (!query.isEmpty()) query += '&';
        if (name == u"uploads" && value.isEmpty())
            query += "uploads";
        else
            query += AWSSigV4::percentEncode(name.toUtf8(), false) + '=' +
                     AWSSigV4::percentEncode(value.toUtf8(), false);
    }
    QUrl out = url;
    out.setQuery(QString::fromLatin1(query), QUrl::StrictMode);
    return out;
}

void S3CompatibleProvider::warnIfCleartext(const QUrl& url) const {
    // Unsigned file bodies sent over plain http to another machine can be read and altered on the way.
    if (url.scheme() == u"http" && !QHostAddress(url.host()).isLoopback() && url.host() != u"localhost")
        log_.notice("%s is plain http: the upload is sent unencrypted", qUtf8Printable(url.host()));
}

HttpResponse S3CompatibleProvider::send(HttpRequest& request, const QByteArray& payloadHash) const {
    // The signer leaves a request without a host unsigned: it must not go out at all.
    if (!request.url.isValid() || request.url.host().isEmpty()) throw AppError::uploadFailed("Invalid endpoint URL");
    request.timeout = limits_.timeout;
    AWSSigV4(config_.accessKeyID, config_.secretAccessKey, config_.region, "s3").sign(request, payloadHash, clock_());
    try {
        return transport_->send(request);
    } catch (const SystemError& error) {
        throw SystemError(error.domain(), error.code(), redacted(error.localizedDescription(), secrets()));
    }
}

UploadResult S3CompatibleProvider::upload(const QByteArray& data, const QString& key,
                                          const QString& contentType) const {
    const QString full = fullKey(key);
    const QUrl url = objectURL(full);
    warnIfCleartext(url);

    HttpRequest request;
    request.method = "PUT";
    request.url = url;
    request.headers = {{"Content-Type", contentType.toUtf8()},
                       {"Content-Length", QByteArray::number(data.size())},
                       {"Cache-Control", cacheControl}};
    request.body = data;
    log_.info("PUT %s (%lld bytes)", qUtf8Printable(url.toString(QUrl::FullyEncoded)), qint64(data.size()));
    const HttpResponse response = send(request, AWSSigV4::hex(AWSSigV4::sha256(data)));
    if (response.status != 0 && (response.status < 200 || response.status > 299))
        log_.error("upload failed: HTTP %d %s", response.status,
                   qUtf8Printable(bodyText(response.body, secrets())));
    checkReply(response);
    return {publicURL(full, url), full};
}

UploadResult S3CompatibleProvider::upload(const QUrl& fileAt, const QString& key, const QString& contentType) const {
    const QString full = fullKey(key);
    const QUrl url = objectURL(full);
    warnIfCleartext(url);
    const QString path = fileAt.toLocalFile();

    std::error_code error;
    const auto fileSize = std::filesystem::file_size(QFile::encodeName(path).toStdString(), error);
    if (error) throw fileError(QFileInfo(path).fileName(), QString::fromStdString(error.message()));
    const auto size = qint64(fileSize);

    if (size <= limits_.singlePutLimit) {
        HttpRequest request;
        request.method = "PUT";
        request.url = url;
        request.headers = {{"Content-Type", contentType.toUtf8()},
                           {"Content-Length", QByteArray::number(size)},
                           {"Cache-Control", cacheControl}};
        request.bodyFile = path;
        log_.info("PUT file %s (%lld bytes)", qUtf8Printable(url.toString(QUrl::FullyEncoded)), size);
        checkReply(send(request, "UNSIGNED-PAYLOAD"));
    } else {
        multipartUpload(fileAt, size, url, contentType);
    }
    return {publicURL(full, url), full};
}

}  // namespace pelvane
