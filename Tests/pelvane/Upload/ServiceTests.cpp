#include "ThrownText.h"
#include "Models/AppError.h"
#include "Models/AppSettings.h"
#include "Platform/UserDefaults.h"
#include "ScriptedTransport.h"
#include "Services/Upload/S3CompatibleProvider.h"
#include "Services/Upload/UploadService.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QImage>
#include <QTemporaryDir>

#include <set>

using namespace pelvane;
using pelvane::test::ScriptedTransport;

namespace {

using test::thrownText;

// Settings held in fields, counting every read of the keys and every credentials load.
class CountingSettings : public UploadSettings {
public:
    CloudProvider provider = CloudProvider::s3Compatible;
    QString accountID, endpoint = "http://127.0.0.1:9000", region, bucket = "shots", keyPrefix, publicBaseURL;
    QString accessKeyID = "AK", secretAccessKey = "SK";
    bool credentialsLoad = true;
    mutable int keyReads = 0;
    int loads = 0;

    CloudProvider cloudProvider() const override { return provider; }
    QString cloudAccountID() const override { return accountID; }
    QString cloudEndpoint() const override { return endpoint; }
    QString cloudRegion() const override { return region; }
    QString cloudBucket() const override { return bucket; }
    QString cloudKeyPrefix() const override { return keyPrefix; }
    QString cloudPublicBaseURL() const override { return publicBaseURL; }
    QString cloudAccessKeyID() const override { return ++keyReads, accessKeyID; }
    QString cloudSecretAccessKey() const override { return ++keyReads, secretAccessKey; }
    bool loadCloudCredentials() override { return ++loads, credentialsLoad; }
};

class RecordingPasteboard : public LinkPasteboard {
public:
    void copyLink(const QString& link) override { links.push_back(link); }
    std::vector<QString> links;
};

QImage smallImage() {
    QImage image(4, 3, QImage::Format_ARGB32);
    image.fill(Qt::red);
    return image;
}

TEST(UploadService, PreconditionsInOrder) {
    const QString notConfigured = AppError::uploadNotConfigured().localizedDescription();
    {
        CountingSettings settings;
        settings.provider = CloudProvider::none;
        RecordingPasteboard pasteboard;
        UploadService service(settings, pasteboard, std::make_shared<ScriptedTransport>());
        EXPECT_EQ(thrownText([&] { service.upload(smallImage()); }), notConfigured);
        EXPECT_EQ(settings.loads, 0);
        EXPECT_EQ(settings.keyReads, 0);
    }
    {
        CountingSettings settings;
        settings.credentialsLoad = false;
        RecordingPasteboard pasteboard;
        UploadService service(settings, pasteboard, std::make_shared<ScriptedTransport>());
        EXPECT_EQ(thrownText([&] { service.upload(smallImage()); }), AppError::keychainDenied().localizedDescription());
        EXPECT_EQ(settings.keyReads, 0);
    }
    {
        CountingSettings settings;
        settings.bucket = "  ";
        RecordingPasteboard pasteboard;
        auto transport = std::make_shared<ScriptedTransport>();
        UploadService service(settings, pasteboard, transport);
        EXPECT_EQ(thrownText([&] { service.upload(QUrl::fromLocalFile("/nonexistent.png"), CaptureKind::image); }),
                  notConfigured);
        EXPECT_TRUE(transport->seen().empty());
        EXPECT_TRUE(pasteboard.links.empty());
    }
}

TEST(UploadService, MakeProviderFromSettings) {
    struct Case {
        const char* name;
        std::function<void(CountingSettings&)> change;
        bool made;
        const char* endpoint = "";
        const char* region = "";
    };
    const Case cases[] = {
        {"defaults", [](auto&) {}, true, "http://127.0.0.1:9000", "us-east-1"},
        {"blank keys", [](auto& s) { s.accessKeyID = " \t"; }, false},
        {"blank secret", [](auto& s) { s.secretAccessKey = "\u00a0"; }, false},
        {"blank bucket", [](auto& s) { s.bucket = ""; }, false},
        {"bare host", [](auto& s) { s.endpoint = "store.example"; }, false},
        {"host and port only", [](auto& s) { s.endpoint = "localhost:9000"; }, false},
        {"trimmed endpoint and region", [](auto& s) { s.endpoint = " https://s.example:9000 "; s.region = "\teu-1 "; },
         true, "https://s.example:9000", "eu-1"},
        {"r2 without account", [](auto& s) { s.provider = CloudProvider::r2; }, false},
        {"r2", [](auto& s) { s.provider = CloudProvider::r2; s.accountID = " acc123 "; s.region = "eu-1"; },
         true, "https://acc123.r2.cloudflarestorage.com", "auto"},
        {"none", [](auto& s) { s.provider = CloudProvider::none; }, false},
    };
    for (const Case& c : cases) {
        CountingSettings settings;
        c.change(settings);
        const auto provider = UploadService::makeProvider(settings, std::make_shared<ScriptedTransport>());
        SCOPED_TRACE(c.name);
        ASSERT_EQ(provider != nullptr, c.made);
        if (!provider) continue;
        const auto& config = dynamic_cast<const S3CompatibleProvider&>(*provider).config();
        EXPECT_EQ(config.endpoint.toString(), c.endpoint);
        EXPECT_EQ(config.region, c.region);
        EXPECT_TRUE(config.pathStyle);
        EXPECT_EQ(provider->displayName(), settings.provider == CloudProvider::r2 ? "Cloudflare R2" : "S3");
    }

    CountingSettings settings;
    settings.accessKeyID = " AK\t";
    settings.secretAccessKey = "SK\n";
    settings.bucket = " shots ";
    settings.keyPrefix = " /pics/ ";
    settings.publicBaseURL = "cdn.example/x";
    auto provider = UploadService::makeProvider(settings, std::make_shared<ScriptedTransport>());
    auto config = dynamic_cast<const S3CompatibleProvider&>(*provider).config();
    EXPECT_EQ(config.accessKeyID, "AK");
    EXPECT_EQ(config.secretAccessKey, "SK\n");  // a line break is not trimmed
    EXPECT_EQ(config.bucket, "shots");
    EXPECT_EQ(config.keyPrefix, " /pics/ ");
    EXPECT_EQ(config.publicBaseURL, std::nullopt);
    EXPECT_EQ(settings.loads, 1);

    settings.publicBaseURL = " https://cdn.example/x ";
    provider = UploadService::makeProvider(settings, std::make_shared<ScriptedTransport>());
    EXPECT_EQ(dynamic_cast<const S3CompatibleProvider&>(*provider).config().publicBaseURL, QUrl("https://cdn.example/x"));
}

TEST(UploadService, KeysContentTypesAndTheLink) {
    QTemporaryDir dir;
    const struct {
        const char* file;
        CaptureKind kind;
        const char* contentType;
        const char* keyEnd;
    } cases[] = {
        {"clip.mov", CaptureKind::video, "video/mp4", ".mov"},
        {"anim.GIF", CaptureKind::gif, "image/gif", ".GIF"},
        {"shot.png", CaptureKind::image, "image/png", ".png"},
        {"shot.heic", CaptureKind::image, "image/heic", ".heic"},
        {"shot.JPG", CaptureKind::image, "image/jpeg", ".JPG"},
        {"notes.txt", CaptureKind::text, "text/plain", ".txt"},
        {"shot.zzqx", CaptureKind::image, "application/octet-stream", ".zzqx"},
        {"noextension", CaptureKind::image, "application/octet-stream", "."},
    };
    for (const auto& c : cases) {
        const QString path = dir.filePath(c.file);
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("content");
        file.close();

        CountingSettings settings;
        settings.keyPrefix = "pics";
        RecordingPasteboard pasteboard;
        auto transport = std::make_shared<ScriptedTransport>();
        UploadService service(settings, pasteboard, transport);
        const UploadResult result = service.upload(QUrl::fromLocalFile(path), c.kind);
        SCOPED_TRACE(c.file);
        const HttpRequest& put = transport->seen().at(0).request;
        EXPECT_EQ(put.header("Content-Type"), c.contentType);
        const QString stem = result.key.mid(5, 10);
        EXPECT_TRUE(result.key.startsWith("pics/"));
        EXPECT_EQ(result.key.mid(15), c.keyEnd);
        EXPECT_EQ(stem.size(), 10);
        ASSERT_EQ(pasteboard.links.size(), 1u);
        EXPECT_EQ(pasteboard.links[0], "http://127.0.0.1:9000/shots/" + result.key);
    }
}

TEST(UploadService, ImageUploadSendsPngAndFailureLeavesThePasteboard) {
    CountingSettings settings;
    RecordingPasteboard pasteboard;
    auto transport = std::make_shared<ScriptedTransport>();
    UploadService service(settings, pasteboard, transport);
    const UploadResult result = service.upload(smallImage());
    const HttpRequest& put = transport->seen().at(0).request;
    EXPECT_EQ(put.header("Content-Type"), "image/png");
    EXPECT_TRUE(result.key.endsWith(".png"));
    QImage back;
    EXPECT_TRUE(back.loadFromData(put.body, "PNG"));
    EXPECT_EQ(back.size(), QSize(4, 3));
    EXPECT_EQ(pasteboard.links.size(), 1u);

    transport->handler = [](const HttpRequest&, int) { return HttpResponse{403, {}, "<Message>Access Denied</Message>"}; };
    EXPECT_EQ(thrownText([&] { service.upload(smallImage()); }), "Upload failed: HTTP 403: Access Denied");
    EXPECT_EQ(thrownText([&] { service.upload(QImage()); }), "Upload failed: PNG encode failed");
    EXPECT_EQ(pasteboard.links.size(), 1u);
}

TEST(UploadService, RandomSlug) {
    EXPECT_EQ(UploadService::randomSlug(0), "");
    std::set<QString> seen;
    std::set<QChar> letters;
    for (int i = 0; i < 2000; ++i) {
        const QString slug = UploadService::randomSlug(10);
        ASSERT_EQ(slug.size(), 10);
        for (const QChar c : slug) {
            ASSERT_TRUE(c.isDigit() || (c.unicode() < 128 && c.isLetter())) << qPrintable(slug);
            letters.insert(c);
        }
        seen.insert(slug);
    }
    EXPECT_EQ(seen.size(), 2000u);
    EXPECT_EQ(letters.size(), 62u);  // 20000 draws reach every letter of the alphabet
}

TEST(UploadService, ReadsTheApplicationSettings) {
    QTemporaryDir dir;
    UserDefaults store(dir.filePath("settings.json"));
    AppSettings app(store, dir.filePath("autostart.desktop"));
    app.setCloudProvider(CloudProvider::s3Compatible);
    app.setCloudEndpoint("http://127.0.0.1:9000");
    app.setCloudBucket("shots");
    app.setCloudKeyPrefix("p");
    EXPECT_EQ(UploadService::makeProvider(app), nullptr);  // no keys yet
    app.setCloudAccessKeyID("AK");
    app.setCloudSecretAccessKey("SK");
    const auto provider = UploadService::makeProvider(app);
    ASSERT_NE(provider, nullptr);
    const auto& config = dynamic_cast<const S3CompatibleProvider&>(*provider).config();
    EXPECT_EQ(config.accessKeyID, "AK");
    EXPECT_EQ(config.keyPrefix, "p");
    EXPECT_EQ(config.region, "us-east-1");
}

}  // namespace
