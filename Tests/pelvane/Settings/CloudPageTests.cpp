// The Cloud page over a real settings file: its rows, the keys' file, and test uploads against a real S3
// peer and a scripted HTTP server on loopback.
#include "FakeHttpServer.h"
#include "PageActions.h"
#include "S3Peer.h"
#include "SettingsFixture.h"

#include "Halvor/SettingsRow.h"
#include "Halvor/Theme.h"
#include "Models/AppError.h"
#include "Models/Error.h"
#include "Platform/AppPaths.h"
#include "Platform/KeychainStore.h"
#include "Models/CredentialFile.h"
#include "Services/Upload/UploadService.h"
#include "UI/Settings/CloudPage.h"
#include "UI/Settings/SettingsRouter.h"
#include "UI/Settings/SettingsView.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QJsonArray>
#include <QJsonObject>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTest>
#include <QThreadPool>

#include <map>

using namespace pelvane;
using namespace pelvane::test;

namespace {

using Kind = CloudPage::TestState::Kind;

// Keeps its items in memory, each as the complete result a read should give. A test can therefore
// script a refusal for one account and a value for another.
class FakeKeychain : public KeychainStore {
public:
    std::map<QString, ReadResult> items;
    // Counts every read, found or not, so a test can tell whether the page asked again. Calls to
    // exists leave it alone.
    int reads = 0;
    // An account whose read is refused still counts as existing.
    bool exists(const QString& account) override { return items.count(account) > 0; }
    ReadResult read(const QString& account) override {
        ++reads;
        return items.count(account) ? items.at(account) : ReadResult::notFound();
    }
    bool remove(const QString& account) override {
        // Removing an account that is not there also reports success.
        items.erase(account);
        return true;
    }
};

class CloudPageTest : public testing::Test {
protected:
    void SetUp() override {
        // The support folder is not part of the temporary settings, so it is emptied by hand to
        // keep one test's files from reaching the next.
        QDir(AppPaths::supportFolder()).removeRecursively();
        // Installed before any page is built, because a page may read the keys while it is
        // constructed. The shared pointer refers to a fixture member, which is why TearDown clears
        // it before the fixture goes.
        KeychainStore::setShared(&keychain);
    }
    void TearDown() override {
        // A test still in flight ends before the next test's settings exist.
        QThreadPool::globalInstance()->waitForDone(120000);
        // Runs whatever the finished workers queued for this thread while the settings and the
        // fake keychain still exist. The members are destroyed only after TearDown.
        QCoreApplication::processEvents();
        KeychainStore::setShared(nullptr);
    }

    // An S3-compatible configuration at `endpoint`, complete but for what a test leaves out.
    void configure(AppSettings& settings, const QString& endpoint, const QString& secret = "S3RVER") {
        settings.setCloudProvider(CloudProvider::s3Compatible);
        settings.setCloudEndpoint(endpoint);
        settings.setCloudRegion("us-east-1");
        settings.setCloudBucket("shots");
        // Loading comes before the two keys are set, so that stored keys do not replace the ones
        // given here.
        settings.loadCloudCredentials();
        settings.setCloudAccessKeyID("S3RVER");
        settings.setCloudSecretAccessKey(secret);
    }

    // Presses the button and waits for the outcome.
    static CloudPage::TestState test(CloudPage& page) {
        // Clicking a disabled button does nothing. The state would then not be running, and the
        // wait below would return at once with the outcome of an earlier test.
        EXPECT_TRUE(page.testButton()->isEnabled());
        page.testButton()->click();
        // The click itself switches the state to running before it returns, so this cannot mistake
        // the previous outcome for the new one. The timeout is in milliseconds.
        EXPECT_TRUE(QTest::qWaitFor([&] { return page.testState().kind != Kind::running; }, 120000));
        return page.testState();
    }

    // Reads the palette, so it only sees a colour that the widget sets there.
    static QColor ink(QWidget* w) { return w->palette().color(QPalette::WindowText); }

    // Declared before the settings so that it is destroyed after them.
    FakeKeychain keychain;
    TempSettings temp;
};

QString endpointOf(quint16 port) { return QString("http://127.0.0.1:%1").arg(port); }

}  // namespace

