/*
 * Lays out the About page as one centred column: icon, name, version line, summary, a thin rule, a
 * row of links and a footer. Everything is built once in the constructor; afterwards refresh
 * rewrites just the end of the version line whenever the updater reports a change. Text colours
 * are set by callbacks passed to Theme::follow, which look the colour up when they run instead of
 * keeping a fixed one.
 */
#include "UI/Settings/AboutPage.h"

#include "Halvor/IconTile.h"
#include "Halvor/SettingsShell.h"
#include "Halvor/Theme.h"
#include "HalvorUpdates/Updater.h"
#include "Platform/Workspace.h"

#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

namespace pelvane {

namespace {

namespace Theme = halvor::Theme;
using Token = Theme::Token;

QColor withAlpha(QColor color, qreal alpha) {
    color.setAlphaF(color.alphaF() * alpha);
    return color;
}

// Sets the roles used by labels and by buttons, so one helper serves both.
void setColor(QWidget* widget, const QColor& color) {
    QPalette palette = widget->palette();
    for (auto role : {QPalette::WindowText, QPalette::ButtonText, QPalette::Text}) palette.setColor(role, color);
    widget->setPalette(palette);
}

QPushButton* linkButton(const QString& text, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setFlat(true);
    // The pointing hand while the pointer is over the link.
    button->setCursor(Qt::PointingHandCursor);
    // Names no text colour, leaving that to the palette that setColor fills.
    button->setStyleSheet("QPushButton { border: none; padding: 0; background: transparent; }");
    Theme::follow(button, [button] { setColor(button, Theme::accent()); });
    return button;
}

// Centred lines that wrap as needed; line feeds start new lines.
QLabel* centredLabel(const QString& text, const QFont& font, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignHCenter);
    label->setFont(font);
    return label;
}

// A hairline 240 by 1, whose colour is looked up at each paint, so a repaint is enough to pick up
// a new one.
class Rule : public QWidget {
public:
    explicit Rule(QWidget* parent) : QWidget(parent) { setFixedSize(240, 1); }

protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), Theme::color(Token::hairline)); }
};

}  // namespace

// The address is checked once, here. Strict parsing still accepts a bare word as a relative
// address, so a scheme is required too; without one the link is shown but a click does nothing.
AboutLink AboutLink::url(QString title, const QString& address) {
    const QUrl url(address, QUrl::StrictMode);
    const bool valid = url.isValid() && !url.scheme().isEmpty();
    return AboutLink(std::move(title), [url, valid] {
        if (valid) Workspace::system().open(url);
    });
}

QString AboutPage::versionLine() { return halvor::SettingsShell::versionLine(); }

