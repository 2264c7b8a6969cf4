#pragma once

#include "Models/SettingsEnums.h"
#include "UI/Settings/SettingsPageBody.h"

#include <QLabel>

class QProgressBar;
class QPushButton;

namespace halvor {
class SettingsGroup;
class SettingsRow;
}  // namespace halvor

namespace pelvane {

// A label that keeps its whole text and shows as much of it as fits: one line shortened in the middle, or
// up to `maxLines` wrapped lines with the last one shortened at its end.
class FittedLabel : public QLabel {
    Q_OBJECT
public:
    explicit FittedLabel(QWidget* parent = nullptr);

    void setFullText(const QString& text, int maxLines = 1);
    const QString& fullText() const { return fullText_; }
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void fit();

    int maxLines_ = 1;
    QString fullText_;
};

// The upload target, its bucket, keys and links, and a test upload that proves them.
class CloudPage : public SettingsPageBody {
    Q_OBJECT
public:
    struct TestState {
        enum class Kind { ok, failed, idle, running };
        Kind kind = Kind::idle;
        QString text;  // ok: the link; failed: the error's text

        bool operator==(const TestState&) const = default;
    };

    explicit CloudPage(AppSettings& settings, QWidget* parent = nullptr);

    static QString providerHint(CloudProvider provider);

    // Uploads a small text object with the provider the settings describe now, off the GUI thread.
    void runTest();

    const TestState& testState() const { return testState_; }
    QPushButton* testButton() const { return testButton_; }
    FittedLabel* resultLabel() const { return result_; }
    QProgressBar* progress() const { return progress_; }
    QLabel* credentialsNotice() const { return notice_; }
    halvor::SettingsGroup* r2Bucket() const { return r2Bucket_; }
    halvor::SettingsGroup* s3Bucket() const { return s3Bucket_; }
    halvor::SettingsGroup* credentials() const { return credentials_; }
    halvor::SettingsGroup* links() const { return links_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void showModel();
    void setTestState(TestState state);
    void applyResultInk();

    halvor::SettingsRow* uploadRow_;
    halvor::SettingsGroup* r2Bucket_;
    halvor::SettingsGroup* s3Bucket_;
    halvor::SettingsGroup* credentials_;
    halvor::SettingsGroup* links_;
    QLabel* notice_;
    QWidget* testRow_;
    FittedLabel* result_;
    QProgressBar* progress_;
    QPushButton* testButton_;
    TestState testState_;
    bool bucketShown_ = false;
};

}  // namespace pelvane