TEST_F(CloudPageTest, RowsFollowTheTargetAndValuesSurviveDisabling) {
    CloudPage page(temp.settings);
    page.resize(700, 1000);
    page.show();
    struct Case {
        const char* target;
        bool r2, s3;
        QString hint;
    };
    // The first case comes back at the end. It checks that leaving a target hides its rows again,
    // and it leaves the provider at none for the checks after the loop.
    const Case cases[] = {
        {"Disabled", false, false, "Enables Upload in the editor. Captures always save locally too."},
        {"Cloudflare R2", true, false,
         "Use an R2 API token with Object Read & Write on this bucket. Links use random 10-character keys and are "
         "copied after upload."},
        {"S3-compatible (AWS, B2, MinIO…)", false, true,
         "Any SigV4 endpoint with path-style addressing: AWS S3, Backblaze B2, MinIO, Wasabi."},
        {"Disabled", false, false, "Enables Upload in the editor. Captures always save locally too."},
    };
    auto* target = named<MenuPicker>(&page, "Upload to");
    EXPECT_EQ(itemTexts(target), (QStringList{"Disabled", "Cloudflare R2", "S3-compatible (AWS, B2, MinIO…)"}));
    auto* uploadRow = qobject_cast<halvor::SettingsRow*>(target->parentWidget());
    // Stops the test here because the loop reads the hint through this pointer.
    ASSERT_TRUE(uploadRow && uploadRow->hintLabel());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        choose(target, c.target);
        const bool any = c.r2 || c.s3;
        EXPECT_EQ(page.r2Bucket()->isVisible(), c.r2);
        EXPECT_EQ(page.s3Bucket()->isVisible(), c.s3);
        EXPECT_EQ(page.credentials()->isVisible(), any);
        EXPECT_EQ(page.links()->isVisible(), any);
        EXPECT_EQ(page.testButton()->isVisible(), any);
        EXPECT_EQ(uploadRow->hintLabel()->text(), c.hint);
        // Fields are filled only while their own target is chosen. The bucket typed here for R2
        // has to turn up later in the S3 group.
        if (c.r2) {
            typeInto(named<RowField>(&page, "Account ID"), "abc123");
            typeInto(named<RowField>(&page, "pelvane"), "bucket-1");
        }
        if (c.s3) {
            typeInto(named<RowField>(&page, "https://s3.us-east-1.amazonaws.com"), "https://minio.example:9000");
            typeInto(named<RowField>(&page, "shots"), "pics/");
        }
    }
    EXPECT_EQ(temp.settings.cloudProvider(), CloudProvider::none);
    // Choosing Disabled changes the provider alone; the account typed earlier stays.
    EXPECT_EQ(temp.settings.cloudAccountID(), "abc123");
    choose(target, "S3-compatible (AWS, B2, MinIO…)");
    EXPECT_EQ(named<RowField>(&page, "https://s3.us-east-1.amazonaws.com")->text(), "https://minio.example:9000");
    EXPECT_EQ(named<RowField>(page.s3Bucket(), "Bucket")->text(), "bucket-1") << "one bucket for both targets";
    EXPECT_EQ(named<RowField>(&page, "shots")->text(), "pics/");
    choose(target, "Cloudflare R2");
    EXPECT_EQ(named<RowField>(&page, "Account ID")->text(), "abc123");
    // A second reader on the same path shows what reached the disk, not what the page's own
    // settings hold in memory.
    UserDefaults stored(temp.store.filePath());
    EXPECT_EQ(stored.string("settings.cloud.accountID"), QString("abc123"));
    EXPECT_EQ(stored.string("settings.cloud.endpoint"), QString("https://minio.example:9000"));
    EXPECT_EQ(stored.string("settings.cloud.keyPrefix"), QString("pics/"));
}

