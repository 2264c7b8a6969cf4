/*
 * Builds a page that mirrors the state of an Updater and passes the user's choices back to it. The
 * constructors meet in one that lays out the status card, notes, permission question and switches,
 * then connects Updater::changed to refresh() and calls it once. The update buttons and switches
 * call the updater and leave the display alone; refresh() reads the state again and sets the text,
 * pill, action and switches from it. Version history sits apart: showHistory() builds a sheet on
 * demand and keeps it until the list of versions differs.
 */
#include "UI/Settings/UpdatesPage.h"

#include "Halvor/IconTile.h"
#include "Halvor/RelativeDate.h"
#include "Halvor/StatusPill.h"
#include "Halvor/Theme.h"
#include "Halvor/ThemeButton.h"
#include "Halvor/ThemeToggle.h"
#include "HalvorUpdates/Updater.h"

#include <QCursor>
#include <QDialog>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QShortcut>
#include <QTimer>
#include <QVBoxLayout>
#include <cmath>

namespace pelvane {

namespace {

using halvor::Updater;
using Kind = Updater::CheckState::Kind;
namespace Theme = halvor::Theme;
using Token = Theme::Token;

class Card : public QWidget {
public:
    Card(qreal radius, QWidget* parent) : QWidget(parent), radius_(radius) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        Theme::paintCard(p, QRectF(rect()).adjusted(0.5, 0.5, -0.5, -1.5), radius_);
    }

private:
    qreal radius_;
};

// The white spinner or progress ring inside busy buttons.
class WhiteSpinner : public QWidget {
public:
    WhiteSpinner(std::optional<double> progress, QWidget* parent) : QWidget(parent), progress_(progress) {
        setFixedSize(13, 13);
        // Only the spinner without a known progress needs a timer, about 60 repaints a second. A
        // ring with progress stands still for its whole life: refresh() makes a new button, and so
        // a new ring, when the percentage in the title changes.
        if (!progress_) {
            auto* timer = new QTimer(this);
            timer->setInterval(16);
            connect(timer, &QTimer::timeout, this, qOverload<>(&QWidget::update));
            timer->start();
        }
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // The 2-wide pen reaches 1 pixel to either side of its path, so an inset of 1 keeps the
        // stroke inside the 13-pixel box.
        const QRectF box = QRectF(rect()).adjusted(1, 1, -1, -1);
        if (progress_) {
            QColor faint(Qt::white);
            faint.setAlphaF(0.3);
            p.setPen(QPen(faint, 2, Qt::SolidLine, Qt::FlatCap));
            p.drawEllipse(box);
            p.setPen(QPen(Qt::white, 2, Qt::SolidLine, Qt::RoundCap));
            // From the top, clockwise; at least 4 % so a start shows.
            p.drawArc(box, 90 * 16, -int(std::max(*progress_, 0.04) * 360 * 16));
            return;
        }
        const double t = QDateTime::currentMSecsSinceEpoch() / 1000.0;
        // s swings between 0 and 1 once every 1.5 seconds and drives both the length and the extra
        // turn of the arc. The arc grows from 0.1 of the circle (36 degrees) to 0.75 (270 degrees)
        // while the whole turns at 300 degrees a second. Everything comes from the wall clock, so
        // a spinner in a rebuilt button carries on at the same phase instead of starting over.
        const double s = (std::sin(t * M_PI / 0.75) + 1) * 0.5;
        const double rotation = std::fmod(t * 300, 360) + s * 140;
        // QPainter rotates about its origin, so the box's centre is moved there for the turn and
        // moved back afterwards. Without this pair the arc would swing around the widget's top
        // left corner.
        p.translate(box.center());
        p.rotate(rotation);
        p.translate(-box.center());
        p.setPen(QPen(Qt::white, 2, Qt::SolidLine, Qt::RoundCap));
        p.drawArc(box, 0, -int((0.1 + 0.65 * s) * 360 * 16));
    }

private:
    std::optional<double> progress_;
};

// A primary-looking button that only shows work in progress: always disabled, drawn dimmed.
class BusyButton : public QWidget {
public:
    BusyButton(const QString& title, std::optional<double> progress, QWidget* parent) : QWidget(parent) {
        setEnabled(false);
        setFixedHeight(30);
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(14, 0, 14, 0);
        row->setSpacing(7);
        row->addWidget(new WhiteSpinner(progress, this), 0, Qt::AlignVCenter);
        label_ = new QLabel(title, this);
        QFont font = Theme::font(12, QFont::DemiBold);
        label_->setFont(font);
        QPalette palette = label_->palette();
        // The button disables itself, and its label with it, so the label paints with the Disabled
        // colours. White has to be set for that group as well or the text would turn to the
        // style's grey.
        for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
            palette.setColor(group, QPalette::WindowText, Qt::white);
        }
        label_->setPalette(palette);
        row->addWidget(label_, 0, Qt::AlignVCenter);
    }
    QString title() const { return label_->text(); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // The opacity belongs to this painter and dims the accent shape alone; the label and the
        // spinner are child widgets that paint themselves in full white on top.
        p.setOpacity(0.45);
        p.setPen(Qt::NoPen);
        p.setBrush(Theme::accent());
        p.drawPath(Theme::rounded(QRectF(rect()), Theme::radiusSmall));
    }

private:
    QLabel* label_;
};

