#pragma once

#include <QWidget>
#include <functional>
#include <memory>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QVariantAnimation;

namespace halvor {

class ReportModel;

// The "Report a Problem" content over one model: the form while the report is written, sent or has
// failed, or a receipt (sent with its reference, or waiting for a connection). Follows every change of
// the model at once; the form's fields write back to it.
class ReportView : public QWidget {
    Q_OBJECT
public:
    ReportView(std::shared_ptr<ReportModel> model, std::function<void()> close, QWidget* parent = nullptr);

    ReportModel& model() const { return *model_; }
    bool copied() const { return copied_; }

    // The parts, for the window and for tests.
    QWidget* form() const { return form_; }
    QWidget* receipt() const { return receipt_; }
    QPlainTextEdit* messageEditor() const { return message_; }
    QLabel* placeholder() const { return placeholder_; }
    QLineEdit* emailField() const { return email_; }
    QWidget* crashRow() const { return crashRow_; }
    QLabel* crashLabel() const { return crashLabel_; }
    QPushButton* removeCrashButton() const { return removeCrash_; }
    QCheckBox* detailsToggle() const { return includeDetails_; }
    QPushButton* previewButton() const { return previewButton_; }
    QPlainTextEdit* preview() const { return preview_; }
    QLabel* consent() const { return consent_; }
    QLabel* failure() const { return failure_; }
    QPushButton* attachButton() const { return attach_; }
    QPushButton* cancelButton() const { return cancel_; }
    QPushButton* sendButton() const { return send_; }
    QWidget* sendSpinner() const { return spinner_; }
    QLabel* receiptTitle() const { return receiptTitle_; }
    QLabel* receiptSymbol() const { return receiptSymbol_; }
    QLabel* receiptText() const { return receiptText_; }
    QWidget* referenceRow() const { return referenceRow_; }
    QLabel* referenceLabel() const { return reference_; }
    QPushButton* copyButton() const { return copy_; }
    QPushButton* doneButton() const { return done_; }

    // The button that the Return key presses in the current content.
    QPushButton* defaultButton() const;

    // What the consent note says, for an application name.
    static QString consentText(const QString& appName);

signals:
    // The content switched between form and receipt (the window resizes and picks its default button).
    void contentChanged();

private:
    void buildForm();
    void buildReceipt();
    void refresh();
    void copyReference();
    void setCopied(bool value);

    std::shared_ptr<ReportModel> model_;
    std::function<void()> close_;
    bool copied_ = false;
    bool showingForm_ = true;

    QWidget* form_ = nullptr;
    QWidget* receipt_ = nullptr;
    QPlainTextEdit* message_ = nullptr;
    QLabel* placeholder_ = nullptr;
    QLineEdit* email_ = nullptr;
    QWidget* crashRow_ = nullptr;
    QLabel* crashLabel_ = nullptr;
    QPushButton* removeCrash_ = nullptr;
    QCheckBox* includeDetails_ = nullptr;
    QPushButton* previewButton_ = nullptr;
    QWidget* previewBox_ = nullptr;
    QPlainTextEdit* preview_ = nullptr;
    QVariantAnimation* previewAnimation_ = nullptr;
    QLabel* consent_ = nullptr;
    QLabel* failure_ = nullptr;
    QPushButton* attach_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QPushButton* send_ = nullptr;
    QWidget* spinner_ = nullptr;
    QLabel* receiptTitle_ = nullptr;
    QLabel* receiptSymbol_ = nullptr;
    QLabel* receiptText_ = nullptr;
    QWidget* referenceRow_ = nullptr;
    QLabel* reference_ = nullptr;
    QPushButton* copy_ = nullptr;
    QPushButton* done_ = nullptr;
};

}  // namespace halvor
