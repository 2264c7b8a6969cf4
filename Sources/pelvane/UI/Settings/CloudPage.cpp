/*
 * Lets the user choose an upload target, fill in its bucket, keys and links, and try the result
 * with a real upload. Visibility and enabled states are all derived in showModel() from the
 * settings and testState_, and it runs after a settings change, on show and after a change of test
 * state. Loading the credentials happens inside showModel() and can re-enter it, which
 * bucketShown_ keeps from looping. A test goes from runTest() to a pool thread and returns to
 * setTestState() on the main thread, which redraws the test row. FittedLabel shows the outcome
 * without letting a long link or error widen the page.
 */
#include "UI/Settings/CloudPage.h"

#include "Halvor/SettingsRow.h"
#include "Halvor/Theme.h"
#include "Halvor/ThemeButton.h"
#include "Models/AppError.h"
#include "Models/Error.h"
#include "Platform/MainThread.h"
#include "Services/Upload/UploadService.h"
#include "UI/Settings/SettingsControls.h"

#include <QHBoxLayout>
#include <QPointer>
#include <QProgressBar>
#include <QTextLayout>
#include <QThreadPool>

#include <memory>

namespace pelvane {

namespace Theme = halvor::Theme;
namespace Tile = halvor::Theme::Tile;
using halvor::SettingsGroup;
using halvor::SettingsRow;

// The Ignored horizontal policy keeps the text's own width out of the layout, so the text that
// fit() sets cannot change the width it was fitted to. Plain text keeps markup in an error message
// from being interpreted.
FittedLabel::FittedLabel(QWidget* parent) : QLabel(parent) {
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    setTextFormat(Qt::PlainText);
}

// The tooltip carries the whole text, since the label itself may show a shortened form. A maxLines
// below 1 counts as 1.
void FittedLabel::setFullText(const QString& text, int maxLines) {
    fullText_ = text;
    maxLines_ = std::max(1, maxLines);
    setToolTip(text);
    fit();
}

QSize FittedLabel::minimumSizeHint() const { return {0, QLabel::minimumSizeHint().height()}; }

// Fits again from fullText_ rather than from the text on display, so characters cut at a narrow
// width come back when the label grows.
void FittedLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    fit();
}

// The one-line case, which also handles empty text, shortens in the middle. Otherwise QTextLayout
// finds the line breaks and the lines are joined with newlines. With maxLines_ 2 and text that
// wraps to five lines, the first line is kept as laid out and the second starts where the layout's
// second line starts, running on until it is cut with an ellipsis.
void FittedLabel::fit() {
    const QFontMetricsF metrics(font());
    // At least 1, so that a label not yet given any width still has a positive width to lay out
    // against.
    const qreal width = std::max(1, contentsRect().width());
    if (maxLines_ == 1 || fullText_.isEmpty()) {
        setText(metrics.elidedText(fullText_, Qt::ElideMiddle, width));
        return;
    }
    QTextLayout layout(fullText_, font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    QStringList lines;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        // True for the last permitted line: with maxLines_ 3, once two lines are stored. The text
        // from here on is taken whole, and simplified() folds its line breaks into spaces so that
        // it stays on one line.
        if (lines.size() == maxLines_ - 1) {
            // The last line that shows takes the rest of the text, shortened at its end.
            lines << metrics.elidedText(fullText_.mid(line.textStart()).simplified(), Qt::ElideRight, width);
            break;
        }
        lines << fullText_.mid(line.textStart(), line.textLength()).trimmed();
    }
    layout.endLayout();
    setText(lines.join(u'\n'));
}

QString CloudPage::providerHint(CloudProvider provider) {
    switch (provider) {
    case CloudProvider::none: return "Enables Upload in the editor. Captures always save locally too.";
    case CloudProvider::r2:
        return "Use an R2 API token with Object Read & Write on this bucket. Links use random 10-character keys and "
               "are copied after upload.";
    case CloudProvider::s3Compatible:
        return "Any SigV4 endpoint with path-style addressing: AWS S3, Backblaze B2, MinIO, Wasabi.";
    }
    // Reached only by a value outside the enumerators; the hint is then empty.
    return {};
}