QPushButton* whiteFlatButton(const QString& text, int pixelSize, QFont::Weight weight, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setFlat(true);
    button->setFont(Theme::font(pixelSize, weight));
    button->setFixedHeight(30);
    button->setCursor(Qt::PointingHandCursor);
    button->setStyleSheet("QPushButton { color: white; border: none; background: transparent; }");
    return button;
}

// "Install V" with a menu part for later and skip.
class InstallSplitButton : public QWidget {
public:
    InstallSplitButton(const QString& title, std::function<void()> install, std::function<QMenu*()> menu, QWidget* parent)
        : QWidget(parent), title_(title) {
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(0);
        auto* main = whiteFlatButton(title, 13, QFont::DemiBold, this);
        main->setContentsMargins(14, 0, 10, 0);
        // A new style sheet replaces the one whiteFlatButton() set, so its colour, border and
        // background rules are repeated here with the padding added. Dropping them would bring
        // back the style's own look. The chevron below does the same.
        main->setStyleSheet("QPushButton { color: white; border: none; background: transparent; padding: 0 10px 0 14px; }");
        connect(main, &QPushButton::clicked, this, [install] { install(); });
        row->addWidget(main);
        auto* separator = new QWidget(this);
        separator->setFixedSize(1, 16);
        separator->setAutoFillBackground(true);
        QPalette palette = separator->palette();
        // The line is translucent white laid over the accent that this widget's paintEvent draws,
        // so it stays a lighter shade of whatever the accent is.
        QColor line(Qt::white);
        line.setAlphaF(0.35);
        palette.setColor(QPalette::Window, line);
        separator->setPalette(palette);
        row->addWidget(separator, 0, Qt::AlignVCenter);
        auto* chevron = whiteFlatButton(QString::fromUtf8("\u2304"), 10, QFont::Bold, this);
        chevron->setStyleSheet("QPushButton { color: white; border: none; background: transparent; padding: 0 10px; }");
        chevron->setAccessibleName("More update options");
        connect(chevron, &QPushButton::clicked, this, [menu] {
            // A new menu is made for each click, and WA_DeleteOnClose frees it once it closes;
            // without that, menus would pile up under their parent for as long as it lives.
            // popup() returns at once, so the chosen action runs after this handler has ended.
            QMenu* popup = menu();
            popup->setAttribute(Qt::WA_DeleteOnClose);
            popup->popup(QCursor::pos());
        });
        row->addWidget(chevron);
    }
    QString title() const { return title_; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(Theme::accent());
        p.drawPath(Theme::rounded(QRectF(rect()), 7));
    }

private:
    QString title_;
};

