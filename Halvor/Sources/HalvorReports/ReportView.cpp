/*
 * Shows a report model as a form and, once the report is sent or saved for later, as a receipt
 * that takes the form's place. Control runs in a circle: widgets pass the user's input to the
 * model, the model emits changed(), and refresh() brings the widgets in line with the model.
 * Signals are blocked where refresh() writes into an input, so the circle ends there. The switch
 * to the receipt happens once and goes one way; from then on refresh() leaves the form alone.
 */
#include "HalvorReports/ReportView.h"

#include "Halvor/SymbolIcon.h"
#include "HalvorReports/ReportModel.h"
#include "HalvorReports/Reports.h"

#include <QCheckBox>
#include <QClipboard>
#include <QEasingCurve>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTextLayout>
#include <QTimer>
#include <QVBoxLayout>
#include <QVariantAnimation>

namespace halvor {

namespace {

// The view is fixed to this width, and the text cuts further down are worked out from it: less the
// 20 pixel margins on both sides, 480 remain for content.
constexpr int formWidth = 520;
constexpr int previewHeight = 170;

QColor secondaryInk(const QWidget* widget) {
    QColor color = widget->palette().color(QPalette::WindowText);
    color.setAlphaF(0.62);
    return color;
}

// Sets three roles because labels draw with WindowText, editors with Text and buttons with
// ButtonText. The rest of the widget's palette is kept.
void setColor(QWidget* widget, const QColor& color) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    palette.setColor(QPalette::ButtonText, color);
    widget->setPalette(palette);
}

QFont pixelFont(int size, QFont::Weight weight = QFont::Normal) {
    QFont font = QGuiApplication::font();
    font.setPixelSize(size);
    font.setWeight(weight);
    return font;
}

QFont monoFont(int size, QFont::Weight weight = QFont::Normal) {
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPixelSize(size);
    font.setWeight(weight);
    return font;
}

// The text as it fits in at most two lines of the width: the second line ends in "…" when it does not.
QString inTwoLines(const QString& text, const QFont& font, int width) {
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    QTextLine first = layout.createLine();
    if (!first.isValid()) {
        layout.endLayout();
        return text;
    }
    // The width has to be set before the line is measured or the next one is created, since each
    // line starts where the one before it ended.
    first.setLineWidth(width);
    const int firstEnd = first.textStart() + first.textLength();
    QTextLine second = layout.createLine();
    if (second.isValid()) second.setLineWidth(width);
    // The third line is created only to see whether it exists; it is never drawn.
    const bool more = second.isValid() && layout.createLine().isValid();
    layout.endLayout();
    if (!more) return text;
    const QString rest = text.mid(firstEnd);
    // If the first line ends after 80 characters, those 80 stay as they are and everything from
    // there on is shortened to one width. Eliding the whole text would leave a single line.
    return text.left(firstEnd) + QFontMetrics(font).elidedText(rest, Qt::ElideRight, width);
}

enum class Glyph { checkCircle, clock, warning, copy };

// The dialog's few symbols, drawn in palette style: a coloured shape with a white mark.
QPixmap glyph(Glyph kind, int size, const QColor& color, qreal dpr) {
    // The pixmap holds real pixels while the drawing below works in logical ones: size 14 at a
    // ratio of 2 gives 28 by 28 pixels, still painted as 14 by 14.
    QPixmap pixmap(QSize(size, size) * dpr);
    pixmap.setDevicePixelRatio(dpr);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box(0.5, 0.5, size - 1, size - 1);
    const qreal s = size;
    // The mark grows with the symbol but never gets thinner than 1.5: at size 14 a tenth would be
    // 1.4, so 1.5 is used, and at size 20 it is 2.
    QPen white(Qt::white, std::max(1.5, s / 10), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    switch (kind) {
    case Glyph::checkCircle:
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawEllipse(box);
        p.setPen(white);
        p.drawPolyline(QPolygonF{{s * 0.3, s * 0.52}, {s * 0.44, s * 0.66}, {s * 0.71, s * 0.36}});
        break;
    case Glyph::clock:
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawEllipse(box);
        p.setPen(white);
        p.drawLine(QPointF(s * 0.5, s * 0.5), QPointF(s * 0.5, s * 0.24));
        p.drawLine(QPointF(s * 0.5, s * 0.5), QPointF(s * 0.68, s * 0.62));
        break;
    case Glyph::warning: {
        QPainterPath triangle;
        triangle.moveTo(s * 0.5, s * 0.06);
        triangle.lineTo(s * 0.96, s * 0.9);
        triangle.lineTo(s * 0.04, s * 0.9);
        triangle.closeSubpath();
        // An outline in the fill's own colour, with round joins, softens the triangle's corners.
        p.setPen(QPen(color, 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(color);
        p.drawPath(triangle);
        p.setPen(white);
        p.drawLine(QPointF(s * 0.5, s * 0.34), QPointF(s * 0.5, s * 0.58));
        // A point drawn with a round-capped pen comes out as a dot as wide as the pen, which makes
        // the foot of the exclamation mark.
        p.drawPoint(QPointF(s * 0.5, s * 0.74));
        break;
    }
    case Glyph::copy:
        p.setPen(QPen(color, 1.4));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(QRectF(s * 0.14, s * 0.08, s * 0.52, s * 0.62), 2, 2);
        // The front sheet is filled and drawn second so that it hides the corner of the sheet
        // behind it.
        p.setBrush(QGuiApplication::palette().color(QPalette::Button));
        p.drawRoundedRect(QRectF(s * 0.34, s * 0.3, s * 0.52, s * 0.62), 2, 2);
        break;
    }
    return pixmap;
}

QPushButton* linkButton(const QString& text, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    // In a dialog push buttons are auto-default, so without this Enter could press a link instead
    // of the main button.
    button->setAutoDefault(false);
    setColor(button, QGuiApplication::palette().color(QPalette::Link));
    button->setStyleSheet("QPushButton { border: none; padding: 0; }");
    return button;
}

// A rounded box in the text background colour, optionally bordered, behind an editor or the preview.
class RoundedBox : public QWidget {
public:
    RoundedBox(bool border, QWidget* parent) : QWidget(parent), border_(border) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // Half a pixel in on each side puts the one-pixel border on whole pixels; on the widget's
        // edge it would be half cut off.
        const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        p.setBrush(palette().color(QPalette::Base));
        if (border_) {
            QColor separator = palette().color(QPalette::WindowText);
            separator.setAlphaF(0.18);
            p.setPen(QPen(separator, 1));
        } else {
            p.setPen(Qt::NoPen);
        }
        p.drawRoundedRect(r, 6, 6);
    }

private:
    bool border_;
};

// The small spinner laid over "Send" while the report goes out.
class Spinner : public QWidget {
public:
    // Must be created with a parent, whose palette is read at once and whose size it follows
    // through the event filter.
    explicit Spinner(QWidget* parent) : QWidget(parent), ink_(parent->palette().color(QPalette::ButtonText)) {
        // Lets clicks through to the button underneath.
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setFixedSize(14, 14);
        parent->installEventFilter(this);
        timer_.setInterval(30);
        QObject::connect(&timer_, &QTimer::timeout, this, [this] {
            // 12 degrees every 30 ms make a full turn in 30 steps, or 900 ms.
            angle_ = (angle_ + 12) % 360;
            update();
        });
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Resize) {
            const QWidget* button = parentWidget();
            // Recentres whenever the parent changes size, since no layout manages this overlay.
            // The event is only observed and still reaches the button.
            move((button->width() - width()) / 2, (button->height() - height()) / 2);
        }
        return QWidget::eventFilter(watched, event);
    }
    // The timer runs only while the spinner is shown, so a hidden one causes no repaints.
    void showEvent(QShowEvent*) override { timer_.start(); }
    void hideEvent(QHideEvent*) override { timer_.stop(); }
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.translate(width() / 2.0, height() / 2.0);
        p.rotate(angle_);
        p.setPen(QPen(ink_, 2, Qt::SolidLine, Qt::RoundCap));
        // Qt counts arc angles in sixteenths of a degree, so this is three quarters of a circle.
        // With the 2 pixel pen the 11 pixel circle spans 13 and fits into the widget's 14.
        p.drawArc(QRectF(-5.5, -5.5, 11, 11), 0, 270 * 16);
    }

public:
    // The button's own ink turns transparent while the spinner shows, so the spinner keeps its own.
    void setInk(const QColor& ink) {
        ink_ = ink;
        update();
    }

private:
    QTimer timer_;
    QColor ink_;
    int angle_ = 0;
};

}  // namespace

