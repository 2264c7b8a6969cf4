/*
 * Keeps a sidebar that is built once in the constructor beside a page area that is torn down and
 * rebuilt by each setSelection(). A click in the sidebar only emits selectionRequested(); neither
 * the highlight nor the page changes until the caller answers with setSelection(), which stores
 * the id, restyles the buttons and then rebuilds. No page is shown before the first such call.
 * Page content and the header accessory come from the caller's factories, and the rebuilt parts
 * are held in QPointers, which turn null when the old page is deleted.
 */
#include "Halvor/SettingsShell.h"

#include "Halvor/IconTile.h"
#include "Halvor/Theme.h"
#include "Platform/BundleInfo.h"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QVBoxLayout>

namespace halvor {

namespace {

class Fill : public QWidget {
public:
    Fill(Theme::Token token, QWidget* parent, std::optional<Theme::Token> under = std::nullopt)
        : QWidget(parent), token_(token), under_(under) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        // The base goes down first so that a translucent token blends with it; the hairline is
        // drawn over sidebarBg this way.
        if (under_) p.fillRect(rect(), Theme::color(*under_));
        p.fillRect(rect(), Theme::color(token_));
    }

private:
    Theme::Token token_;
    std::optional<Theme::Token> under_;  // for a translucent token: what it lies on
};

// A sidebar row: the whole rectangle is the button.
class PageButton : public QAbstractButton {
public:
    PageButton(const SettingsPage& page, QWidget* parent) : QAbstractButton(parent) {
        setCheckable(true);
        // Exclusivity comes from setSelection(), which restyles every button, so Qt must not
        // uncheck siblings by itself.
        setAutoExclusive(false);
        setFixedHeight(34);
        setAccessibleName(page.title);
        setText(page.title);
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(8, 0, 8, 0);
        row->setSpacing(10);
        row->addWidget(new IconTile(page.symbol, page.tile, 24, 12, this));
        title_ = new QLabel(page.title, this);
        // Presses on the text have to reach the button underneath, or the title would be a dead
        // area of the row.
        title_->setAttribute(Qt::WA_TransparentForMouseEvents);
        Theme::setInk(title_, Theme::Token::ink);
        row->addWidget(title_, 1);
        showSelected(false);
        Theme::follow(this, [] {});
    }

    void showSelected(bool selected) {
        // Not through toggled(): a click must not flip the look before the caller decides.
        selected_ = selected;
        // setChecked() emits toggled() on a change; blocking it keeps a selection made by code
        // from looking like user input.
        QSignalBlocker block(this);
        setChecked(selected);
        title_->setFont(Theme::font(13, selected ? QFont::DemiBold : QFont::Medium));
        update();
    }

protected:
    // QAbstractButton calls this on a click and would toggle the checked state here; clicked() is
    // still emitted afterwards.
    void nextCheckState() override {}  // the caller's selection decides
    void paintEvent(QPaintEvent*) override {
        if (!selected_) return;
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // The box is one unit shorter than the row to leave room for the shadow, which is the same
        // shape moved down by one: in a row of 34 the box spans 0 to 33 and the shadow 1 to 34.
        const QRectF box = QRectF(rect()).adjusted(0, 0, 0, -1);
        p.fillPath(Theme::rounded(box.translated(0, 1), Theme::radiusItem), QColor(0, 0, 0, 26));
        p.fillPath(Theme::rounded(box, Theme::radiusItem), Theme::color(Theme::Token::card));
    }

private:
    QLabel* title_;
    bool selected_ = false;
};

}  // namespace

SettingsShell::SettingsShell(QString appName, std::vector<SettingsPage> pages, PageFactory page,
                             PageFactory accessory, QWidget* parent)
    : QWidget(parent), pages_(std::move(pages)), page_(std::move(page)), accessory_(std::move(accessory)) {
    auto* root = new QHBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    sidebar_ = new Fill(Theme::Token::sidebarBg, this);
    sidebar_->setFixedWidth(214);
    auto* side = new QVBoxLayout(sidebar_);
    side->setContentsMargins(12, 0, 12, 12);
    side->setSpacing(0);
    side->addSpacing(40);

    auto* head = new QHBoxLayout;
    head->setContentsMargins(6, 8, 6, 16);
    head->setSpacing(10);
    head->addWidget(new AppIconImage(32, sidebar_));
    auto* names = new QVBoxLayout;
    names->setSpacing(1);
    auto* name = new QLabel(appName, sidebar_);
    QFont nameFont = Theme::font(14, QFont::Bold);
    nameFont.setLetterSpacing(QFont::AbsoluteSpacing, -0.14);
    name->setFont(nameFont);
    Theme::setInk(name, Theme::Token::ink);
    auto* caption = new QLabel("Settings", sidebar_);
    caption->setFont(Theme::meta());
    Theme::setInk(caption, Theme::Token::inkSecondary);
    names->addWidget(name);
    names->addWidget(caption);
    head->addLayout(names, 1);
    side->addLayout(head);

    auto* list = new QVBoxLayout;
    list->setSpacing(2);
    for (const SettingsPage& p : pages_) {
        // The extra gap separates groups, so the first page gets none even when it starts one.
        // front() is valid here because the loop body runs only when there are pages.
        if (p.startsGroup && p.id != pages_.front().id) list->addSpacing(12);
        auto* button = new PageButton(p, sidebar_);
        // The object name carries the page id; pageButton() and setSelection() find the button by
        // it.
        button->setObjectName(p.id);
        connect(button, &QAbstractButton::clicked, this, [this, id = p.id] { emit selectionRequested(id); });
        list->addWidget(button);
        buttons_.push_back(button);
    }
    side->addLayout(list);
    side->addStretch(1);
    auto* version = new QLabel(versionLine(), sidebar_);
    version->setObjectName("versionLine");
    version->setFont(Theme::meta());
    version->setTextInteractionFlags(Qt::TextSelectableByMouse);
    version->setContentsMargins(8, 0, 8, 0);
    Theme::setInk(version, Theme::Token::inkSecondary);
    side->addWidget(version);
    root->addWidget(sidebar_);

    auto* hairline = new Fill(Theme::Token::hairline, this, Theme::Token::sidebarBg);
    hairline->setFixedWidth(1);
    root->addWidget(hairline);

    pageArea_ = new Fill(Theme::Token::windowBg, this);
    pageLayout_ = new QVBoxLayout(pageArea_);
    pageLayout_->setContentsMargins(0, 0, 0, 0);
    pageLayout_->setSpacing(0);
    root->addWidget(pageArea_, 1);
}