// One release-note line led by an accent dot.
QWidget* bulletRow(const QString& text, qreal dot, QWidget* parent) {
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    auto* label = new QLabel(text, row);
    // Notes may come from the feed.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setFont(Theme::body());
    Theme::setInk(label, Token::ink);
    auto* bullet = new QLabel(row);
    // The dot is placed by the font's ascent, since the label's first baseline lies that far below
    // its top. With an ascent of 14 and a dot of 6, top is 14 + 1 - 6 = 9 and the dot covers 9 to
    // 15, one below the baseline. This depends on both widgets having no margins and on the bullet
    // being aligned to the top.
    const QFontMetrics metrics(label->font());
    // The dot's bottom sits one point under the first line's baseline.
    const int top = metrics.ascent() + 1 - int(dot);
    // The pixmap has twice the pixels and a device pixel ratio of 2, so the painting below still
    // works in label units while the edge stays sharp on dense screens. For the same dot of 6 it
    // is 7 by 16 units, held in 14 by 32 pixels; the spare unit leaves room for the smoothed edge.
    QPixmap pixmap(QSize(int(dot) + 1, top + int(dot) + 1) * 2);
    pixmap.setDevicePixelRatio(2);
    pixmap.fill(Qt::transparent);
    {
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(Theme::accent());
        p.drawEllipse(QRectF(0, top, dot, dot));
    }
    bullet->setPixmap(pixmap);
    layout->addWidget(bullet, 0, Qt::AlignTop);
    layout->addWidget(label, 1);
    return row;
}

QWidget* settingRow(const QString& title, const QString& hint, halvor::ThemeToggle* toggle, QWidget* parent) {
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(16, 12, 16, 12);
    layout->setSpacing(12);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* titleLabel = new QLabel(title, row);
    titleLabel->setFont(Theme::font(13, QFont::Medium));
    Theme::setInk(titleLabel, Token::ink);
    auto* hintLabel = new QLabel(hint, row);
    hintLabel->setFont(Theme::caption());
    hintLabel->setWordWrap(true);
    Theme::setInk(hintLabel, Token::inkSecondary);
    texts->addWidget(titleLabel);
    texts->addWidget(hintLabel);
    layout->addLayout(texts, 1);
    // The toggle comes in without a parent; from here on the row owns it and deletes it with
    // itself. The title doubles as its accessible name, as the visible title is a separate label.
    toggle->setParent(row);
    toggle->setAccessibleName(title);
    layout->addWidget(toggle, 0, Qt::AlignVCenter);
    return row;
}

class Hairline : public QWidget {
public:
    explicit Hairline(QWidget* parent) : QWidget(parent) { setFixedHeight(1); }

protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), Theme::color(Token::hairline)); }
};

QPushButton* linkButton(const QString& text, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setFont(Theme::caption());
    QPalette palette = button->palette();
    palette.setColor(QPalette::ButtonText, Theme::accent());
    button->setPalette(palette);
    button->setStyleSheet("QPushButton { border: none; padding: 0; background: transparent; }");
    return button;
}

QString shownVersion(const QString& version) { return Updater::shownVersion(version); }

// A label for text that may come from outside: never rich text, and wrapped rather than widening the page.
void makePlainWrapped(QLabel* label) {
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
}

}  // namespace

// Shows the current version's lines with the feed's notes filled in, but hands on the notes as
// they came, so showHistory() can fill them again from whatever the feed holds by then. `notes` is
// copied and not moved because the order in which the arguments are evaluated is not fixed: a move
// could empty it before filledFrom() reads it.
UpdatesPage::UpdatesPage(Updater& updater, halvor::VersionNotes notes, QString checkHint, QWidget* parent, Clock now)
    : UpdatesPage(updater, notes.filledFrom(updater.feedNotes()).current(), notes, std::move(checkHint), parent,
                  std::move(now)) {}