CloudPage::CloudPage(AppSettings& settings, QWidget* parent) : SettingsPageBody(settings, parent) {
    std::vector<RowField*> fields;
    // Records each field it makes, so that the change handler can refresh them all without naming
    // them.
    auto field = [&fields](const QString& prompt, Binding<QString> text, bool secure, qreal width) {
        auto* f = new RowField(prompt, std::move(text), secure, width);
        fields.push_back(f);
        return f;
    };

    auto* upload = new SettingsGroup("Upload", this);
    auto* provider = menuPicker<CloudProvider>(
        "Upload to", PELVANE_SETTING_BINDING(settings, CloudProvider, cloudProvider, CloudProvider),
        {{CloudProvider::none, "Disabled"},
         {CloudProvider::r2, "Cloudflare R2"},
         {CloudProvider::s3Compatible, "S3-compatible (AWS, B2, MinIO…)"}});
    uploadRow_ = new SettingsRow("icloud.and.arrow.up.fill", Tile::teal(), "Upload to",
                                 providerHint(settings.cloudProvider()), provider);
    upload->addRow(uploadRow_);
    addGroup(upload);

    // One Bucket group per target; the one for the chosen target shows.
    r2Bucket_ = new SettingsGroup("Bucket", this);
    r2Bucket_->addRow(new SettingsRow(
        "number", Tile::gray(), "Account ID", QString("32-character hex, in the R2 dashboard sidebar."),
        field(QString(), PELVANE_SETTING_BINDING(settings, QString, cloudAccountID, CloudAccountID), false, 220)));
    r2Bucket_->addRow(new SettingsRow(
        "archivebox.fill", Tile::blue(), "Bucket", std::nullopt,
        field("pelvane", PELVANE_SETTING_BINDING(settings, QString, cloudBucket, CloudBucket), false, 220)));
    addGroup(r2Bucket_);
    // Both Bucket groups have a field bound to cloudBucket, so the bucket name carries over when
    // the target changes between R2 and S3-compatible.
    s3Bucket_ = new SettingsGroup("Bucket", this);
    s3Bucket_->addRow(new SettingsRow(
        "server.rack", Tile::gray(), "Endpoint", std::nullopt,
        field("https://s3.us-east-1.amazonaws.com",
              PELVANE_SETTING_BINDING(settings, QString, cloudEndpoint, CloudEndpoint), false, 220)));
    s3Bucket_->addRow(new SettingsRow(
        "globe", Tile::gray(), "Region", std::nullopt,
        field("us-east-1", PELVANE_SETTING_BINDING(settings, QString, cloudRegion, CloudRegion), false, 120)));
    s3Bucket_->addRow(new SettingsRow(
        "archivebox.fill", Tile::blue(), "Bucket", std::nullopt,
        field(QString(), PELVANE_SETTING_BINDING(settings, QString, cloudBucket, CloudBucket), false, 220)));
    addGroup(s3Bucket_);

    credentials_ = new SettingsGroup("Credentials", this);
    credentials_->addRow(new SettingsRow(
        "person.badge.key.fill", Tile::orange(), "Access key ID", std::nullopt,
        field(QString(), PELVANE_SETTING_BINDING(settings, QString, cloudAccessKeyID, CloudAccessKeyID), false, 220)));
    // The keys live in a 0600 file of their own, outside the settings file.
    credentials_->addRow(new SettingsRow(
        "key.fill", Tile::orange(), "Secret access key", QString("Kept in a file only you can read."),
        field(QString(), PELVANE_SETTING_BINDING(settings, QString, cloudSecretAccessKey, CloudSecretAccessKey), true,
              220)));
    addGroup(credentials_);
    // Without it, keys typed while the keyring refuses would be lost without a word.
    notice_ = new QLabel(AppError::keychainDenied().localizedDescription(), this);
    notice_->setObjectName("credentialsNotice");
    notice_->setWordWrap(true);
    notice_->setFont(Theme::caption());
    Theme::setInk(notice_, Theme::Token::danger);
    addGroup(notice_);

    links_ = new SettingsGroup("Links", this);
    links_->addRow(new SettingsRow(
        "link", Tile::blue(), "Public URL base",
        QString("Where links point: a custom domain (recommended), the bucket's public r2.dev URL, or a CloudFront "
                "or S3 website URL on AWS."),
        field("https://shots.example.com",
              PELVANE_SETTING_BINDING(settings, QString, cloudPublicBaseURL, CloudPublicBaseURL), false, 220)));
    links_->addRow(new SettingsRow(
        "folder.fill", Tile::gray(), "Key prefix", QString("Optional folder inside the bucket."),
        field("shots", PELVANE_SETTING_BINDING(settings, QString, cloudKeyPrefix, CloudKeyPrefix), false, 120)));
    addGroup(links_);

    testRow_ = new QWidget(this);
    auto* row = new QHBoxLayout(testRow_);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    result_ = new FittedLabel(testRow_);
    result_->setObjectName("testResult");
    result_->setFont(Theme::caption());
    // applyResultInk() uses only result_ and testState_, so it can already run here, before the
    // rest of the row exists.
    Theme::follow(result_, [this] { applyResultInk(); });
    progress_ = new QProgressBar(testRow_);
    // An equal minimum and maximum of 0 makes QProgressBar show a busy indicator instead of a
    // percentage.
    progress_->setRange(0, 0);
    progress_->setTextVisible(false);
    progress_->setFixedSize(80, 6);
    testButton_ = halvor::ThemeButton::secondary("Test upload", 28, 12, QFont::Medium, testRow_);
    testButton_->setObjectName("testUpload");
    connect(testButton_, &QPushButton::clicked, this, &CloudPage::runTest);
    row->addWidget(progress_, 0, Qt::AlignVCenter);
    row->addWidget(result_, 1, Qt::AlignVCenter);
    row->addStretch(0);  // keeps the button at the trailing edge while the result line is hidden
    row->addWidget(testButton_, 0, Qt::AlignVCenter);
    addGroup(testRow_);

    // The list of fields is copied at this point, so a field() call placed after it would make a
    // field that is never refreshed.
    onChange([this, provider, fields] {
        provider->refresh();
        for (RowField* f : fields) f->refresh();
        showModel();
    });
    // Needs every group, the notice and the test row to exist, since showModel() sets the
    // visibility of them all.
    showModel();
    setTestState({});
}

