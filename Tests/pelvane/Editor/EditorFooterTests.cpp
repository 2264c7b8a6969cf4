// The editor window's footer: the zoom read-out and menu, the size and pointer read-outs, the tool hints
// and the layout of a narrow footer.
#include "Support/TestEnvironment.h"
#include "Editor/EditorFooter.h"
#include "Editor/MenuChip.h"
#include "Editor/MenuPanel.h"
#include "Editor/ToolbarChip.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QPushButton>
#include <QTest>

using namespace pelvane;

namespace {

// Drives the footer without a real editor window. The table tests call its static title and layout
// functions directly. The others build a host holding one footer, feed it through the show calls
// and compare the texts, frames and callback records that come back. Zoom requests end up in two
// lists that grow over a whole test, so later expectations include earlier clicks. Some tests also
// save pictures to an artifacts folder under the build directory, created on demand, for looking
// at by eye.
QString artifact(const QString& name) {
    const QString folder = test::binaryDir() + "/Tests/pelvane/Editor/artifacts";
    QDir().mkpath(folder);
    return folder + "/" + name;
}

// The image has twice the widget's size and a pixel ratio of 2, so a 1200 by 28 footer is drawn
// sharply into 2400 by 56 pixels. The ratio must be set before rendering, or the footer would fill
// only a quarter of it. DrawChildren leaves out the window background, so whatever the footer
// doesn't paint itself stays magenta.
void screenshot(QWidget& widget, const QString& name) {
    QImage shot(widget.size() * 2, QImage::Format_ARGB32_Premultiplied);
    shot.setDevicePixelRatio(2);
    shot.fill(Qt::magenta);
    widget.render(&shot, QPoint(), QRegion(), QWidget::DrawChildren);
    shot.save(artifact(name));
}

// The footer at the bottom of a window-sized host, as the editor window lays it out.
struct Footer {
    // The footer's top of 272 plus its height of 28 reaches the host's 300. The host is the
    // footer's parent and deletes it. Both callbacks capture this object, so it has to stay in
    // place while the footer lives.
    explicit Footer(int width, QSizeF pixels = QSizeF(1920, 1080)) {
        host.resize(width, 300);
        footer = new EditorFooter(pixels, &host);
        footer->setGeometry(0, 272, width, 28);
        footer->onZoom = [this](EditorZoom z) { zooms.push_back(z); };
        footer->onZoomTo = [this](double level) { levels.push_back(level); };
        host.show();
    }
    QWidget host;
    EditorFooter* footer;
    std::vector<EditorZoom> zooms;
    std::vector<double> levels;
};

// Returns every ticked title, so a comparison catches a second tick as well as a missing one.
std::vector<QString> ticked(const std::vector<MenuEntry>& menu) {
    std::vector<QString> out;
    for (const MenuEntry& entry : menu)
        if (entry.checked) out.push_back(entry.title);
    return out;
}

}  // namespace

TEST(EditorFooter, ZoomTitles) {
    struct Case {
        double magnification;
        bool fits;
        const char* title;
    };
    // The percentage is rounded: 0.6449 is 64.49 percent and reads 64%, while 0.005 is half a
    // percent and must read 1%, not 0%.
    const Case cases[] = {
        {0.6449, false, "64%"}, {0.6449, true, "Fit \u00B7 64%"}, {1.25, false, "125%"},
        {0.005, false, "1%"},   {1, true, "Fit \u00B7 100%"},    {8, false, "800%"},
    };
    for (const Case& c : cases) EXPECT_EQ(EditorFooter::zoomTitle(c.magnification, c.fits), QString::fromUtf8(c.title));

    Footer f(800);
    EXPECT_EQ(f.footer->zoomButton()->title(), "Fit \u00B7 100%") << "starts at a fitted 100%";
    EXPECT_TRUE(f.footer->fits());
    f.footer->showZoom(0.6449, false);
    EXPECT_EQ(f.footer->zoomButton()->title(), "64%");
    // Compared exactly: only the title is rounded, the magnification is kept as given.
    EXPECT_EQ(f.footer->magnification(), 0.6449);
    EXPECT_FALSE(f.footer->fits());
    EXPECT_TRUE(f.footer->zoomButton()->image().isNull());
}