TEST_F(CloudPageTest, EachFieldWritesItsSettingAndTheKeysTheirFile) {
    // The target is chosen before the page is built, so the page already needs the keys during
    // construction. It is never shown in this test.
    temp.settings.setCloudProvider(CloudProvider::s3Compatible);
    CloudPage page(temp.settings);
    EXPECT_TRUE(temp.settings.cloudCredentialsLoaded()) << "loaded as the Bucket group appears";
    auto field = [](const QString& name, const char* text) {
        // The field is looked up when the action runs, not when the table is filled. Both captures
        // outlive the call that made them: the name is copied and the text is a string literal.
        return [name, text](QWidget* p) { typeInto(named<RowField>(p, name), text); };
    };
    // An empty key list is a demand too: typing into the two key fields must change nothing in the
    // settings file.
    expectEachWritesItsKeys(temp, page, {
        {"endpoint", field("https://s3.us-east-1.amazonaws.com", "http://127.0.0.1:9"), {"settings.cloud.endpoint"}},
        {"region", field("us-east-1", "eu-west-2"), {"settings.cloud.region"}},
        {"bucket", field("Bucket", "b"), {"settings.cloud.bucket"}},
        {"public base", field("https://shots.example.com", "https://cdn.example"), {"settings.cloud.publicBaseURL"}},
        {"prefix", field("shots", "p/"), {"settings.cloud.keyPrefix"}},
        // The keys stay out of the settings file.
        {"access key", field("Access key ID", "AKID"), {}},
        {"secret", field("Secret access key", "s3cr3t"), {}},
    });
    // Both keys were typed one after the other, so the file must hold the pair and not just the
    // last one written.
    const auto keys = CredentialFile::load();
    ASSERT_TRUE(keys);
    EXPECT_EQ(keys->accessKeyID, "AKID");
    EXPECT_EQ(keys->secretAccessKey, "s3cr3t");
    // Looks at the names of the stored keys, not at their values, and ignores case so that a name
    // such as SecretKey would be caught.
    EXPECT_FALSE(UserDefaults(temp.store.filePath()).keys().join(' ').contains("secret", Qt::CaseInsensitive));

    // The secret never shows in clear; its row says where it is kept.
    RowField* secret = named<RowField>(&page, "Secret access key");
    ASSERT_TRUE(secret);
    EXPECT_TRUE(secret->secure());
    // The flag above is the field's own; this checks what the line edit really does with the text.
    EXPECT_EQ(secret->echoMode(), QLineEdit::Password);
    EXPECT_FALSE(named<RowField>(&page, "Access key ID")->secure());
    EXPECT_EQ(secret->width(), 220);
    auto* row = qobject_cast<halvor::SettingsRow*>(secret->parentWidget());
    ASSERT_TRUE(row && row->hintLabel());
    EXPECT_EQ(row->titleLabel()->text(), "Secret access key");
    EXPECT_EQ(row->hintLabel()->text(), "Kept in a file only you can read.");
    EXPECT_EQ(named<RowField>(&page, "us-east-1")->width(), 120);
}