// For callers with plain lines and no history. The empty optional keeps the history button out,
// and with no lines either the whole notes block is left out.
UpdatesPage::UpdatesPage(Updater& updater, QStringList releaseNotes, QString checkHint, QWidget* parent, Clock now)
    : UpdatesPage(updater, std::move(releaseNotes), std::nullopt, std::move(checkHint), parent, std::move(now)) {}

UpdatesPage::UpdatesPage(Updater& updater, QStringList releaseNotes, std::optional<halvor::VersionNotes> history,
                         QString checkHint, QWidget* parent, Clock now)
    : QWidget(parent),
      updater_(updater),
      releaseNotes_(std::move(releaseNotes)),
      history_(std::move(history)),
      checkHint_(std::move(checkHint)),
      now_(std::move(now)) {
    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(20);

    // Status card.
    auto* status = new Card(14, this);
    auto* statusRow = new QHBoxLayout(status);
    statusRow->setContentsMargins(18, 18, 18, 18);
    statusRow->setSpacing(16);
    auto* icon = new halvor::AppIconImage(64, status);
    icon->setFixedSize(64, 64);
    statusRow->addWidget(icon);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(3);
    auto* headRow = new QHBoxLayout;
    headRow->setSpacing(8);
    headline_ = new QLabel(status);
    makePlainWrapped(headline_);
    headline_->setFont(Theme::font(15, QFont::DemiBold));
    Theme::setInk(headline_, Token::ink);
    headRow->addWidget(headline_, 1);
    pillSlot_ = new QWidget(status);
    auto* pillLayout = new QHBoxLayout(pillSlot_);
    pillLayout->setContentsMargins(0, 0, 0, 0);
    headRow->addWidget(pillSlot_, 0, Qt::AlignTop);
    texts->addLayout(headRow);
    status_ = new QLabel(status);
    makePlainWrapped(status_);
    status_->setFont(Theme::caption());
    Theme::setInk(status_, Token::inkSecondary);
    texts->addWidget(status_);
    statusRow->addLayout(texts, 1);
    actionSlot_ = new QWidget(status);
    auto* actionLayout = new QHBoxLayout(actionSlot_);
    actionLayout->setContentsMargins(0, 0, 0, 0);
    statusRow->addWidget(actionSlot_, 0, Qt::AlignVCenter);
    page->addWidget(status);

    // Notes block.
    if (!releaseNotes_.isEmpty() || history_) {
        notesBlock_ = new QWidget(this);
        auto* block = new QVBoxLayout(notesBlock_);
        block->setContentsMargins(0, 0, 0, 0);
        block->setSpacing(8);
        auto* header = new QHBoxLayout;
        auto* label = new QLabel("In this version", notesBlock_);
        Theme::applySectionLabelStyle(label);
        header->addWidget(label, 0, Qt::AlignBaseline);
        header->addStretch(1);
        // The button is offered only if the history has at least one version once the feed's notes
        // are filled in, so it does not open an empty sheet.
        if (history_ && !history_->filledFrom(updater_.feedNotes()).byVersion().empty()) {
            historyButton_ = linkButton("Version History", notesBlock_);
            connect(historyButton_, &QPushButton::clicked, this, &UpdatesPage::showHistory);
            header->addWidget(historyButton_, 0, Qt::AlignBaseline);
        }
        block->addLayout(header);
        notesCard_ = new Card(12, notesBlock_);
        auto* card = new QVBoxLayout(notesCard_);
        card->setContentsMargins(0, 6, 0, 6);
        card->setSpacing(0);
        if (releaseNotes_.isEmpty()) {
            auto* none = new QLabel("No notes for this version.", notesCard_);
            none->setFont(Theme::body());
            Theme::setInk(none, Token::inkSecondary);
            none->setContentsMargins(16, 8, 16, 8);
            card->addWidget(none);
        }
        for (const QString& line : releaseNotes_) {
            QWidget* row = bulletRow(line, 6, notesCard_);
            row->setContentsMargins(16, 8, 16, 8);
            card->addWidget(row);
        }
        block->addWidget(notesCard_);
        page->addWidget(notesBlock_);
    }

    // The engine's question about automatic checks, until the user answers it.
    permissionCard_ = new Card(12, this);
    auto* question = new QHBoxLayout(permissionCard_);
    question->setContentsMargins(16, 12, 16, 12);
    question->setSpacing(12);
    auto* questionTexts = new QVBoxLayout;
    questionTexts->setSpacing(2);
    auto* questionTitle = new QLabel("Check for updates automatically?", permissionCard_);
    questionTitle->setWordWrap(true);
    questionTitle->setFont(Theme::font(13, QFont::Medium));
    Theme::setInk(questionTitle, Token::ink);
    auto* questionHint = new QLabel(updater_.appName() + " can look for a new version once a day. Nothing about you is sent.",
                                    permissionCard_);
    questionHint->setFont(Theme::caption());
    questionHint->setWordWrap(true);
    Theme::setInk(questionHint, Token::inkSecondary);
    questionTexts->addWidget(questionTitle);
    questionTexts->addWidget(questionHint);
    question->addLayout(questionTexts, 1);
    auto* notNow = halvor::ThemeButton::secondary("Not Now", 28, 12, QFont::Medium, permissionCard_);
    notNow->setObjectName("notNow");
    connect(notNow, &QPushButton::clicked, this, [this] { updater_.answerPermission(false); });
    question->addWidget(notNow);
    auto* yes = halvor::ThemeButton::primary("Check Automatically", 28, 12, permissionCard_);
    yes->setObjectName("checkAutomatically");
    connect(yes, &QPushButton::clicked, this, [this] { updater_.answerPermission(true); });
    question->addWidget(yes);
    page->addWidget(permissionCard_);

    // Switches card.
    auto* switches = new Card(12, this);
    auto* column = new QVBoxLayout(switches);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // Made without a parent because settingRow() puts the toggle into its row, which then owns it.
    checksToggle_ = new halvor::ThemeToggle;
    column->addWidget(settingRow("Check for updates automatically", checkHint_, checksToggle_, switches));
    auto* divider = new Hairline(switches);
    auto* dividerRow = new QHBoxLayout;
    dividerRow->setContentsMargins(16, 0, 0, 0);
    dividerRow->addWidget(divider);
    column->addLayout(dividerRow);
    installsToggle_ = new halvor::ThemeToggle;
    installsRow_ = settingRow("Install updates automatically", "Installs a new version as soon as it is downloaded.",
                              installsToggle_, switches);
    // refresh() casts this row's effect to QGraphicsOpacityEffect without a check and sets its
    // opacity, so the effect must be in place before the first refresh() and must not be swapped
    // for another kind. The row owns it.
    installsRow_->setGraphicsEffect(new QGraphicsOpacityEffect(installsRow_));
    column->addWidget(installsRow_);
    // Any change of the checked state arrives here, from the user or from code, which is why
    // refresh() blocks the signals while it sets the toggles.
    connect(checksToggle_, &QAbstractButton::toggled, this, [this](bool on) { updater_.setAutomaticallyChecks(on); });
    connect(installsToggle_, &QAbstractButton::toggled, this, [this](bool on) { updater_.setAutomaticallyInstalls(on); });
    page->addWidget(switches);
    page->addStretch(1);

    // Comes last, as refresh() uses the labels, slots, toggles and effect made above. The direct
    // call fills the page before the updater has signalled anything.
    connect(&updater_, &Updater::changed, this, &UpdatesPage::refresh);
    refresh();
}