QString ReportView::consentText(const QString& appName) {
    // Technical details include the crash report and error log, so "no files" would not be true.
    return "It goes to Vessik, the maker of " + appName +
           ", and nowhere else. Only what you type and what the preview shows is sent: no screenshots, "
           "recordings, other files or clipboard contents.";
}

// The close function is called without a check by Cancel and Done, so it must not be empty.
ReportView::ReportView(std::shared_ptr<ReportModel> model, std::function<void()> close, QWidget* parent)
    : QWidget(parent), model_(std::move(model)), close_(std::move(close)) {
    setFixedWidth(formWidth);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    // The form has to exist before the first refresh(), which writes to its widgets.
    buildForm();
    layout->addWidget(form_);
    connect(model_.get(), &ReportModel::changed, this, &ReportView::refresh);
    // The model drafted its message before this view was connected, so no signal will announce it;
    // the first values have to be fetched here.
    refresh();
}

// Creates the widgets and wires them to the model, mostly without values: refresh() fills those
// in. Handlers here change the model and leave the visible result to the signal that follows.
void ReportView::buildForm() {
    const QString appName = model_->reports().config().appName;
    form_ = new QWidget(this);
    auto* column = new QVBoxLayout(form_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(14);

    auto* intro = new QLabel("Say what happened, or just send it: " + appName + " adds what it knows.", form_);
    intro->setWordWrap(true);
    setColor(intro, secondaryInk(intro));
    column->addWidget(intro);

    auto* messageBox = new RoundedBox(true, form_);
    messageBox->setFixedHeight(110);
    auto* messageLayout = new QVBoxLayout(messageBox);
    messageLayout->setContentsMargins(6, 6, 6, 6);
    message_ = new QPlainTextEdit(messageBox);
    message_->setFrameShape(QFrame::NoFrame);
    // The viewport and the style sheet are both kept from painting a background, so that the
    // rounded box behind the editor shows through.
    message_->viewport()->setAutoFillBackground(false);
    message_->setStyleSheet("QPlainTextEdit { background: transparent; }");
    message_->document()->setDocumentMargin(0);
    messageLayout->addWidget(message_);
    // Over the top-leading corner, letting clicks through; shown only while the message has no characters.
    placeholder_ = new QLabel("What went wrong, or what did you expect?", messageBox);
    placeholder_->setAttribute(Qt::WA_TransparentForMouseEvents);
    placeholder_->move(11, 6);
    placeholder_->adjustSize();
    setColor(placeholder_, palette().color(QPalette::PlaceholderText));
    // Unlike textEdited on the email field, this signal also fires when the text is set by code,
    // which is why refresh() blocks it.
    connect(message_, &QPlainTextEdit::textChanged, this, [this] { model_->setMessage(message_->toPlainText()); });
    column->addWidget(messageBox);

    email_ = new QLineEdit(form_);
    email_->setPlaceholderText("Your email, for a reply (optional)");
    connect(email_, &QLineEdit::textEdited, this, [this](const QString& text) { model_->setEmail(text); });
    column->addWidget(email_);

    crashRow_ = new QWidget(form_);
    auto* crashLayout = new QHBoxLayout(crashRow_);
    crashLayout->setContentsMargins(0, 0, 0, 0);
    crashLayout->setSpacing(8);
    auto* warning = new QLabel(crashRow_);
    warning->setPixmap(glyph(Glyph::warning, 14, QColor(0xFF, 0x95, 0x00), devicePixelRatioF()));
    crashLayout->addWidget(warning);
    crashLabel_ = new QLabel(crashRow_);
    crashLabel_->setFont(pixelFont(12));
    // With the width ignored, a long file name can't push the row wider than the form. refresh()
    // shortens the text to fit.
    crashLabel_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    crashLayout->addWidget(crashLabel_, 1);
    removeCrash_ = linkButton("Remove", crashRow_);
    removeCrash_->setFont(pixelFont(12));
    connect(removeCrash_, &QPushButton::clicked, this, [this] { model_->dismissCrash(); });
    crashLayout->addWidget(removeCrash_);
    column->addWidget(crashRow_);

    auto* detailsRow = new QHBoxLayout;
    includeDetails_ = new QCheckBox("Include technical details", form_);
    connect(includeDetails_, &QCheckBox::toggled, this, [this](bool on) { model_->setIncludeDetails(on); });
    detailsRow->addWidget(includeDetails_);
    detailsRow->addStretch(1);
    previewButton_ = linkButton("Show what's sent", form_);
    connect(previewButton_, &QPushButton::clicked, this, [this] { model_->setShowDetails(!model_->showDetails()); });
    detailsRow->addWidget(previewButton_);
    column->addLayout(detailsRow);

    previewBox_ = new RoundedBox(false, form_);
    auto* previewLayout = new QVBoxLayout(previewBox_);
    previewLayout->setContentsMargins(0, 0, 0, 0);
    preview_ = new QPlainTextEdit(previewBox_);
    preview_->setReadOnly(true);
    preview_->setFrameShape(QFrame::NoFrame);
    preview_->setStyleSheet("QPlainTextEdit { background: transparent; }");
    preview_->document()->setDocumentMargin(8);
    preview_->setFont(monoFont(11));
    preview_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    preview_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    previewLayout->addWidget(preview_);
    previewBox_->setFixedHeight(0);
    // Hidden as well as flat, because a visible box of height 0 would still take the column's 14
    // pixels of spacing.
    previewBox_->hide();
    previewAnimation_ = new QVariantAnimation(this);
    previewAnimation_->setDuration(150);
    previewAnimation_->setEasingCurve(QEasingCurve::OutCubic);
    // Each step fixes the box's height, and the layout moves the rows below along with it.
    connect(previewAnimation_, &QVariantAnimation::valueChanged, this,
            [this](const QVariant& value) { previewBox_->setFixedHeight(value.toInt()); });
    connect(previewAnimation_, &QVariantAnimation::finished, this, [this] {
        // Hides the box only when the folding has run its course, as hiding it at the start would
        // make it vanish instead of shrink. After unfolding, the same signal leaves it visible.
        if (!model_->showDetails()) previewBox_->hide();
    });
    column->addWidget(previewBox_);

    consent_ = new QLabel(consentText(appName), form_);
    consent_->setWordWrap(true);
    consent_->setFont(pixelFont(11));
    setColor(consent_, secondaryInk(consent_));
    column->addWidget(consent_);

    failure_ = new QLabel(form_);
    // Error texts can come from outside the view; plain format keeps anything like markup in them
    // from being rendered.
    failure_->setTextFormat(Qt::PlainText);
    failure_->setWordWrap(true);
    failure_->setFont(pixelFont(12));
    setColor(failure_, QColor(0xFF, 0x3B, 0x30));
    column->addWidget(failure_);

    auto* buttons = new QHBoxLayout;
    attach_ = new QPushButton("Attach a Crash Report…", form_);
    attach_->setAutoDefault(false);
    connect(attach_, &QPushButton::clicked, this, [this] { model_->attachCrashReport(); });
    buttons->addWidget(attach_);
    buttons->addStretch(1);
    cancel_ = new QPushButton("Cancel", form_);
    cancel_->setAutoDefault(false);
    connect(cancel_, &QPushButton::clicked, this, [this] { close_(); });
    buttons->addWidget(cancel_);
    send_ = new QPushButton("Send", form_);
    send_->setDefault(true);
    connect(send_, &QPushButton::clicked, this, [this] {
        // ReportModel::send() doesn't refuse a second call itself, so this check is what keeps a
        // report from being started twice.
        if (model_->state().kind != ReportModel::State::Kind::sending) model_->send();
    });
    // A child of the button, so it sits on top of the label and moves along with the button.
    spinner_ = new Spinner(send_);
    spinner_->hide();
    buttons->addWidget(send_);
    column->addLayout(buttons);
}

// Called from refresh() when the state is sent or waiting. It reads the state once while building,
// so the receipt doesn't follow later changes of the model.
void ReportView::buildReceipt() {
    using Kind = ReportModel::State::Kind;
    const ReportModel::State& state = model_->state();
    const bool sent = state.kind == Kind::sent;
    const QString appName = model_->reports().config().appName;

    receipt_ = new QWidget(this);
    auto* column = new QVBoxLayout(receipt_);
    column->setContentsMargins(10, 0, 10, 0);
    column->setSpacing(0);

    auto* titleRow = new QHBoxLayout;
    titleRow->setSpacing(8);
    receiptSymbol_ = new QLabel(receipt_);
    receiptSymbol_->setPixmap(glyph(sent ? Glyph::checkCircle : Glyph::clock, 20,
                                    sent ? QColor(0x34, 0xC7, 0x59) : QColor(0xFF, 0x95, 0x00), devicePixelRatioF()));
    receiptSymbol_->setProperty("symbol", sent ? "checkmark.circle.fill" : "clock.fill");
    titleRow->addWidget(receiptSymbol_);
    receiptTitle_ = new QLabel(sent ? "Sent to Vessik" : "Saved, it'll be sent when you're online", receipt_);
    receiptTitle_->setFont(pixelFont(16, QFont::DemiBold));
    titleRow->addWidget(receiptTitle_);
    titleRow->addStretch(1);
    column->addLayout(titleRow);

    column->addSpacing(6);
    receiptText_ = new QLabel(sent ? "Thanks for telling us. Every report is read; if you left your email, you'll hear back there."
                                   : "You're offline. " + appName +
                                         " sends the report the next time it opens with a connection.",
                              receipt_);
    receiptText_->setWordWrap(true);
    setColor(receiptText_, secondaryInk(receiptText_));
    column->addWidget(receiptText_);

    // Only a delivered report has a reference; one saved for later gets neither this row nor the
    // copy button.
    if (sent) {
        column->addSpacing(16);
        referenceRow_ = new QWidget(receipt_);
        auto* row = new QHBoxLayout(referenceRow_);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(8);
        auto* label = new QLabel("Your reference", referenceRow_);
        setColor(label, secondaryInk(label));
        row->addWidget(label, 0, Qt::AlignBaseline);
        reference_ = new QLabel(referenceRow_);
        reference_->setTextFormat(Qt::PlainText);
        QFont font = monoFont(15, QFont::Bold);
        // Set before the text is measured, so that the extra pixel per letter counts towards the
        // width.
        font.setLetterSpacing(QFont::AbsoluteSpacing, 1);
        reference_->setFont(font);
        // Shortened in the middle to at most 260 pixels, for display only: copyReference() takes
        // the full text from the model.
        reference_->setText(QFontMetrics(font).elidedText(state.text, Qt::ElideMiddle, formWidth / 2));
        reference_->setTextInteractionFlags(Qt::TextSelectableByMouse);
        row->addWidget(reference_, 0, Qt::AlignBaseline);
        row->addStretch(1);
        column->addWidget(referenceRow_);
    }

    column->addSpacing(22);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(10);
    buttons->addStretch(1);
    if (sent) {
        copy_ = new QPushButton("Copy reference", receipt_);
        copy_->setAutoDefault(false);
        copy_->setIcon(glyph(Glyph::copy, 14, palette().color(QPalette::ButtonText), devicePixelRatioF()));
        copy_->setMinimumHeight(28);
        connect(copy_, &QPushButton::clicked, this, &ReportView::copyReference);
        buttons->addWidget(copy_);
    }
    done_ = new QPushButton("Done", receipt_);
    done_->setDefault(true);
    done_->setMinimumHeight(28);
    connect(done_, &QPushButton::clicked, this, [this] { close_(); });
    buttons->addWidget(done_);
    column->addLayout(buttons);

    // The hidden form takes no room in this layout, so the receipt moves up into its place.
    layout()->addWidget(receipt_);
}

// Brings the widgets in line with the model, whatever has changed, so it must be cheap to repeat
// and must not disturb what the user is typing.
void ReportView::refresh() {
    using Kind = ReportModel::State::Kind;
    const ReportModel::State& state = model_->state();
    const bool formState = state.kind == Kind::editing || state.kind == Kind::sending || state.kind == Kind::failed;
    if (!formState) {
        // The receipts have no way back to the form.
        if (showingForm_) {
            // Cleared before anything else, so that a refresh arriving during the switch can't
            // build a second receipt.
            showingForm_ = false;
            form_->hide();
            buildReceipt();
            // Emitted last, when the receipt and its buttons exist, so a listener can already
            // measure the view and ask for defaultButton().
            emit contentChanged();
        }
        return;
    }
    // Once the receipt is up, a model that returns to a form state changes nothing here.
    if (!showingForm_) return;

    // The model's values, shown without writing them back.
    if (message_->toPlainText() != model_->message()) {
        // Reached only when the texts differ. After a keystroke they are equal, and setting the
        // text again would throw the cursor to the start and drop the undo history.
        const QSignalBlocker block(message_);
        message_->setPlainText(model_->message());
    }
    placeholder_->setVisible(model_->message().isEmpty());
    if (email_->text() != model_->email()) {
        const QSignalBlocker block(email_);
        email_->setText(model_->email());
    }
    {
        const QSignalBlocker block(includeDetails_);
        includeDetails_->setChecked(model_->includeDetails());
    }

    const auto& crash = model_->crash();
    crashRow_->setVisible(crash.has_value());
    if (crash) {
        // A stored crash is named by its date, as in "Crash report from the crash on Today at
        // 14:05", and a picked file by its file name.
        const QString text = "Crash report " + (crash->stored ? "from the crash " + crash->name : crash->name);
        crashLabel_->setToolTip(text);
        crashLabel_->setProperty("fullText", text);
        // Takes off the margins (40), the warning symbol (14), two gaps of 8 and the Remove
        // button: if that button is 50 wide, 400 remain. It is worked out and not measured because
        // the first refresh runs before the row has been laid out. The minimum of 40 keeps a very
        // wide button from leaving nothing.
        const int room = std::max(40, formWidth - 40 - 14 - 16 - removeCrash_->sizeHint().width());
        crashLabel_->setText(crashLabel_->fontMetrics().elidedText(text, Qt::ElideMiddle, room));
    }

    const bool unfolded = model_->showDetails();
    previewButton_->setText(unfolded ? "Hide" : "Show what's sent");
    // Built only while it can be seen, and again on each change, so an open preview keeps up with
    // the details choice and the attached crash.
    if (unfolded) preview_->setPlainText(model_->preview());
    const int target = unfolded ? previewHeight : 0;
    // On the first refresh the animation has no end value, which reads as 0, so a folded preview
    // starts nothing. Later refreshes with the same target leave an open preview alone.
    if (previewAnimation_->endValue().toInt() != target || previewBox_->isVisible() != unfolded) {
        previewAnimation_->stop();
        if (unfolded) previewBox_->show();
        // Starts from the present height, so a change of mind halfway doesn't jump: folding at
        // height 90 runs from 90 to 0.
        previewAnimation_->setStartValue(previewBox_->height());
        previewAnimation_->setEndValue(target);
        previewAnimation_->start();
    }

    // A build without a report service says so before anything is typed, and cannot send.
    const bool configured = model_->reports().config().isComplete();
    // The text of a failure comes first; the note about a missing service appears only when
    // nothing has failed.
    const QString problem = state.kind == Kind::failed ? state.text
                            : configured               ? QString()
                                                       : SendFailure{SendFailure::Kind::notConfigured, 0, {}}.description();
    failure_->setVisible(!problem.isEmpty());
    // The tooltip holds the full text, since the label may have to cut it to two lines.
    failure_->setToolTip(problem);
    failure_->setText(inTwoLines(problem, failure_->font(), formWidth - 40));

    const bool sending = state.kind == Kind::sending;
    send_->setEnabled(!sending && configured);
    // The label turns transparent and keeps the button's width while the spinner shows.
    QPalette palette = send_->palette();
    // Taken from the application's palette and not from the button's, which may still hold the
    // transparent ink of an earlier refresh.
    QColor ink = QGuiApplication::palette().color(QPalette::ButtonText);
    static_cast<Spinner*>(spinner_)->setInk(ink);
    if (sending) ink.setAlpha(0);
    palette.setColor(QPalette::ButtonText, ink);
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, ink);
    send_->setPalette(palette);
    // The button may have been given its size without a resize since the last move, so the spinner
    // is centred again before it shows.
    spinner_->move((send_->width() - spinner_->width()) / 2, (send_->height() - spinner_->height()) / 2);
    spinner_->setVisible(sending);
}

void ReportView::copyReference() {
    const QString reference = model_->state().text;
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setText(reference);
    setCopied(true);
    // Each press resets on its own; the first to end wins.
    QPointer<ReportView> self(this);
    QTimer::singleShot(2000, this, [self] {
        // Until then the button reads "Copied". The guard covers a view that has been closed in
        // the meantime.
        if (self) self->setCopied(false);
    });
}

// Safe to call without a copy button, which only the receipt of a delivered report has; then just
// the flag changes.
void ReportView::setCopied(bool value) {
    copied_ = value;
    if (!copy_) return;
    copy_->setText(value ? "Copied" : "Copy reference");
    copy_->setIcon(value ? QIcon(QPixmap::fromImage(SymbolIcon::image("checkmark", 14,
                                                                        palette().color(QPalette::ButtonText),
                                                                        devicePixelRatioF())))
                         : QIcon(glyph(Glyph::copy, 14, palette().color(QPalette::ButtonText), devicePixelRatioF())));
}

// The answer changes with the switch to the receipt, so a window that keeps this button should ask
// again after contentChanged().
QPushButton* ReportView::defaultButton() const { return showingForm_ ? send_ : done_; }

}  // namespace halvor