TEST_F(CloudPageTest, TheTestButtonWaitsForACompleteConfiguration) {
    struct Case {
        const char* what;
        CloudProvider provider;
        QString account, endpoint, bucket, accessKey, secret;
        bool enabled;
    };
    // Each target ignores what belongs to the other: R2 is complete without an endpoint and S3
    // without an account. The incomplete rows fill in the other target's value to show that it
    // does not make up for the missing one. An account of spaces counts as empty, and an endpoint
    // needs its scheme.
    const Case cases[] = {
        {"disabled", CloudProvider::none, "acc", "https://s3.example", "b", "k", "s", false},
        {"r2 complete", CloudProvider::r2, "0123abcd", "", "b", "k", "s", true},
        {"r2 without account", CloudProvider::r2, "", "https://s3.example", "b", "k", "s", false},
        {"r2 account of spaces", CloudProvider::r2, "  ", "", "b", "k", "s", false},
        {"r2 without bucket", CloudProvider::r2, "0123abcd", "", "", "k", "s", false},
        {"s3 complete", CloudProvider::s3Compatible, "", "https://s3.example", "b", "k", "s", true},
        {"s3 without endpoint", CloudProvider::s3Compatible, "acc", "", "b", "k", "s", false},
        {"s3 endpoint without scheme", CloudProvider::s3Compatible, "", "s3.example", "b", "k", "s", false},
        {"s3 without access key", CloudProvider::s3Compatible, "", "https://s3.example", "b", "", "s", false},
        {"s3 without secret", CloudProvider::s3Compatible, "", "https://s3.example", "b", "k", "", false},
    };
    CloudPage page(temp.settings);
    page.show();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // One page goes through all the cases, and each setter may update it. In between it sees a
        // mix of two cases, so only the state after the last setter is checked.
        temp.settings.setCloudProvider(c.provider);
        temp.settings.setCloudAccountID(c.account);
        temp.settings.setCloudEndpoint(c.endpoint);
        temp.settings.setCloudBucket(c.bucket);
        temp.settings.setCloudAccessKeyID(c.accessKey);
        temp.settings.setCloudSecretAccessKey(c.secret);
        // No events are processed before this, so the button has to follow the settings at once.
        EXPECT_EQ(page.testButton()->isEnabled(), c.enabled);
        // The button and makeProvider must agree on what complete means. If they drifted apart,
        // the button could start a test with no provider, or stay off for a configuration that
        // works.
        EXPECT_EQ(page.testButton()->isEnabled(), UploadService::makeProvider(temp.settings) != nullptr);
        // A disabled button does nothing even when asked directly.
        if (!c.enabled) {
            // Calls the test directly, past the disabled button, so the method needs its own check
            // of the configuration.
            page.runTest();
            EXPECT_EQ(page.testState().kind, Kind::idle);
        }
    }
}

TEST_F(CloudPageTest, RefusedKeysAreToldOnThePage) {
    // Only the access key is refused while the secret can be read: one refusal is enough for the
    // notice.
    keychain.items[KeychainStore::accessKeyAccount] = KeychainStore::ReadResult::denied(-1);
    keychain.items[KeychainStore::secretKeyAccount] = KeychainStore::ReadResult::value("old");
    temp.settings.setCloudProvider(CloudProvider::r2);
    CloudPage page(temp.settings);
    // The count is kept to compare with the one after showing. A refused read must not be
    // remembered as a finished load, or the page would never ask again.
    const int afterBuild = keychain.reads;
    EXPECT_GT(afterBuild, 0) << "asked as the page is built";
    page.show();
    EXPECT_GT(keychain.reads, afterBuild) << "asked again as it comes on screen";
    EXPECT_TRUE(page.credentialsNotice()->isVisible());
    EXPECT_EQ(page.credentialsNotice()->text(), AppError::keychainDenied().localizedDescription());
    EXPECT_EQ(ink(page.credentialsNotice()), halvor::Theme::color(halvor::Theme::Token::danger));
    page.resize(620, 700);
    saveArtifact(&page, "cloud-page-keyring-refused.png");

    // Unlocked: the next time the page comes on screen the keys move and the notice goes.
    keychain.items[KeychainStore::accessKeyAccount] = KeychainStore::ReadResult::value("AKID");
    // Showing a page that is already visible does nothing, so it is hidden first to bring it on
    // screen anew.
    page.hide();
    page.show();
    EXPECT_FALSE(page.credentialsNotice()->isVisible());
    EXPECT_EQ(temp.settings.cloudAccessKeyID(), "AKID");
    EXPECT_EQ(named<RowField>(&page, "Access key ID")->text(), "AKID");
    ASSERT_TRUE(CredentialFile::load());
    // The secret could be read from the start. Once the access key can be read as well, the file
    // has to hold both.
    EXPECT_EQ(CredentialFile::load()->secretAccessKey, "old");
}