TEST(EditorFooter, ZoomMenuTicksAndChoices) {
    Footer f(800);
    const auto titles = [](const std::vector<MenuEntry>& menu) {
        std::vector<QString> out;
        for (const MenuEntry& e : menu) out.push_back(e.kind == MenuEntry::Kind::separator ? "-" : e.title);
        return out;
    };
    f.footer->showZoom(1, false);
    EXPECT_EQ(titles(f.footer->zoomMenu()), (std::vector<QString>{"Fit  Ctrl+9", "-", "25%", "50%", "100%  Ctrl+0",
                                                                  "200%", "400%", "800%"}));
    struct Case {
        double magnification;
        bool fits;
        std::vector<QString> ticked;
    };
    // The tick follows the rounded percentage, so 0.4999, which is 49.99 percent, ticks 50%.
    const Case cases[] = {
        {1, false, {"100%  Ctrl+0"}},
        {1, true, {"Fit  Ctrl+9"}},  // a fitted 100% ticks only Fit
        {1.254, false, {}},           // 125 is not a level
        {0.4999, false, {"50%"}},
        {0.6449, true, {"Fit  Ctrl+9"}},
    };
    for (const Case& c : cases) {
        f.footer->showZoom(c.magnification, c.fits);
        EXPECT_EQ(ticked(f.footer->zoomMenu()), c.ticked) << c.magnification << " " << c.fits;
    }

    // Through the chip: the menu opens under it, the chip shows it open, a row is chosen.
    QTest::mousePress(f.footer->zoomButton(), Qt::LeftButton);
    // No release has been sent: the press alone must open the menu.
    EXPECT_TRUE(f.footer->zoomButton()->isOpen());
    auto* panel = f.host.findChild<MenuPanel*>();
    ASSERT_TRUE(panel);
    EXPECT_FALSE(panel->isHidden());
    QPushButton* row200 = nullptr;
    // Matching the end of the text lets a row carry something before its title; no other level
    // ends in 200%.
    for (QPushButton* row : panel->findChildren<QPushButton*>())
        if (row->text().endsWith("200%")) row200 = row;
    ASSERT_TRUE(row200);
    row200->click();
    EXPECT_FALSE(f.footer->zoomButton()->isOpen());
    ASSERT_EQ(f.levels.size(), 1u);
    EXPECT_DOUBLE_EQ(f.levels[0], 2.0);

    // Runs each row's action directly, skipping entries that have none. Fit arrives through onZoom
    // and the six levels through onZoomTo, behind the 2.0 left by the click above.
    for (const MenuEntry& entry : f.footer->zoomMenu())
        if (entry.run) entry.run();
    EXPECT_EQ(f.zooms, std::vector<EditorZoom>{EditorZoom::fit});
    EXPECT_EQ(f.levels, (std::vector<double>{2.0, 0.25, 0.5, 1, 2, 4, 8}));

    // A second press on the chip closes its menu without choosing.
    QTest::mousePress(f.footer->zoomButton(), Qt::LeftButton);
    EXPECT_TRUE(f.footer->zoomButton()->isOpen());
    QTest::mousePress(f.footer->zoomButton(), Qt::LeftButton);
    EXPECT_FALSE(f.footer->zoomButton()->isOpen());
    // Still the one click plus the six direct runs.
    EXPECT_EQ(f.levels.size(), 7u);
}

TEST(EditorFooter, ZoomButtons) {
    Footer f(800);
    EXPECT_EQ(f.footer->zoomOutButton()->toolTip(), "Zoom out (Ctrl+-)");
    EXPECT_EQ(f.footer->zoomInButton()->toolTip(), "Zoom in (Ctrl+=)");
    EXPECT_EQ(f.footer->zoomButton()->toolTip(), "Zoom");
    EXPECT_EQ(f.footer->zoomInButton()->size(), QSize(22, 22));
    EXPECT_EQ(f.footer->zoomInButton()->metrics().icon, 13);
    QTest::mousePress(f.footer->zoomOutButton(), Qt::LeftButton);
    QTest::mousePress(f.footer->zoomInButton(), Qt::LeftButton);
    EXPECT_EQ(f.zooms, (std::vector<EditorZoom>{EditorZoom::zoomOut, EditorZoom::zoomIn}));
}