// The check time is added only when there has been a check; before that the line is just the name
// and version. The present comes from now_(), so the caller's clock decides how long ago the check
// was.
QString UpdatesPage::versionLine() const {
    QString line = updater_.appName() + " " + Updater::appVersion();
    if (const auto last = updater_.lastChecked()) line += " · checked " + halvor::RelativeDate::ago(*last, now_());
    return line;
}

// Works out all texts from the updater's state first and applies them afterwards, so calling it
// again with nothing changed leaves the same page. The values set before the switch are defaults:
// a case overrides only what differs, so an available update, for instance, keeps the version line
// as its status.
void UpdatesPage::refresh() {
    const Updater::CheckState& state = updater_.checkState();
    const QString appName = updater_.appName();
    const bool engine = updater_.isAvailable();
    // While an update is under way the headline names the offered version if there is one, and
    // otherwise just the app.
    const QString updating =
        updater_.offeredVersion() ? "Updating to " + shownVersion(*updater_.offeredVersion()) : "Updating " + appName;

    QString headline;
    QString pill;
    QString status = versionLine();
    QString button = "Check now";
    std::optional<double> progress;
    bool busy = false;
    switch (state.kind) {
    case Kind::available:
        headline = appName + " " + shownVersion(state.version) + " is available";
        pill = "New";
        button = "Install " + shownVersion(state.version);
        break;
    case Kind::downloading:
        headline = updating;
        busy = true;
        progress = state.fraction;
        // The percentage is cut, not rounded: 0.426 reads 42% and 0.999 still reads 99%, so 100%
        // does not show before the fraction reaches 1. Without a fraction the title carries no
        // number and the button gets the turning spinner, as progress is empty too.
        button = state.fraction ? QString("Downloading %1%").arg(int(*state.fraction * 100)) : QString("Downloading…");
        break;
    case Kind::checking:
        headline = "Checking for updates";
        busy = true;
        button = "Checking…";
        break;
    case Kind::installing:
        headline = updating;
        // An update that waits for quitting does not reopen anything now.
        status = updater_.installsOnQuit() ? appName + " updates when you quit it." : appName + " will reopen in a moment.";
        busy = true;
        button = "Installing…";
        break;
    case Kind::failed:
        headline = updater_.failedToInstall() ? "Couldn't install the update" : "Couldn't check for updates";
        // The updater's own message wins; the advice about the connection is shown only when it
        // gave none.
        status = updater_.lastError().isEmpty() ? QStringLiteral("Check your internet connection, then try again.")
                                                : updater_.lastError();
        break;
    case Kind::startsNextTime:
        // Switched to, but its start did not stay: this copy still runs the version before.
        headline = appName + " " + shownVersion(state.version) + " is installed";
        status = "It starts the next time you open " + appName + ".";
        break;
    case Kind::upToDate:
        headline = "You're up to date";
        pill = engine ? "Latest" : QString();
        break;
    case Kind::idle:
        // Nothing has been found up to date yet: no claim either way.
        headline = appName + " " + Updater::appVersion();
        status = updater_.lastChecked() ? "Checked " + halvor::RelativeDate::ago(*updater_.lastChecked(), now_())
                                        : QStringLiteral("Not checked yet");
        break;
    }
    // Overrides the headline of whatever state was found above, while the status line stays. For
    // the up-to-date state the pill was already left empty, so the page does not claim "Latest"
    // with no engine to find that out.
    if (!engine) headline = "Updates aren't set up in this build";
    headline_->setText(headline);
    status_->setText(status);

    // Rebuilds the pill when its text changes, or when a pill is there without text or missing
    // with text. Going from "Latest" to "New" replaces it, while a second "New" leaves it as it
    // is.
    if (pill != pillText_ || !pill_ != pill.isEmpty()) {
        // Deleting a widget also takes it out of its layout, so the slot is empty before the next
        // pill goes in. The pointer is cleared because the new text may be empty, and pillText()
        // and the visibility below test it.
        delete pill_;
        pill_ = nullptr;
        pillText_ = pill;
        if (!pill.isEmpty()) {
            pill_ = new halvor::StatusPill(pill, halvor::StatusPill::Kind::success, false, std::nullopt, pillSlot_);
            pillSlot_->layout()->addWidget(pill_);
            pill_->show();
        }
    }
    pillSlot_->setVisible(pill_ != nullptr);

    // The title serves as the key for the whole button, so anything that changes what the button
    // does has to change its title too. Between equal titles the widget stays, along with its
    // focus; during a download with a known fraction it is replaced once per whole percent, which
    // also moves the ring on.
    if (button != actionTitle_ || !action_) {
        delete action_;
        actionTitle_ = button;
        // An available update gets the split button, running work the disabled one, and the
        // remaining states share "Check now", so moving from idle to up to date keeps the same
        // button.
        if (state.kind == Kind::available) {
            action_ = new InstallSplitButton(button, [this] { updater_.install(); }, [this] { return makeInstallMenu(); },
                                             actionSlot_);
        } else if (busy) {
            action_ = new BusyButton(button, progress, actionSlot_);
        } else {
            auto* check = halvor::ThemeButton::primary(button, 30, 12, actionSlot_);
            check->setEnabled(engine);
            connect(check, &QPushButton::clicked, this, [this] { updater_.checkNow(); });
            action_ = check;
        }
        actionSlot_->layout()->addWidget(action_);
        // A child added to a parent that is already on screen starts hidden; show() makes it
        // visible at once. The pill above needs the same.
        action_->show();
    }

    permissionCard_->setVisible(updater_.asksPermission());
    {
        // setChecked() would otherwise emit toggled, and the handlers from the constructor would
        // write the value just read back into the updater as if the user had chosen it. The blocks
        // end with this scope, so later clicks get through.
        const QSignalBlocker a(checksToggle_);
        const QSignalBlocker b(installsToggle_);
        checksToggle_->setChecked(updater_.automaticallyChecks());
        installsToggle_->setChecked(updater_.automaticallyInstalls());
    }
    checksToggle_->setEnabled(engine);
    // Installing by itself depends on checking by itself, so the second switch is locked while the
    // first is off, and the whole row fades to half. Its stored value is still shown, not cleared.
    installsToggle_->setEnabled(engine && updater_.automaticallyChecks());
    static_cast<QGraphicsOpacityEffect*>(installsRow_->graphicsEffect())->setOpacity(updater_.automaticallyChecks() ? 1.0 : 0.5);
}