TEST_F(CloudPageTest, ATestUploadReachesTheStore) {
    S3Peer peer;
    ASSERT_NE(peer.port(), 0) << "the S3 peer did not start (node, s3rver installed?)";
    configure(temp.settings, endpointOf(peer.port()));
    temp.settings.setCloudKeyPrefix("tests/");
    CloudPage page(temp.settings);
    page.resize(620, 1000);
    page.show();

    // Clicked directly and not through the helper, which would wait until the end and miss the
    // running state.
    page.testButton()->click();
    EXPECT_EQ(page.testState().kind, Kind::running);
    EXPECT_EQ(page.testButton()->text(), "Testing…");
    EXPECT_FALSE(page.testButton()->isEnabled());
    EXPECT_TRUE(page.progress()->isVisible());
    // Edits made during the test leave it alone; the button stays off until it ends.
    typeInto(named<RowField>(page.s3Bucket(), "Bucket"), "elsewhere");
    EXPECT_FALSE(page.testButton()->isEnabled());
    ASSERT_TRUE(QTest::qWaitFor([&] { return page.testState().kind != Kind::running; }, 120000));

    ASSERT_EQ(page.testState().kind, Kind::ok) << page.testState().text.toStdString();
    const QString link = page.testState().text;
    // The configured prefix, then a fixed name with six random letters or digits, as in
    // tests/pelvane-test-a1B2c3.txt.
    const QRegularExpression key("^tests/pelvane-test-[A-Za-z0-9]{6}\\.txt$");
    // The link must still name the bucket shots although the field now says elsewhere. The test
    // upload uses the configuration as it was at the click, not as it is at the end.
    const QString prefix = endpointOf(peer.port()) + "/shots/";
    ASSERT_TRUE(link.startsWith(prefix)) << link.toStdString();
    EXPECT_TRUE(key.match(link.mid(prefix.size())).hasMatch()) << link.toStdString();
    // Fetches the object through the link the page shows, so the link itself is tested and not
    // only the upload.
    const HttpResponse object = peer.get(QUrl(link));
    EXPECT_EQ(object.status, 200);
    EXPECT_EQ(object.body, "pelvane upload test\n");
    // 19 characters and the line break.
    EXPECT_EQ(object.body.size(), 20);
    EXPECT_EQ(object.header("Content-Type"), "text/plain");
    int puts = 0;
    // The peer's log can hold other requests, such as the fetch above, so only the PUTs are
    // counted.
    for (const QJsonValue& entry : peer.requests()) {
        const QJsonObject request = entry.toObject();
        if (request["method"].toString() != "PUT") continue;
        ++puts;
        EXPECT_EQ(request["verdict"].toString(), "ok");
        // The log holds the path as it was sent, so the link's path is compared in its encoded
        // form.
        EXPECT_EQ(request["url"].toString(), QUrl(link).path(QUrl::FullyEncoded));
    }
    EXPECT_EQ(puts, 1);

    // fullText is the whole message, while text, used further down, is what fits in the label
    // after shortening.
    EXPECT_EQ(page.resultLabel()->fullText(), "Uploaded · " + link);
    EXPECT_TRUE(page.resultLabel()->isVisible());
    EXPECT_FALSE(page.progress()->isVisible());
    EXPECT_EQ(page.testButton()->text(), "Test upload");
    EXPECT_TRUE(page.testButton()->isEnabled());
    EXPECT_EQ(ink(page.resultLabel()), halvor::Theme::color(halvor::Theme::Token::success));
    // Too long for its room: one line, shortened in the middle.
    page.resize(360, 1000);
    // The label shortens its text for its width, and the new width reaches it only once the event
    // loop has run the layout.
    QTest::qWait(20);
    const QString shown = page.resultLabel()->text();
    EXPECT_FALSE(shown.contains('\n'));
    EXPECT_TRUE(shown.startsWith("Uploaded · ")) << shown.toStdString();
    EXPECT_TRUE(shown.contains(u'…')) << shown.toStdString();
    // Shortening in the middle keeps both ends, so the file's extension is still readable.
    EXPECT_TRUE(shown.endsWith(".txt")) << shown.toStdString();
    // Text widths are fractional and the label's width is a whole number, hence the half pixel.
    EXPECT_LE(QFontMetricsF(page.resultLabel()->font()).horizontalAdvance(shown),
              page.resultLabel()->contentsRect().width() + 0.5);

    // A wrong secret: the store's refusal, in the danger colour, on at most two lines.
    temp.settings.setCloudBucket("shots");
    // The bucket is set back first because the field was edited during the upload above. That
    // leaves the secret as the only thing wrong, and the refusal can only be about the signature.
    temp.settings.setCloudSecretAccessKey("wrong");
    const CloudPage::TestState refused = test(page);
    EXPECT_EQ(refused.kind, Kind::failed);
    EXPECT_EQ(refused.text, "Upload failed: HTTP 403: The request signature we calculated does not match the "
                            "signature you provided.");
    EXPECT_EQ(page.resultLabel()->fullText(), refused.text);
    EXPECT_EQ(ink(page.resultLabel()), halvor::Theme::color(halvor::Theme::Token::danger));
    // The page is still 360 wide here, so the message needs its second line, which means exactly
    // one line break.
    EXPECT_EQ(page.resultLabel()->text().count('\n'), 1) << page.resultLabel()->text().toStdString();
    page.resize(1400, 1000);
    QTest::qWait(20);
    EXPECT_EQ(page.resultLabel()->text(), refused.text) << "the whole text where it fits";
}