TEST(EditorFooter, SizeAndPointerReadOuts) {
    Footer f(800, QSizeF(1920.0, 1080.0));
    EXPECT_EQ(f.footer->sizeText(), "1920 \u00D7 1080 px");
    // Fractions are cut off, not rounded, so half a pixel of height reads 0.
    EXPECT_EQ(EditorFooter(QSizeF(1919.9, 0.5)).sizeText(), "1919 \u00D7 0 px");
    EXPECT_EQ(f.footer->pointerText(), "");
    f.footer->showPointer(QPointF(12.9, 7.2));
    EXPECT_EQ(f.footer->pointerText(), "x 12  y 7");
    // Cutting off keeps the read-out on the pixel under the pointer: 1079.99 is still in the last
    // row of a 1080 high image, and rounding would name row 1080, which doesn't exist.
    f.footer->showPointer(QPointF(0, 1079.99));
    EXPECT_EQ(f.footer->pointerText(), "x 0  y 1079");
    f.footer->showPointer(std::nullopt);
    EXPECT_EQ(f.footer->pointerText(), "");
}

TEST(EditorFooter, HintForEveryTool) {
    const QString zoom = " \u00B7 Hold Ctrl and scroll to zoom";
    struct Case {
        Tool tool;
        QString hint;
    };
    const Case cases[] = {
        {Tool::none, "Scroll to zoom \u00B7 Hold Space and drag to move the image"},
        {Tool::move,
         "Drag a drawing to move it \u00B7 Scroll over text or a number to resize it \u00B7 Delete removes it"},
        {Tool::pencil, "Scroll to change the line width \u00B7 Hold Shift for a straight line" + zoom},
        {Tool::highlight, "Scroll to change the line width \u00B7 Hold Shift for a straight line" + zoom},
        {Tool::line, "Scroll to change the line width \u00B7 Hold Shift to snap the angle" + zoom},
        {Tool::arrow, "Scroll to change the line width \u00B7 Hold Shift to snap the angle" + zoom},
        {Tool::rect, "Scroll to change the line width \u00B7 Hold Shift for a square" + zoom},
        {Tool::ellipse, "Scroll to change the line width \u00B7 Hold Shift for a circle" + zoom},
        {Tool::text, "Click to type \u00B7 Scroll to change the text size \u00B7 Enter to finish" + zoom},
        {Tool::sequence, "Click to place a number \u00B7 Scroll to change its size" + zoom},
        {Tool::mosaic, "Drag over what to hide \u00B7 Scroll to change the block size" + zoom},
    };
    // A tool added without a row here fails the test.
    ASSERT_EQ(std::size(cases), allCases<Tool>().size());
    Footer f(2000);
    for (const Case& c : cases) {
        f.footer->showHint(c.tool);
        EXPECT_EQ(f.footer->hintText(), c.hint) << rawValue(c.tool).toStdString();
        EXPECT_EQ(f.footer->shownHintText(), c.hint) << "a wide footer shows it whole";
    }
}

// The hint is centred in the footer's width, but keeps 16 pixels clear of the labels on its left
// and of the zoom controls on its right. The labels' side decides where it starts, the zoom side
// where it is cut.
TEST(EditorFooter, HintFrameTable) {
    struct Case {
        int width, text, labelsRight, zoomLeft;
        QRect frame;
    };
    // Second row: centring gives 250, the labels need 300 + 16 = 316, and the end at 816 is within
    // 850 - 16 = 834. Third row: from 166 to 600 - 16 = 584 leaves 418. Last row: 170 - 16 = 154
    // lies before 166, so the width is 0, not negative.
    const Case cases[] = {
        {1000, 200, 150, 850, QRect(400, 0, 200, 28)},  // centred
        {1000, 500, 300, 850, QRect(316, 0, 500, 28)},  // pushed right of the labels
        {1000, 500, 150, 600, QRect(166, 0, 418, 28)},   // wider than the room: cut to it
        {400, 300, 150, 250, QRect(166, 0, 68, 28)},    // cut short between the stacks
        {300, 300, 150, 170, QRect(166, 0, 0, 28)},     // no room at all
    };
    for (const Case& c : cases)
        EXPECT_EQ(EditorFooter::hintFrame(c.width, 28, c.text, c.labelsRight, c.zoomLeft), c.frame)
            << c.width << " " << c.text;
}

