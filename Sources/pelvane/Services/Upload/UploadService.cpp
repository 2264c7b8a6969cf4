/*
 * Turns an image or a local file into an object in a bucket and leaves its link on the pasteboard.
 * Both upload() overloads take the same path: checkedProvider() reads the settings and builds a
 * provider, a random key is drawn, the provider uploads, and only then is the link logged and
 * copied. No provider is kept between uploads, so changed settings apply to the next one. Failures
 * on the way surface as exceptions, whereas makeProvider() on its own answers an incomplete
 * configuration with null.
 */
#include "Services/Upload/UploadService.h"

#include "Models/AppError.h"
#include "Models/AppSettings.h"
#include "Services/Upload/NetworkTransport.h"
#include "Services/Upload/S3CompatibleProvider.h"

#include <QBuffer>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QRandomGenerator>

#include <map>

namespace pelvane {

namespace {

// Line breaks are control characters, not space separators, so they don't match; a no-break space
// does.
bool isSpaceNotBreak(QChar c) { return c == u'\t' || c.category() == QChar::Separator_Space; }

// Spaces and tabs off both ends; line breaks are kept, as the settings fields may hold them.
QString trimSpaces(const QString& text) {
    // For " \tkey\n " begin stops at 2 and end at 6, giving "key\n". Blank text makes the two meet
    // and yields an empty string, which callers test for.
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isSpaceNotBreak(text[begin])) ++begin;
    while (end > begin && isSpaceNotBreak(text[end - 1])) --end;
    return text.mid(begin, end - begin);
}

// A bare host name parses as a path without a scheme and is turned away here.
std::optional<QUrl> urlWithScheme(const QString& text) {
    const QUrl url(text, QUrl::StrictMode);
    if (text.isEmpty() || !url.isValid() || url.scheme().isEmpty()) return std::nullopt;
    return url;
}

}  // namespace

// The references bind to the two owned objects, so the class must declare the owners before them.
UploadService::UploadService()
    : ownSettings_(std::make_unique<AppSettingsUploadSettings>(AppSettings::shared())),
      ownPasteboard_(std::make_unique<SystemLinkPasteboard>()),
      settings_(*ownSettings_),
      pasteboard_(*ownPasteboard_),
      transport_(std::make_shared<NetworkTransport>()),
      log_(appLog("UploadService")) {}

// The owning pointers stay null here: the caller keeps settings and pasteboard alive longer than
// the service.
UploadService::UploadService(UploadSettings& settings, LinkPasteboard& pasteboard,
                             std::shared_ptr<HttpTransport> transport)
    : settings_(settings), pasteboard_(pasteboard), transport_(std::move(transport)), log_(appLog("UploadService")) {}

// The order picks the error: with uploads switched off the credentials are not touched, and
// refused access is told apart from fields left empty.
std::unique_ptr<UploadProvider> UploadService::checkedProvider() {
    if (settings_.cloudProvider() == CloudProvider::none) throw AppError::uploadNotConfigured();
    if (!settings_.loadCloudCredentials()) throw AppError::keychainDenied();
    std::unique_ptr<UploadProvider> provider = makeProvider(settings_, transport_);
    if (!provider) throw AppError::uploadNotConfigured();
    return provider;
}

void UploadService::copyLink(const UploadResult& result) { pasteboard_.copyLink(result.url.toString(QUrl::FullyEncoded)); }

UploadResult UploadService::upload(const QImage& image) {
    // Checked before encoding, so a bad configuration costs no PNG work.
    const std::unique_ptr<UploadProvider> provider = checkedProvider();
    const std::optional<QByteArray> png = pngData(image);
    if (!png) throw AppError::uploadFailed("PNG encode failed");
    const UploadResult result = provider->upload(*png, randomSlug(10) + ".png", "image/png");
    log_.info("uploaded → %s", qUtf8Printable(result.url.toString(QUrl::FullyEncoded)));
    copyLink(result);
    return result;
}

UploadResult UploadService::upload(const QUrl& fileAt, CaptureKind kind) {
    const std::unique_ptr<UploadProvider> provider = checkedProvider();
    const QString path = fileAt.toLocalFile();
    // The suffix is the part after the last dot, in its original case.
    const QString key = randomSlug(10) + u'.' + QFileInfo(path).suffix();
    const UploadResult result = provider->upload(fileAt, key, contentType(path, kind));
    log_.info("uploaded file → %s", qUtf8Printable(result.url.toString(QUrl::FullyEncoded)));
    copyLink(result);
    return result;
}

std::unique_ptr<UploadProvider> UploadService::makeProvider(AppSettings& settings) {
    // The view may end with this call because makeProvider() reads all it needs into the
    // provider's config.
    AppSettingsUploadSettings view(settings);
    return makeProvider(view, std::make_shared<NetworkTransport>());
}