void CloudPage::showEvent(QShowEvent* event) {
    SettingsPageBody::showEvent(event);
    bucketShown_ = false;  // on screen again: the keys are loaded as the Bucket group appears
    showModel();
}

// Applies the settings to the page. It may be called at any time after construction, as it derives
// everything anew apart from bucketShown_, which remembers whether the credentials were already
// loaded for this showing.
void CloudPage::showModel() {
    const CloudProvider provider = settings_.cloudProvider();
    const bool configured = provider != CloudProvider::none;
    if (configured && !bucketShown_) {
        // Set before the load, because the load comes back into this method; with the flag still
        // false it would load again without end.
        bucketShown_ = true;
        // Its answer shows below through cloudCredentialsDenied; loading sets the key fields and comes back here.
        settings_.loadCloudCredentials();
    }
    // Choosing "Disabled" clears the flag, so the next choice of a target loads the keys again.
    // Going straight from R2 to S3-compatible leaves it set and loads nothing.
    bucketShown_ = configured;

    uploadRow_->setHint(providerHint(provider));
    r2Bucket_->setVisible(provider == CloudProvider::r2);
    s3Bucket_->setVisible(provider == CloudProvider::s3Compatible);
    credentials_->setVisible(configured);
    notice_->setVisible(configured && settings_.cloudCredentialsDenied());
    links_->setVisible(configured);
    testRow_->setVisible(configured);
    // The button needs a provider that can be built from the current settings, so it follows the
    // fields as they are edited, and stays off while a test runs.
    testButton_->setEnabled(testState_.kind != TestState::Kind::running &&
                            configured && UploadService::makeProvider(settings_) != nullptr);
}

// Stores the state first, because applyResultInk() and showModel() read testState_. The result
// line and the progress bar take turns: the line is hidden while a test runs.
void CloudPage::setTestState(TestState state) {
    testState_ = std::move(state);
    const bool running = testState_.kind == TestState::Kind::running;
    testButton_->setText(running ? "Testing…" : "Test upload");
    testButton_->updateGeometry();
    progress_->setVisible(running);
    switch (testState_.kind) {
    // A link gets one line, shortened in the middle, so its start and its end both stay readable;
    // an error gets two lines.
    case TestState::Kind::ok: result_->setFullText(QStringLiteral("Uploaded · ") + testState_.text); break;
    case TestState::Kind::failed: result_->setFullText(testState_.text, 2); break;
    case TestState::Kind::idle:
    case TestState::Kind::running: result_->setFullText(QString()); break;
    }
    result_->setVisible(!running);
    applyResultInk();
    showModel();
}

// Idle and running take the success colour too, which does not show because their text is empty.
void CloudPage::applyResultInk() {
    QPalette palette = result_->palette();
    const QColor ink =
        Theme::color(testState_.kind == TestState::Kind::failed ? Theme::Token::danger : Theme::Token::success);
    palette.setColor(QPalette::WindowText, ink);
    palette.setColor(QPalette::Text, ink);
    result_->setPalette(palette);
}

// The provider is built here, before the work leaves the GUI thread, so the worker does not touch
// settings_ and later edits do not change which provider the test uses. The shared pointer keeps
// the provider alive until the upload ends.
void CloudPage::runTest() {
    std::shared_ptr<UploadProvider> provider = UploadService::makeProvider(settings_);
    // Checked again here because runTest() is public and can be called without the button.
    if (!provider || testState_.kind == TestState::Kind::running) return;
    setTestState({TestState::Kind::running, {}});
    const QString key = QStringLiteral("pelvane-test-") + UploadService::randomSlug(6) + QStringLiteral(".txt");
    // The transport waits for the store; the page may be gone by the time it has answered.
    QThreadPool::globalInstance()->start([provider, key, page = QPointer<CloudPage>(this)] {
        TestState outcome;
        // Error is caught first so that its localizedDescription() is shown; other standard
        // exceptions fall back to what().
        try {
            const UploadResult result = provider->upload(QByteArrayLiteral("pelvane upload test\n"), key, "text/plain");
            outcome = {TestState::Kind::ok, result.url.toString(QUrl::FullyEncoded)};
        } catch (const Error& error) {
            outcome = {TestState::Kind::failed, error.localizedDescription()};
        } catch (const std::exception& error) {
            outcome = {TestState::Kind::failed, QString::fromLocal8Bit(error.what())};
        }
        // The page is tested on the main thread, where widgets are destroyed, so it cannot
        // disappear between the test and the call.
        runOnMain([page, outcome] {
            if (page) page->setTestState(outcome);
        });
    });
}

}  // namespace pelvane