TEST_F(CloudPageTest, EachFailureIsShownAsItsText) {
    quint16 closedPort = 0;
    {
        QTcpServer probe;
        // Port 0 lets the system pick a free port. The probe closes at the end of the block, which
        // leaves a port number that nothing listens on.
        probe.listen(QHostAddress::LocalHost, 0);
        closedPort = probe.serverPort();
    }
    // What the transport itself says about a refused connection.
    QString refusedText;
    {
        configure(temp.settings, endpointOf(closedPort));
        try {
            // The same upload is made once without the page, on this thread, to learn the
            // transport's own wording instead of fixing it here. If nothing were thrown, the text
            // would stay empty and the check below would stop the test.
            UploadService::makeProvider(temp.settings)->upload("x", "k.txt", "text/plain");
        } catch (const Error& error) {
            refusedText = error.localizedDescription();
        }
        ASSERT_FALSE(refusedText.isEmpty());
    }
    struct Case {
        const char* what;
        std::optional<FakeHttpServer::Reply> reply;  // none: nothing listens
        QString text;
    };
    // From an XML body only the Message text is shown, so the Code element in the first case
    // leaves no trace. A plain body is shown as it is, and an answer that is not HTTP has no
    // status to show.
    const Case cases[] = {
        {"403", FakeHttpServer::reply(403, "Forbidden", "<Error><Code>AccessDenied</Code><Message>Access Denied"
                                                       "</Message></Error>"),
         "Upload failed: HTTP 403: Access Denied"},
        {"404 bucket", FakeHttpServer::reply(404, "Not Found", "<Error><Message>The specified bucket does not exist"
                                                               "</Message></Error>"),
         "Upload failed: HTTP 404: The specified bucket does not exist"},
        {"500 plain", FakeHttpServer::reply(500, "Internal Server Error", "overloaded"),
         "Upload failed: HTTP 500: overloaded"},
        {"not http", FakeHttpServer::Reply{"SSH-2.0-OpenSSH_9.2\r\n\r\nnot a web server\r\n", false},
         "Upload failed: No HTTP response"},
        {"refused", std::nullopt, refusedText},
    };
    // The page is shared by all the cases, so each outcome has to replace the one before it.
    CloudPage page(temp.settings);
    page.resize(620, 1000);
    page.show();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new server for each case, so that its first request belongs to this case. For the
        // refused connection it also runs, but the endpoint points at the closed port instead.
        FakeHttpServer server;
        if (c.reply) server.enqueue(*c.reply);
        temp.settings.setCloudEndpoint(endpointOf(c.reply ? server.port() : closedPort));
        const CloudPage::TestState state = test(page);
        EXPECT_EQ(state.kind, Kind::failed);
        EXPECT_EQ(state.text, c.text);
        EXPECT_EQ(page.resultLabel()->fullText(), c.text);
        EXPECT_EQ(ink(page.resultLabel()), halvor::Theme::color(halvor::Theme::Token::danger));
        if (c.reply) {
            // The network layer tries again when a connection closes without an answer.
            ASSERT_FALSE(server.requests().empty());
            // No key prefix is configured here, so the file name follows the bucket directly.
            EXPECT_TRUE(server.requests()[0].startsWith("PUT /shots/pelvane-test-"));
            EXPECT_TRUE(server.requests()[0].contains("\r\nContent-Type: text/plain\r\n"));
            // The empty line ends the headers, so this checks that the body is exactly the test
            // text.
            EXPECT_TRUE(server.requests()[0].endsWith("\r\n\r\npelvane upload test\n"));
        }
    }
}