std::unique_ptr<UploadProvider> UploadService::makeProvider(UploadSettings& settings,
                                                            std::shared_ptr<HttpTransport> transport) {
    const CloudProvider kind = settings.cloudProvider();
    if (kind == CloudProvider::none) return nullptr;
    // A refusal isn't reported here; if it leaves a key empty, the check below returns null.
    settings.loadCloudCredentials();

    S3CompatibleProvider::Config config;
    config.accessKeyID = trimSpaces(settings.cloudAccessKeyID());
    config.secretAccessKey = trimSpaces(settings.cloudSecretAccessKey());
    config.bucket = trimSpaces(settings.cloudBucket());
    // Tested after trimming, so a field holding just spaces counts as missing.
    if (config.accessKeyID.isEmpty() || config.secretAccessKey.isEmpty() || config.bucket.isEmpty()) return nullptr;
    // A malformed public address is not an error; it merely leaves the public link unset.
    config.publicBaseURL = urlWithScheme(trimSpaces(settings.cloudPublicBaseURL()));
    config.keyPrefix = settings.cloudKeyPrefix();
    config.pathStyle = true;

    if (kind == CloudProvider::r2) {
        const QString account = trimSpaces(settings.cloudAccountID());
        if (account.isEmpty()) return nullptr;
        // The account forms the start of the host name, so one with a space inside fails the
        // validity check.
        const QUrl endpoint(QStringLiteral("https://") + account + QLatin1String(r2EndpointSuffix), QUrl::StrictMode);
        if (!endpoint.isValid() || endpoint.host().isEmpty()) return nullptr;
        config.endpoint = endpoint;
        config.region = QStringLiteral("auto");
        config.displayName = QStringLiteral("Cloudflare R2");
    } else {
        const std::optional<QUrl> endpoint = urlWithScheme(trimSpaces(settings.cloudEndpoint()));
        // The host needs its own test: "storage:9000" parses with "storage" as the scheme and no
        // host.
        if (!endpoint || endpoint->host().isEmpty()) return nullptr;
        config.endpoint = *endpoint;
        const QString region = trimSpaces(settings.cloudRegion());
        config.region = region.isEmpty() ? QStringLiteral("us-east-1") : region;
        config.displayName = QStringLiteral("S3");
    }
    return std::make_unique<S3CompatibleProvider>(std::move(config), std::move(transport));
}

QString UploadService::randomSlug(int length) {
    static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    // The terminating zero is not a letter: 63 - 1 = 62.
    constexpr quint64 count = sizeof alphabet - 1;
    // Multiply-and-shift with rejection of the low range that would favour some letters.
    constexpr quint64 threshold = (0 - count) % count;
    QRandomGenerator* random = QRandomGenerator::system();
    QString slug;
    slug.reserve(length);
    for (int i = 0; i < length; ++i) {
        // The high 64 bits of the product are the index, 0 to 61, and the low 64 bits decide
        // rejection. The threshold is 2^64 mod 62 = 16. A draw of 2^63 + 1 gives index 31 with low
        // part 62 and is kept as 'F'; 2^63 gives low part 0 and is drawn again.
        unsigned __int128 product = static_cast<unsigned __int128>(random->generate64()) * count;
        while (static_cast<quint64>(product) < threshold)
            product = static_cast<unsigned __int128>(random->generate64()) * count;
        slug.append(QLatin1Char(alphabet[static_cast<quint64>(product >> 64)]));
    }
    return slug;
}

// A null image and a failed encoder both give nullopt, which upload() turns into uploadFailed.
std::optional<QByteArray> UploadService::pngData(const QImage& image) {
    if (image.isNull()) return std::nullopt;
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG")) return std::nullopt;
    return data;
}

QString UploadService::contentType(const QString& filePath, CaptureKind kind) {
    // The kind wins over the extension; the table below serves the remaining kinds.
    if (kind == CaptureKind::gif) return QStringLiteral("image/gif");
    if (kind == CaptureKind::video) return QStringLiteral("video/mp4");
    // Our own formats first: the shared MIME database names HEIC files image/heif.
    static const std::map<QString, QString> known = {
        {"png", "image/png"}, {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"}, {"heic", "image/heic"},
        {"gif", "image/gif"}, {"mp4", "video/mp4"},  {"mov", "video/quicktime"},
    };
    const QString extension = QFileInfo(filePath).suffix().toLower();
    if (const auto found = known.find(extension); found != known.end()) return found->second;
    if (extension.isEmpty()) return QStringLiteral("application/octet-stream");
    // Matching by extension goes by the name alone, without reading the file's content.
    return QMimeDatabase().mimeTypeForFile(filePath, QMimeDatabase::MatchExtension).name();
}

}  // namespace pelvane