// Gives the first button with this id, or null when no page has it.
QWidget* SettingsShell::pageButton(const QString& id) const {
    for (QWidget* b : buttons_)
        if (b->objectName() == id) return b;
    return nullptr;
}

// An id that matches no page leaves all buttons unselected and still asks the page factory for
// content. selection_ has to be stored before the rebuild, which reads it.
void SettingsShell::setSelection(const QString& id) {
    selection_ = id;
    for (QWidget* b : buttons_) static_cast<PageButton*>(b)->showSelected(b->objectName() == id);
    rebuildPageArea();
}

// Deletes the old body and header at once, so their child widgets, including the previous content,
// are gone before the factories run. Header and body are then added in that order, since the
// layout stacks them from top to bottom.
void SettingsShell::rebuildPageArea() {
    if (body_) {
        pageLayout_->removeWidget(body_);
        delete body_;
    }
    if (header_) {
        pageLayout_->removeWidget(header_);
        delete header_;
    }
    const SettingsPage* current = nullptr;
    for (const SettingsPage& p : pages_)
        if (p.id == selection_) {
            current = &p;
            break;
        }

    if (current && current->showsHeader) {
        header_ = new QWidget(pageArea_);
        header_->setObjectName("pageHeader");
        auto* row = new QHBoxLayout(header_);
        row->setContentsMargins(32, 30, 32, 18);
        row->setSpacing(12);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(4);
        auto* title = new QLabel(current->title, header_);
        QFont titleFont = Theme::pageTitle();
        titleFont.setLetterSpacing(QFont::AbsoluteSpacing, -0.48);
        title->setFont(titleFont);
        Theme::setInk(title, Theme::Token::ink);
        auto* subtitle = new QLabel(current->subtitle, header_);
        subtitle->setFont(Theme::body());
        Theme::setInk(subtitle, Theme::Token::inkSecondary);
        texts->addWidget(title);
        texts->addWidget(subtitle);
        row->addLayout(texts, 1);
        // The accessory is asked for only when a header is shown, and may be null. The row's
        // layout makes it a child of the header, so it is deleted with the header on the next
        // rebuild.
        if (accessory_)
            if (QWidget* extra = accessory_(selection_)) row->addWidget(extra);
        pageLayout_->addWidget(header_);
    }

    // The factory has to hand over a new widget on each call: the layouts below reparent it into
    // the body, which the next rebuild deletes.
    content_ = page_ ? page_(selection_) : nullptr;
    // A known page without a header is centred and does not scroll, which leaves scroll_ null. A
    // page with a header scrolls, and so does content for an unknown id, though without a header.
    if (current && !current->showsHeader) {
        body_ = new QWidget(pageArea_);
        auto* centre = new QVBoxLayout(body_);
        centre->setContentsMargins(32, 32, 32, 32);
        if (content_) centre->addWidget(content_, 0, Qt::AlignCenter);
    } else {
        scroll_ = new QScrollArea(pageArea_);
        scroll_->setFrameShape(QFrame::NoFrame);
        scroll_->setWidgetResizable(true);
        scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        auto* stack = new QWidget;
        auto* column = new QVBoxLayout(stack);
        column->setContentsMargins(32, 0, 32, 28);
        column->setSpacing(18);
        if (content_) column->addWidget(content_);
        // Takes up the spare height, so content shorter than the viewport stays at the top.
        column->addStretch(1);
        scroll_->setWidget(stack);
        // The page area's own background shows through (setWidget turns filling on).
        stack->setAutoFillBackground(false);
        scroll_->viewport()->setAutoFillBackground(false);
        body_ = scroll_;
    }
    pageLayout_->addWidget(body_, 1);
}

QString SettingsShell::versionLine(const std::optional<QString>& shortVersion, const std::optional<QString>& build) {
    const QString version = shortVersion.value_or(QStringLiteral("–"));
    // The two-argument arg() fills both places in one pass, so a percent sign in the version is
    // not taken for a placeholder. A missing short version with build 57 gives "Version – (57)".
    if (build && *build != version) return QStringLiteral("Version %1 (%2)").arg(version, *build);
    return QStringLiteral("Version ") + version;
}

QString SettingsShell::versionLine() {
    // Empty strings become missing values here; otherwise the overload would print them as they
    // are instead of using the dash or dropping the build.
    auto present = [](const QString& s) { return s.isEmpty() ? std::nullopt : std::optional<QString>(s); };
    return versionLine(present(pelvane::BundleInfo::shortVersion()), present(pelvane::BundleInfo::buildVersion()));
}

}  // namespace halvor