QString UpdatesPage::headline() const { return headline_->text(); }
QString UpdatesPage::pillText() const { return pill_ ? pillText_ : QString(); }
QString UpdatesPage::statusLine() const { return status_->text(); }
QString UpdatesPage::buttonTitle() const { return actionTitle_; }
// False while work is running, since BusyButton disables itself when it is made; "Check now"
// follows whether the engine was available when the button was made.
bool UpdatesPage::buttonEnabled() const { return action_ && action_->isEnabled(); }

// The page is both the menu's parent and the context of its actions, so they do not depend on the
// split button, which refresh() may replace while the menu is open. The caller arranges for the
// menu to be deleted on closing.
QMenu* UpdatesPage::makeInstallMenu() {
    auto* menu = new QMenu(this);
    menu->addAction("Remind Me Later", this, [this] { updater_.remindLater(); });
    menu->addAction("Skip This Version", this, [this] { updater_.skip(); });
    return menu;
}

void UpdatesPage::showHistory() {
    if (!history_) return;
    // Versions the feed named since the sheet was made come with their notes.
    const halvor::VersionNotes history = history_->filledFrom(updater_.feedNotes());
    // The sheet carries the list of versions it was built from. If the feed has since added 1.2 to
    // a sheet listing 1.1 and 1.0, the lists differ and a new sheet is built; if they match, the
    // old one opens again as it was. Only the version names are compared, not the lines under
    // them.
    if (sheet_ && sheet_->property("versions").toStringList() != history.versionsNewestFirst()) {
        // deleteLater() leaves the old sheet alive until control is back in the event loop.
        // Clearing the pointer now lets the block below build its successor in this same call.
        sheet_->deleteLater();
        sheet_ = nullptr;
    }
    if (!sheet_) {
        sheet_ = new QDialog(window(), Qt::Sheet);
        sheet_->setWindowModality(Qt::WindowModal);
        sheet_->setFixedSize(520, 460);
        sheet_->setAutoFillBackground(true);
        // The lambda holds this sheet's own pointer and not the member, which may point to a newer
        // sheet by the time the theme changes.
        Theme::follow(sheet_, [sheet = sheet_] {
            QPalette palette = sheet->palette();
            palette.setColor(QPalette::Window, Theme::color(Token::windowBg));
            sheet->setPalette(palette);
        });
        auto* column = new QVBoxLayout(sheet_);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(0);
        auto* header = new QHBoxLayout;
        header->setContentsMargins(20, 20, 20, 20);
        auto* title = new QLabel(updater_.appName() + " version history", sheet_);
        title->setFont(Theme::font(17, QFont::Bold));
        Theme::setInk(title, Token::ink);
        header->addWidget(title);
        header->addStretch(1);
        auto* done = halvor::ThemeButton::primary("Done", 28, 12, sheet_);
        done->setDefault(true);
        connect(done, &QPushButton::clicked, sheet_, &QDialog::accept);
        header->addWidget(done);
        column->addLayout(header);
        column->addWidget(new Hairline(sheet_));
        auto* scroll = new QScrollArea(sheet_);
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setWidgetResizable(true);
        scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        scroll->viewport()->setAutoFillBackground(false);
        auto* content = new QWidget;
        content->setAutoFillBackground(false);
        auto* sections = new QVBoxLayout(content);
        sections->setContentsMargins(20, 20, 20, 20);
        sections->setSpacing(18);
        const QString running = Updater::appVersion();
        // Must name the same list that the loop below shows, as the next showHistory() compares
        // against it.
        sheet_->setProperty("versions", history.versionsNewestFirst());
        for (const QString& version : history.versionsNewestFirst()) {
            auto* section = new QVBoxLayout;
            section->setSpacing(8);
            auto* titleRow = new QHBoxLayout;
            titleRow->setSpacing(8);
            auto* versionLabel = new QLabel("Version " + version, content);
            versionLabel->setFont(Theme::font(13, QFont::DemiBold));
            Theme::setInk(versionLabel, Token::ink);
            titleRow->addWidget(versionLabel);
            // Compared as plain text with the app's version, so the pill appears only if the notes
            // spell the version in exactly the same way: "1.2" does not match "1.2.0".
            if (version == running) {
                auto* installed = new halvor::StatusPill("Installed", halvor::StatusPill::Kind::neutral, false, std::nullopt, content);
                installed->setObjectName("installedPill");
                titleRow->addWidget(installed);
            }
            titleRow->addStretch(1);
            section->addLayout(titleRow);
            for (const QString& line : history.lines(version)) section->addWidget(bulletRow(line, 5, content));
            sections->addLayout(section);
        }
        // Takes up the spare height when there are few versions, so the sections stay at the top
        // instead of spreading out.
        sections->addStretch(1);
        // Set only after the content has its layout, as QScrollArea requires. The scroll area then
        // owns the content, which was made without a parent.
        scroll->setWidget(content);
        column->addWidget(scroll, 1);
    }
    // open() returns at once and blocks only the parent window. "Done" closes the sheet without
    // destroying it, so the next call can open it again.
    sheet_->open();
}

}  // namespace pelvane
