/*
 * Checks the settings widgets by painting them into images, clicking them with QTest and reading
 * their geometry. Colour checks pass a Scheme to Theme directly or switch the shared Appearance
 * through SchemeGuard. That object outlives a test, so a test that changes it has to set it back
 * before the next one runs. The shell tests feed samplePages and samplePage to a SettingsShell:
 * the first gives the sidebar entries, the second builds the content for the id that was selected.
 * The last test leaves a light and a dark screenshot among the artifacts.
 */
#include "Halvor/Appearance.h"
#include "Halvor/SettingsRow.h"
#include "Halvor/SettingsShell.h"
#include "Halvor/StatusPill.h"
#include "Halvor/SymbolIcon.h"
#include "Halvor/Theme.h"
#include "Halvor/ThemeButton.h"
#include "Halvor/ThemeToggle.h"
#include "Support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QHBoxLayout>
#include <QLabel>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

using namespace halvor;
using Scheme = Appearance::Scheme;
using Token = Theme::Token;

namespace {

// Paints with DrawChildren alone, which leaves out the window background, so a pixel's alpha tells
// whether a widget drew there. The image is measured in device pixels: a 200 x 1 widget at dpr 2
// gives 400 x 2, and callers have to scale the coordinates they read.
QImage render(QWidget* w, qreal dpr = 1) {
    QImage image(w->size() * dpr, QImage::Format_ARGB32_Premultiplied);
    // Has to come before painting. Without the ratio, a widget at dpr 2 would cover just the top
    // left quarter of the image.
    image.setDevicePixelRatio(dpr);
    image.fill(Qt::transparent);
    w->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

QString artifacts() { return pelvane::test::artifactsDir("Halvor"); }

// Forces a scheme for one scope, and lets go of it even when an ASSERT leaves the test early. The
// destructor clears the override instead of restoring an earlier one, so guards must not be
// nested.
struct SchemeGuard {
    explicit SchemeGuard(Scheme s) { Appearance::shared().setOverride(s); }
    ~SchemeGuard() { Appearance::shared().setOverride(std::nullopt); }
};

}  // namespace

// The scheme is passed in, so the table does not depend on the shared Appearance. An unknown
// scheme has to give the light values.
TEST(Theme, ResolvesEachAppearance) {
    struct Case {
        Token token;
        Scheme scheme;
        QRgb rgba;
    };
    // control and sidebarBg are the same colour in light and differ in dark, so both schemes are
    // needed to tell the two tokens apart.
    const Case cases[] = {
        {Token::ink, Scheme::light, qRgba(0x15, 0x17, 0x1B, 255)},
        {Token::ink, Scheme::dark, qRgba(0xF2, 0xF3, 0xF5, 255)},
        {Token::ink, Scheme::unknown, qRgba(0x15, 0x17, 0x1B, 255)},
        {Token::control, Scheme::light, qRgba(0xEC, 0xEE, 0xF2, 255)},
        {Token::sidebarBg, Scheme::light, qRgba(0xEC, 0xEE, 0xF2, 255)},
        {Token::control, Scheme::dark, qRgba(0x3A, 0x3B, 0x41, 255)},
        {Token::sidebarBg, Scheme::dark, qRgba(0x23, 0x24, 0x28, 255)},
        {Token::hairline, Scheme::light, qRgba(0, 0, 0, 20)},  // 0.08, not an opaque grey
        {Token::hairline, Scheme::dark, qRgba(255, 255, 255, 26)},
        {Token::hairline, Scheme::unknown, qRgba(0, 0, 0, 20)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Theme::resolve(c.token, c.scheme).rgba(), c.rgba) << int(c.token) << " " << int(c.scheme);

    // Theme::color takes no scheme, so this goes through the shared Appearance that the guard has
    // just switched.
    SchemeGuard dark(Scheme::dark);
    EXPECT_EQ(Theme::color(Token::card), Theme::hex(0x2A2B30));
}

// A literal with an alpha byte gives the same colour as one without: both spellings below come out
// as red 0x4A, green 0x88, blue 0xF7.
TEST(Theme, IgnoresBitsAboveTheColour) {
    EXPECT_EQ(Theme::hex(0xFF4A88F7), Theme::hex(0x4A88F7));
    EXPECT_EQ(Theme::hex(0x4A88F7), Theme::Tile::blue());
}

// The build goes in brackets only if it is known and differs from the short version. A missing
// short version leaves a dash in its place, so the line is never empty in these cases.
TEST(SettingsShell, VersionLine) {
    struct Case {
        std::optional<QString> shortVersion, build;
        QString line;
    };
    const Case cases[] = {
        {"1.4", "57", "Version 1.4 (57)"},
        {"1.4", "1.4", "Version 1.4"},
        {"1.4", std::nullopt, "Version 1.4"},
        {std::nullopt, "57", "Version – (57)"},
        {std::nullopt, std::nullopt, "Version –"},
    };
    for (const Case& c : cases) EXPECT_EQ(SettingsShell::versionLine(c.shortVersion, c.build), c.line);
}

TEST(SymbolIcon, DrawsOurOwnAndFallsBackToNothing) {
    for (const char* name : {"gearshape.fill", "camera.viewfinder", "record.circle", "clock.arrow.circlepath",
                             "paintpalette.fill", "keyboard.fill", "icloud.and.arrow.up.fill",
                             "arrow.down.circle.fill", "info.circle.fill", "checkmark", "xmark", "pencil", "scissors",
                             "photo.stack", "icloud.and.arrow.up", "folder", "trash"}) {
        const QImage image = SymbolIcon::image(name, 24, Qt::red, 2);
        // 24 logical pixels at ratio 2 make 48 device pixels a side.
        EXPECT_EQ(image.size(), QSize(48, 48));
        int ink = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) ink += qAlpha(image.pixel(x, y)) > 128;
        // Just over 40 of the 48 * 48 = 2304 pixels need to be more than half opaque. That is low
        // enough for thin shapes such as the checkmark, yet an image left empty fails.
        EXPECT_GT(ink, 40) << name;
    }
    // An unknown name still yields an image of the requested size, so a layout keeps its space; it
    // is merely transparent where the centre is probed.
    const QImage none = SymbolIcon::image("no.such.symbol.anywhere", 16, Qt::red);
    EXPECT_EQ(none.size(), QSize(16, 16));
    EXPECT_EQ(qAlpha(none.pixel(8, 8)), 0);
    EXPECT_FALSE(SymbolIcon::appIcon().isNull());
}

TEST(SettingsRow, IsFiftyHighWithoutHintAndWrapsALongHint) {
    auto* toggle = new ThemeToggle;
    SettingsRow plain("gearshape.fill", Theme::Tile::gray(), "Open at login", std::nullopt, toggle);
    plain.resize(500, plain.sizeHint().height());
    EXPECT_EQ(plain.sizeHint().height(), 50);
    EXPECT_EQ(toggle->accessibleName(), "Open at login");  // the row's title names its control

    const QString hint = "A long hint that needs more than one line in a narrow row, because it says a lot about "
                         "what this setting does and why anyone would want it.";
    SettingsRow wrapped("gearshape.fill", Theme::Tile::gray(), "Title", hint, new ThemeToggle);
    // The width is fixed before adjustSize, because the height of a wrapped hint follows from the
    // width it is given.
    wrapped.setFixedWidth(320);
    wrapped.adjustSize();
    const int lineHeight = wrapped.hintLabel()->fontMetrics().lineSpacing();
    EXPECT_GE(wrapped.hintLabel()->height(), 2 * lineHeight);
    // 50 is the height of a row without a hint, so the row itself must grow with the wrapped text
    // and not just the label inside it.
    EXPECT_GT(wrapped.height(), 50 + lineHeight);
}

TEST(RowDivider, IsOneDevicePixelHigh) {
    for (qreal dpr : {1.0, 2.0}) {
        RowDivider divider;
        divider.resize(200, 1);
        const QImage image = render(&divider, dpr);
        int rows = 0;
        // Samples one column at logical x 100. At dpr 2 the widget covers two device rows and only
        // one of them may hold ink, so a line drawn one logical pixel thick would count 2 and
        // fail.
        for (int y = 0; y < image.height(); ++y) rows += qAlpha(image.pixel(int(100 * dpr), y)) > 0;
        EXPECT_EQ(rows, 1) << dpr;
        EXPECT_EQ(qAlpha(image.pixel(int(40 * dpr), 0)), 0);  // starts under the titles, at 54
    }
}

TEST(ThemeToggle, ClicksToggleAndShownValuesMoveTheKnobSilently) {
    // Set before the click, since an animated knob would still be under way when its position is
    // read straight afterwards.
    Appearance::shared().setReduceMotion(true);
    ThemeToggle toggle;
    toggle.show();
    QSignalSpy toggled(&toggle, &QAbstractButton::toggled);
    QTest::mouseClick(&toggle, Qt::LeftButton);
    EXPECT_TRUE(toggle.isChecked());
    EXPECT_EQ(toggle.accessibleDescription(), "on");
    EXPECT_EQ(toggle.knobPosition(), 1.0);  // reduced motion: no animation
    EXPECT_EQ(toggled.count(), 1);

    {
        // With signals blocked, toggled stays at one emission, yet the knob and the description
        // must follow. An update that hung on the toggle's own toggled signal would fail here.
        QSignalBlocker block(&toggle);
        toggle.setChecked(false);
    }
    EXPECT_EQ(toggled.count(), 1);
    EXPECT_EQ(toggle.accessibleDescription(), "off");
    EXPECT_EQ(toggle.knobPosition(), 0.0);
    // Switched off again because later tests share the same Appearance.
    Appearance::shared().setReduceMotion(false);
}

TEST(DisabledLook, DimsSwitchAndButtonsTo45Percent) {
    ThemeToggle toggle;
    toggle.setChecked(true);
    auto* primary = ThemeButton::primary("Upload", 28, 12);
    auto* secondary = ThemeButton::secondary("Reset", 28, 12, QFont::Medium);
    // The factories are called without a parent, so the test owns both buttons.
    std::unique_ptr<QWidget> owned1(primary), owned2(secondary);
    struct Probe {
        QWidget* widget;
        QPoint at;  // a point on an opaque fill
    };
    for (const Probe& p : {Probe{&toggle, {29, 12}}, Probe{primary, {3, 14}}, Probe{secondary, {3, 14}}}) {
        p.widget->resize(p.widget->sizeHint());
        p.widget->setEnabled(true);
        // Proves that the probe sits on an opaque fill; otherwise the disabled value below would
        // say nothing about dimming.
        EXPECT_EQ(qAlpha(render(p.widget).pixel(p.at)), 255);
        p.widget->setEnabled(false);
        // 0.45 * 255 = 114.75, hence 115, with 2 to spare for rounding while blending.
        EXPECT_NEAR(qAlpha(render(p.widget).pixel(p.at)), 115, 2);
    }
}

namespace {

// The tests lean on the last two flags: the first is false for "bare", which gets no header, and
// the second is true for "three", which opens a group and so gets a gap above it.
std::vector<SettingsPage> samplePages() {
    return {
        {"one", "One", "First page.", "gearshape.fill", Theme::Tile::gray(), true, true},
        {"two", "Two", "Second page.", "camera.viewfinder", Theme::Tile::blue(), true, false},
        {"three", "Three", "Third page.", "record.circle", Theme::Tile::red(), true, true},
        {"bare", "Bare", "No header.", "info.circle.fill", Theme::Tile::orange(), false, false},
    };
}

// Builds a page for whatever id it gets, unknown ones included, and puts the id in the object name
// so that a test can tell which page the shell asked for.
QWidget* samplePage(const QString& id) {
    auto* page = new QWidget;
    page->setObjectName("page:" + id);
    auto* layout = new QVBoxLayout(page);
    // No margins of its own, so the space measured around a page comes from the shell alone.
    layout->setContentsMargins(0, 0, 0, 0);
    auto* group = new SettingsGroup("Startup", page);
    group->addRow(new SettingsRow("gearshape.fill", Theme::Tile::gray(), "Open at login", std::nullopt,
                                  new ThemeToggle));
    auto* checked = new ThemeToggle;
    checked->setChecked(true);
    group->addRow(new SettingsRow("record.circle", Theme::Tile::red(), "Shutter sound",
                                  QString("Plays when a capture is taken."), checked));
    group->addRow(new SettingsRow("checkmark", Theme::Tile::green(), "Status", std::nullopt,
                                  new StatusPill("Connected", StatusPill::Kind::success, true)));
    layout->addWidget(group);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(ThemeButton::primary("Test Upload", 28, 12));
    buttons->addWidget(ThemeButton::secondary("Reset to Defaults", 28, 12, QFont::Medium));
    buttons->addStretch();
    layout->addLayout(buttons);
    return page;
}

}  // namespace

TEST(SettingsShell, GapsOnlyAboveLaterGroupsAndClicksAnywhereInARow) {
    SettingsShell shell("pelvane", samplePages(), samplePage);
    shell.resize(780, 580);
    shell.setSelection("one");
    shell.show();
    // Runs the pending layout work first; the button positions are read right after it.
    QApplication::processEvents();
    const int one = shell.pageButton("one")->y(), two = shell.pageButton("two")->y();
    const int three = shell.pageButton("three")->y();
    // The step from one page to the next is 36. Page "three" starts a group, which makes its step
    // 36 + 12 = 48.
    EXPECT_EQ(two - one, 34 + 2);
    EXPECT_EQ(three - two, 34 + 2 + 12);
    EXPECT_LE(one, 40 + 8 + 32 + 16 + 2);  // the first page has no gap although it starts a group

    QSignalSpy picked(&shell, &SettingsShell::selectionRequested);
    QWidget* row = shell.pageButton("three");
    // Hits the row 4 pixels from its right edge, well away from the start of the title, to show
    // that the whole width takes clicks.
    QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(row->width() - 4, row->height() / 2));
    ASSERT_EQ(picked.count(), 1);
    EXPECT_EQ(picked.at(0).at(0).toString(), "three");
    // The caller owns the selection: a click alone does not move the highlight.
    EXPECT_FALSE(static_cast<QAbstractButton*>(row)->isChecked());
}