TEST_F(CloudPageTest, ThePageMayGoWhileATestIsInFlight) {
    // Held by pointer so that it can be shut down in the middle of the test, while the upload is
    // still waiting.
    auto server = std::make_unique<FakeHttpServer>();
    server->enqueue({{}, false, true});  // never answers
    configure(temp.settings, endpointOf(server->port()));
    // The guarded pointer turns null when the page is deleted, which the test checks near its end.
    QPointer<CloudPage> page = new CloudPage(temp.settings);
    page->resize(620, 700);
    page->show();
    page->testButton()->click();
    // Only a request that has arrived proves that the upload is under way. Deleting the page
    // sooner might only test an upload that had not begun.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !server->requests().empty(); }, 60000));
    saveArtifact(page, "cloud-page-testing.png");
    delete page;
    // The store goes too: the upload fails and its outcome finds no page.
    server.reset();
    // The worker is waiting for an answer that never comes, so it can end only after the server
    // above is gone. Waiting before that step would run into the timeout or last until the
    // transport gave up.
    EXPECT_TRUE(QThreadPool::globalInstance()->waitForDone(120000));
    // An outcome queued for the deleted page is handled here, where using the old page would show.
    QCoreApplication::processEvents();
    EXPECT_TRUE(page.isNull());
    // A new page starts idle.
    CloudPage again(temp.settings);
    // The outcome belongs to a page and not to the settings, so the failed upload leaves nothing
    // behind for the next one.
    EXPECT_EQ(again.testState().kind, Kind::idle);
    EXPECT_TRUE(again.testButton()->isEnabled());
    EXPECT_TRUE(again.resultLabel()->fullText().isEmpty());
}

TEST_F(CloudPageTest, BothAppearances) {
    // This endpoint only completes the configuration; each picture below puts its own server in
    // its place.
    configure(temp.settings, "https://s3.us-east-1.amazonaws.com");
    temp.settings.setCloudKeyPrefix("shots/");
    temp.settings.setCloudPublicBaseURL("https://shots.example.com");
    SettingsRouter router;
    for (auto scheme : {halvor::Appearance::Scheme::light, halvor::Appearance::Scheme::dark}) {
        SchemeGuard guard(scheme);
        const QString suffix = scheme == halvor::Appearance::Scheme::dark ? "dark" : "light";
        for (const bool failed : {false, true}) {
            // One server for each picture, with a single scripted answer for the one test upload
            // it will get.
            FakeHttpServer server;
            if (failed)
                server.enqueue(FakeHttpServer::reply(
                    403, "Forbidden",
                    "<Error><Message>The AWS Access Key Id you provided does not exist in our records, so this "
                    "request was refused by the store before it looked at the bucket.</Message></Error>"));
            else
                server.enqueue(FakeHttpServer::reply(200, "OK", ""));
            temp.settings.setCloudEndpoint(endpointOf(server.port()));
            // The long base makes the success link too long for its row, and the long refusal does
            // the same for the failure. The pictures thus show both ways of fitting a text.
            temp.settings.setCloudPublicBaseURL(failed ? "" : "https://shots.example.com/a/rather/long/path/for/links");
            SettingsView view(temp.settings, router);
            router.setPage(SettingsTab::cloud);
            view.resize(780, 1000);
            view.show();
            auto* page = view.findChild<CloudPage*>();
            ASSERT_TRUE(page);
            // The outcome is left unchecked, since this test is about the pictures. The call is
            // needed because it returns only when the result is on the page.
            test(*page);
            QTest::qWait(20);  // the layout settles
            const QImage image =
                saveArtifact(&view, QString("cloud-page-%1-%2.png").arg(failed ? "failed" : "ok", suffix));
            // Contents that need more room would push the window past the size asked for, and the
            // picture would no longer be 780 by 1000.
            EXPECT_EQ(image.size(), QSize(780, 1000));
        }
    }
}
