// The card's upload against a real S3 peer on loopback: two presses, two uploads, each with its notice.
#include "PanelFixture.h"
#include "../Upload/S3Peer.h"
#include "Models/AppError.h"
#include "Services/Upload/NetworkTransport.h"
#include "Services/Upload/UploadService.h"

#include <QAbstractButton>
#include <QClipboard>
#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>

using namespace pelvane;
using namespace pelvane::test;

namespace {

// Answers UploadService from fixed values, so the test runs without a stored cloud configuration.
// Just the endpoint varies, because the peer's port is known once it is running.
class PeerSettings : public UploadSettings {
public:
    explicit PeerSettings(QUrl endpoint) : endpoint_(std::move(endpoint)) {}
    CloudProvider cloudProvider() const override { return CloudProvider::s3Compatible; }
    QString cloudAccountID() const override { return {}; }
    QString cloudEndpoint() const override { return endpoint_.toString(); }
    QString cloudRegion() const override { return {}; }
    QString cloudBucket() const override { return "shots"; }
    QString cloudKeyPrefix() const override { return {}; }
    QString cloudPublicBaseURL() const override { return {}; }
    QString cloudAccessKeyID() const override { return "S3RVER"; }
    QString cloudSecretAccessKey() const override { return "S3RVER"; }
    bool loadCloudCredentials() override { return true; }

private:
    QUrl endpoint_;
};

}  // namespace

using PanelUpload = PanelFixture;

TEST_F(PanelUpload, TwoPressesUploadTwiceAndEachSaysSo) {
    S3Peer peer;
    ASSERT_NE(peer.port(), 0) << "the S3 peer did not start";
    PeerSettings peerSettings(peer.endpoint());
    SystemLinkPasteboard pasteboard;
    const QString png = writeImage("up.png", {120, 80});
    // The image is written before the store is built and settle() runs before the panel is. By the
    // time the rail is asked for the card of png, that card has to exist.
    store = std::make_unique<HistoryStore>(*settings, dir.filePath("support"));
    settle();
    HistoryPanel::Services s = services();
    // Each press gets a service and transport of its own; the two uploads share peerSettings and
    // pasteboard. Both are captured by reference, so they have to outlive the uploads.
    s.upload = [&](const QUrl& fileAt, CaptureKind kind) {
        return UploadService(peerSettings, pasteboard, std::make_shared<NetworkTransport>()).upload(fileAt, kind);
    };
    panel = std::make_unique<HistoryPanel>(s);
    showPanel();
    rail().setHovered(png);
    QAbstractButton* upload = nullptr;
    for (QAbstractButton* b : rail().card(png)->actionButtons())
        if (b->objectName() == "icloud.and.arrow.up") upload = b;
    ASSERT_TRUE(upload);
    upload->click();
    // The second click follows with no event loop turn between, so both uploads are counted as
    // running. A running upload neither blocks the button nor swallows the press.
    upload->click();
    EXPECT_EQ(panel->uploadsRunning(), 2);
    EXPECT_FALSE(panel->hiding()) << "the panel stays up";
    // qWaitFor keeps the event loop turning, which lets the notices arrive. It allows 120000 ms,
    // two minutes, and prints the collected errors if it gives up.
    ASSERT_TRUE(QTest::qWaitFor([&] { return notices.size() == 2; }, 120000)) << errors.join('\n').toStdString();
    EXPECT_TRUE(errors.isEmpty()) << errors.join('\n').toStdString();
    EXPECT_NE(notices[0].body, notices[1].body) << "two different keys";
    for (const Notice& n : notices) {
        EXPECT_EQ(n.title, "Uploaded — link copied");
        EXPECT_EQ(n.duration, 2);
        EXPECT_EQ(n.action, Notifier::Action::open(QUrl(n.body)));
        HttpRequest get;
        get.url = QUrl(n.body);
        // Fetches the object with nothing but the link from the notice, which shows that the link
        // works by itself and that the content type was stored with the upload.
        const HttpResponse back = NetworkTransport().send(get);
        EXPECT_EQ(back.status, 200);
        EXPECT_EQ(back.header("Content-Type"), "image/png");
    }
    // The link of whichever upload copied last: they run side by side.
    const QString link = QGuiApplication::clipboard()->text();
    EXPECT_TRUE(link == notices[0].body || link == notices[1].body) << link.toStdString();
}

// Without a configured provider the error notice tells what to do.
TEST_F(PanelUpload, UnconfiguredUploadTellsTheError) {
    const QString png = writeImage("up.png");
    store = std::make_unique<HistoryStore>(*settings, dir.filePath("support"));
    settle();
    HistoryPanel::Services s = services();
    // The return type is spelled out because a lambda that just throws would be deduced as void.
    s.upload = [](const QUrl&, CaptureKind) -> UploadResult { throw AppError::uploadNotConfigured(); };
    panel = std::make_unique<HistoryPanel>(s);
    showPanel();
    rail().setHovered(png);
    // With no matching button nothing is clicked, and the wait below then fails after ten seconds.
    for (QAbstractButton* b : rail().card(png)->actionButtons())
        if (b->objectName() == "icloud.and.arrow.up") b->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !errors.isEmpty(); }, 10000));
    EXPECT_EQ(errors[0], "No upload provider configured. Set one up in Settings → Cloud.");
    EXPECT_TRUE(notices.empty());
}