AboutPage::AboutPage(halvor::Updater& updater, QString appName, QString summary, std::vector<AboutLink> links,
                     QString footer, std::function<void()> showUpdates, QWidget* parent)
    : QWidget(parent), updater_(updater), showUpdates_(std::move(showUpdates)) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 8, 0, 8);
    column->setSpacing(0);

    auto* icon = new halvor::AppIconImage(128, this);
    icon->setFixedSize(128, 128);
    auto* shadow = new QGraphicsDropShadowEffect(icon);
    // Black at 41 of 255, about 16 percent, cast 8 points downwards.
    shadow->setColor(QColor(0, 0, 0, 41));
    shadow->setBlurRadius(24);
    shadow->setOffset(0, 8);
    icon->setGraphicsEffect(shadow);
    column->addWidget(icon, 0, Qt::AlignHCenter);
    // 22 points under the icon's 112-point box, which the drawn icon overhangs by 8.
    column->addSpacing(14);
    auto* name = new QLabel(appName, this);
    QFont nameFont = Theme::font(26, QFont::DemiBold);
    nameFont.setLetterSpacing(QFont::AbsoluteSpacing, -0.4);
    name->setFont(nameFont);
    Theme::setInk(name, Token::ink);
    column->addWidget(name, 0, Qt::AlignHCenter);

    column->addSpacing(4);
    auto* versionRow = new QHBoxLayout;
    versionRow->setSpacing(0);
    // This stretch and its twin at the end of the row keep the version line centred as its text
    // grows or shrinks.
    versionRow->addStretch(1);
    const QFont versionFont = Theme::font(13);
    version_ = new QLabel(versionLine(), this);
    version_->setFont(versionFont);
    Theme::setInk(version_, Token::inkSecondary);
    versionRow->addWidget(version_);
    status_ = new QLabel(this);
    status_->setFont(versionFont);
    Theme::setInk(status_, Token::inkSecondary);
    versionRow->addWidget(status_);
    // Starts without text; the refresh at the end of the constructor either fills and shows it or
    // hides it.
    available_ = linkButton(QString(), this);
    available_->setFont(versionFont);
    connect(available_, &QPushButton::clicked, this, [this] {
        // Calling an empty std::function throws, so a page built without this callback ignores the
        // click.
        if (showUpdates_) showUpdates_();
    });
    versionRow->addWidget(available_);
    versionRow->addStretch(1);
    column->addLayout(versionRow);

    column->addSpacing(16);
    auto* summaryLabel = centredLabel(summary, Theme::font(13), this);
    summaryLabel->setFixedWidth(360);
    // A fixed-width label in a centred slot is laid out by its hint; its wrapped height is known here.
    summaryLabel->setMinimumHeight(summaryLabel->heightForWidth(360));
    Theme::follow(summaryLabel, [summaryLabel] { setColor(summaryLabel, withAlpha(Theme::color(Token::ink), 0.85)); });
    column->addWidget(summaryLabel, 0, Qt::AlignHCenter);

    column->addSpacing(22);
    column->addWidget(new Rule(this), 0, Qt::AlignHCenter);

    column->addSpacing(16);
    auto* linkRow = new QHBoxLayout;
    linkRow->setSpacing(12);
    linkRow->addStretch(1);
    for (size_t i = 0; i < links.size(); ++i) {
        // Dots go between links, not around them: three links get two dots, and one link or none
        // gets no dot.
        if (i > 0) {
            auto* dot = new QLabel(QString::fromUtf8("·"), this);
            Theme::follow(dot, [dot] { setColor(dot, withAlpha(Theme::color(Token::inkSecondary), 0.5)); });
            linkRow->addWidget(dot);
            ++separators_;
        }
        auto* button = linkButton(links[i].title, this);
        button->setFont(Theme::font(13));
        // Each button keeps its own copy of the action, since the list of links ends with the
        // constructor.
        connect(button, &QPushButton::clicked, this, [action = links[i].action] {
            if (action) action();
        });
        linkRow->addWidget(button);
        linkButtons_.push_back(button);
    }
    linkRow->addStretch(1);
    column->addLayout(linkRow);

    column->addSpacing(40);
    auto* footerLabel = centredLabel(footer, Theme::font(11), this);
    Theme::follow(footerLabel, [footerLabel] { setColor(footerLabel, withAlpha(Theme::color(Token::inkSecondary), 0.85)); });
    // Added without an alignment, so it takes the column's full width and wraps there, unlike the
    // summary with its fixed 360.
    column->addWidget(footerLabel);
    column->addStretch(1);

    connect(&updater_, &halvor::Updater::changed, this, &AboutPage::refresh);
    // The signal reports later changes only, so the state at opening has to be read once by hand.
    // It comes last because refresh uses both status_ and available_.
    refresh();
}

// Leaves the version line in one of three forms: with a link to the offered version, with "up to
// date", or with nothing added. An offered version is tested first and wins over whatever the last
// check says.
void AboutPage::refresh() {
    if (const auto offered = updater_.offeredVersion()) {
        // Just the separator; the words after it belong to the link, so that they alone can be
        // clicked.
        status_->setText(QString::fromUtf8(" · "));
        // A long version from the feed is shortened as on the Updates page, not clipped by the centred row.
        available_->setText(halvor::Updater::shownVersion(*offered) + " available");
        available_->show();
        return;
    }
    // Hidden again here because an offer shown earlier may have gone since.
    available_->hide();
    // Only a check that found nothing newer makes it up to date.
    const bool upToDate = updater_.checkState().kind == halvor::Updater::CheckState::Kind::upToDate;
    // Any other check state clears the text, so an earlier "up to date" or a lone separator does
    // not linger.
    status_->setText(upToDate ? QString::fromUtf8(" · up to date") : QString());
}

}  // namespace pelvane