TEST(EditorFooter, NarrowFooterCutsTheHintAndNeverOverlaps) {
    Footer f(1200);
    f.footer->showPointer(QPointF(1234, 567));
    f.footer->showZoom(0.6449, true);
    f.footer->showHint(Tool::move);
    screenshot(*f.footer, "footer-light.png");
    EXPECT_EQ(f.footer->shownHintText(), f.footer->hintText());
    // The tolerance of 1 allows for whole-pixel centring.
    EXPECT_NEAR(f.footer->hintLabelFrame().center().x(), 600, 1) << "centred when there is room";

    // One footer is shrunk step by step, so each resize has to lay it out afresh. The minimum
    // comes last because the check after the loop relies on that width.
    for (int width : {900, 700, 560, 420, f.footer->minimumSizeHint().width()}) {
        f.footer->resize(width, 28);
        const QRect labels = f.footer->labelStackFrame(), hint = f.footer->hintLabelFrame(),
                    zoom = f.footer->zoomStackFrame();
        EXPECT_EQ(labels.left(), 12);
        // QRect::right() is the last pixel inside, one less than left plus width, hence the extra
        // 1 here and in the gaps below.
        EXPECT_EQ(zoom.right(), width - 8 - 1);
        EXPECT_EQ(f.footer->zoomButton()->geometry().height(), 22);
        EXPECT_GT(zoom.left(), labels.right()) << width;
        // An empty hint has no gaps to keep: in the last row of the frame table it sits at 166
        // with the zoom controls at 170, only 4 pixels away.
        if (hint.width() > 0) {
            EXPECT_GE(hint.left() - labels.right() - 1, 16) << width;
            EXPECT_GE(zoom.left() - hint.right() - 1, 16) << width;
        }
        const QString shown = f.footer->shownHintText();
        // The hint may be whole, empty or cut; a cut one must end in an ellipsis.
        if (!shown.isEmpty() && shown != f.footer->hintText()) {
            EXPECT_TRUE(shown.endsWith(QChar(0x2026))) << shown.toStdString();
        }
        if (width == 560) screenshot(*f.footer, "footer-narrow.png");
    }
    EXPECT_EQ(f.footer->shownHintText(), "") << "at its minimum the footer has no room for the hint";
}

TEST(EditorFooter, DarkScreenshot) {
    // The palette belongs to the whole application, so it is put back at the end, or later tests
    // would run dark.
    const QPalette saved = QApplication::palette();
    QPalette dark;
    dark.setColor(QPalette::Window, QColor(30, 30, 32));
    dark.setColor(QPalette::WindowText, QColor(236, 236, 236));
    dark.setColor(QPalette::Highlight, QColor(10, 132, 255));
    QApplication::setPalette(dark);
    {
        // Built after the dark palette is set and destroyed by the inner block before the old one
        // returns.
        Footer f(900);
        f.footer->showPointer(QPointF(640, 360));
        f.footer->showZoom(1.25, false);
        f.footer->showHint(Tool::arrow);
        const QColor lightBackground = QColor(0xEC, 0xEE, 0xF2);
        QImage shot = f.footer->grab().toImage();
        // The window colour set above has a lightness of 31 out of 255, so a limit of 80 leaves
        // room for a tint but fails a light strip.
        EXPECT_LT(QColor(shot.pixel(shot.width() / 2, shot.height() - 3)).lightness(), 80) << "a dark strip";
        // This point is left of the labels, which start at 12, so it samples bare background.
        EXPECT_NE(QColor(shot.pixel(5, 14)), lightBackground);
        screenshot(*f.footer, "footer-dark.png");
    }
    QApplication::setPalette(saved);
}