TEST(SettingsShell, PageAreaFollowsTheSelectedPage) {
    // Declared before the shell because the page factory counts its calls through a reference to
    // it.
    int built = 0;
    SettingsShell shell("pelvane", samplePages(), [&](const QString& id) {
        ++built;
        return samplePage(id);
    });
    shell.resize(780, 580);
    shell.show();

    shell.setSelection("nothing");  // no such page: no highlight, no header, still scrolls the content
    EXPECT_EQ(shell.header(), nullptr);
    ASSERT_NE(shell.scrollArea(), nullptr);
    EXPECT_EQ(shell.content()->objectName(), "page:nothing");
    for (const char* id : {"one", "two", "three", "bare"})
        EXPECT_FALSE(static_cast<QAbstractButton*>(shell.pageButton(id))->isChecked());

    shell.setSelection("bare");  // no header: centred, 32 on every side, no scrolling
    QApplication::processEvents();
    EXPECT_EQ(shell.header(), nullptr);
    EXPECT_EQ(shell.scrollArea(), nullptr);
    const QWidget* body = shell.content()->parentWidget();
    EXPECT_EQ(body->layout()->contentsMargins(), QMargins(32, 32, 32, 32));
    // One pixel of leeway, since an odd remainder cannot be split evenly between both sides.
    EXPECT_NEAR(shell.content()->geometry().center().x(), body->rect().center().x(), 1);

    shell.setSelection("two");
    ASSERT_NE(shell.header(), nullptr);
    EXPECT_TRUE(static_cast<QAbstractButton*>(shell.pageButton("two"))->isChecked());
    // The first label found under the header has to be the title, ahead of the subtitle.
    EXPECT_EQ(shell.header()->findChildren<QLabel*>().front()->text(), "Two");
    const int before = built;
    // Selecting the current page again is not skipped, so whatever lives only in the page's
    // widgets is lost with a repeated selection.
    shell.setSelection("two");  // built afresh every time
    EXPECT_EQ(built, before + 1);
}

TEST(SettingsShell, Screenshots) {
    for (Scheme scheme : {Scheme::light, Scheme::dark}) {
        // Comes first in the loop body so that the shell is built, grabbed and destroyed under the
        // scheme before the override is cleared.
        SchemeGuard guard(scheme);
        qApp->setWindowIcon(SymbolIcon::appIcon());
        SettingsShell shell("pelvane", samplePages(), samplePage);
        shell.resize(780, 580);
        shell.setSelection("one");
        shell.show();
        QApplication::processEvents();
        const QString file =
            artifacts() + (scheme == Scheme::dark ? "/settings-kit-dark.png" : "/settings-kit-light.png");
        ASSERT_TRUE(shell.grab().save(file));
    }
}
