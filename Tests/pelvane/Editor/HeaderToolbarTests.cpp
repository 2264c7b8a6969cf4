// The editor window's header toolbar: what each control sends, the Save button's release rule, the
// selected chip's look, the placement of the drawing controls and the light and dark looks.
#include "Halvor/Appearance.h"
#include "Models/AppSettings.h"
#include "Models/Hotkey.h"
#include "Platform/KeyTable.h"
#include "Support/TestEnvironment.h"
#include "Editor/AccentButton.h"
#include "Editor/ColorChip.h"
#include "Editor/HeaderToolbar.h"
#include "Editor/PillGroup.h"
#include "Editor/TextOptionsControl.h"
#include "Editor/ToolbarChip.h"
#include "Editor/ToolbarItems.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QTest>

using namespace pelvane;

namespace {

// The folder is made on each call, and mkpath also succeeds when it already exists, so a test that
// saves a picture can run alone or in any order.
QString artifact(const QString& name) {
    const QString folder = test::binaryDir() + "/Tests/pelvane/Editor/artifacts";
    QDir().mkpath(folder);
    return folder + "/" + name;
}

// The widget over the given backdrop, at twice the pixel density.
QImage render(QWidget& widget, const QColor& backdrop) {
    // Twice the pixels at a device pixel ratio of 2 keeps the painter in the widget's own
    // coordinates: a host of 1000 by 52 gives an image of 2000 by 104 with nothing moved or
    // rescaled by the caller.
    QImage shot(widget.size() * 2, QImage::Format_ARGB32_Premultiplied);
    shot.setDevicePixelRatio(2);
    shot.fill(backdrop);
    // DrawChildren without DrawWindowBackground keeps the widget from filling its own background,
    // so the backdrop shows through wherever nothing is painted.
    widget.render(&shot, QPoint(), QRegion(), QWidget::DrawChildren);
    return shot;
}

// The dark test compares colours with this palette: its Highlight, 10, 132, 255, is the accent
// expected of the Save button and of a selected chip. A change here has to be made there too.
QPalette darkPalette() {
    QPalette p;
    p.setColor(QPalette::Window, QColor(30, 30, 32));
    p.setColor(QPalette::WindowText, QColor(236, 236, 236));
    p.setColor(QPalette::Base, QColor(24, 24, 26));
    p.setColor(QPalette::Text, QColor(236, 236, 236));
    p.setColor(QPalette::Button, QColor(44, 44, 48));
    p.setColor(QPalette::ButtonText, QColor(236, 236, 236));
    p.setColor(QPalette::Highlight, QColor(10, 132, 255));
    return p;
}

// Switches the application between light and dark as the desktop would, and back when done.
struct DarkPalette {
    // The palette is saved in the initialiser list, which runs before the body replaces it. The
    // destructor puts it back even when a failed ASSERT leaves the test early.
    DarkPalette() : saved(QApplication::palette()) { QApplication::setPalette(darkPalette()); }
    ~DarkPalette() { QApplication::setPalette(saved); }
    QPalette saved;
};

// A window-like host: the toolbar across its width, centred on the host's centre.
struct Header {
    // The callback captures this, so a Header has to stay where it was built; copying or moving it
    // would leave the toolbar writing to the old object's list.
    explicit Header(int width) {
        host.resize(width, 52);
        toolbar = new HeaderToolbar([this](const EditorAction& a) { sent.push_back(a); }, &host);
        // The inset is 12 on both sides, so a host 1000 wide holds a toolbar 976 wide. No layout
        // does this, so a test that resizes the host has to set the toolbar's geometry again.
        toolbar->setGeometry(12, 8, width - 24, 36);
        toolbar->centerTools(&host);
        host.show();
    }
    QWidget host;
    // Owned by the host through Qt's parent link, hence a plain pointer that nobody deletes here.
    HeaderToolbar* toolbar;
    std::vector<EditorAction> sent;
};

// mapTo needs the second widget to be a parent of the first, near or far. The mapping only shifts
// the corner, so the size is taken over as it is.
QRect frameIn(QWidget* widget, QWidget* ancestor) {
    return QRect(widget->mapTo(ancestor, QPoint(0, 0)), widget->size());
}

}  // namespace

TEST(HeaderToolbar, ToolChipsToggleAndEveryControlSendsItsAction) {
    Header header(1000);
    HeaderToolbar& toolbar = *header.toolbar;
    for (const auto& item : ToolbarItems::tools) {
        ToolbarChip* chip = toolbar.toolChip(item.tool);
        ASSERT_TRUE(chip);
        // A press without a release is enough, because the chips act on the press. The Save button
        // differs and waits for the release.
        QTest::mousePress(chip, Qt::LeftButton);
        // Stops the test before back() is called on an empty vector, which would be undefined.
        ASSERT_FALSE(header.sent.empty());
        EXPECT_EQ(header.sent.back().kind, EditorAction::Kind::selectTool);
        EXPECT_EQ(header.sent.back().tool, item.tool);
        EXPECT_EQ(toolbar.selectedTool(), item.tool);
        // Looks at the whole row after each press, so a chip that kept its highlight when another
        // tool took over would fail here.
        for (const auto& other : ToolbarItems::tools)
            EXPECT_EQ(toolbar.toolChip(other.tool)->isHighlighted(), other.tool == item.tool);
    }
    // The selected tool's chip again: no tool.
    QTest::mousePress(toolbar.toolChip(Tool::mosaic), Qt::LeftButton);
    // Mosaic is the last entry in the tool table, so it is still selected when the loop ends and
    // this press switches it off. Reordering the table would turn it into an ordinary selection.
    EXPECT_EQ(header.sent.back().tool, Tool::none);
    EXPECT_EQ(toolbar.selectedTool(), Tool::none);
    for (const auto& item : ToolbarItems::tools) EXPECT_FALSE(toolbar.toolChip(item.tool)->isHighlighted());

    // Starts the list afresh so that the positions below line up with the expected kinds: the five
    // action chips take 0 to 4, Save 5, the colour 6 and the text options 7.
    header.sent.clear();
    for (ToolbarChip* chip : toolbar.actionChips()) QTest::mousePress(chip, Qt::LeftButton);
    QTest::mouseClick(toolbar.saveButton(), Qt::LeftButton);
    // Calling the chip's callback stands in for picking a colour, so no colour dialog has to open.
    toolbar.colorChip()->onColorChange(QColor(0, 200, 0));
    // Showing the options must send nothing itself: an extra entry would make the list nine long
    // instead of eight.
    toolbar.showTextOptions(TextOptions{});
    for (const MenuEntry& entry : toolbar.textOptionsControl()->sizeMenu())
        if (entry.title == "32 pt") entry.run();
    using K = EditorAction::Kind;
    const std::vector<K> expected{K::undo, K::redo,  K::copy,        K::copyText,
                                  K::upload, K::save, K::selectColor, K::setTextOptions};
    // An ASSERT, since the lines below index both lists up to 7.
    ASSERT_EQ(header.sent.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(header.sent[i].kind, expected[i]) << i;
    EXPECT_EQ(header.sent[6].color, QColor(0, 200, 0));
    EXPECT_EQ(header.sent[7].textOptions.size, 32);

    // What the editor reports shows without being sent back.
    header.sent.clear();
    // The setters carry state from the editor to the toolbar. If they also sent an action, the
    // editor would take its own report for a new request from the user.
    toolbar.setSelectedTool(Tool::arrow);
    toolbar.setSelectedColor(QColor(0, 0, 255));
    EXPECT_TRUE(toolbar.toolChip(Tool::arrow)->isHighlighted());
    EXPECT_EQ(toolbar.colorChip()->color(), QColor(0, 0, 255));
    EXPECT_TRUE(header.sent.empty());
}

TEST(HeaderToolbar, ControlsTooltipsAndGroups) {
    AppSettings& settings = AppSettings::shared();
    const Hotkey undo{16, KeyTable::commandFlag};  // Ctrl+Y
    // Set before the toolbar is built, because the tooltip expected below comes from the binding
    // in force at that moment.
    settings.binding(EditorShortcut::undo).set(undo);
    Header header(1000);
    HeaderToolbar& toolbar = *header.toolbar;
    // The settings object is shared by the whole process, so the defaults go back at once. The
    // tooltips checked next still show Ctrl+Y for Undo, taken when the toolbar was built.
    settings.setEditorShortcuts(defaultEditorShortcuts());

    EXPECT_EQ(toolbar.toolChip(Tool::text)->toolTip(), "Text (T)");
    // A tool without a shortcut shows its plain title, with no empty brackets after it.
    EXPECT_EQ(toolbar.toolChip(Tool::mosaic)->toolTip(), "Mosaic / redact");
    // The Undo and Copy Text entries are built from the hotkeys' own display strings, so the test
    // does not depend on how a key is spelled out or on which hotkey Copy Text has.
    const std::vector<QString> tips{"Undo (" + undo.displayString() + ")", "Redo (Ctrl+Shift+Z)", "Copy (Ctrl+C)",
                                    "Copy Text (" + settings.hotkeyText().displayString() + ")", "Upload (Ctrl+U)"};
    ASSERT_EQ(toolbar.actionChips().size(), tips.size());
    for (size_t i = 0; i < tips.size(); ++i) EXPECT_EQ(toolbar.actionChips()[i]->toolTip(), tips[i]);
    EXPECT_EQ(toolbar.saveButton()->toolTip(), "Save (Ctrl+S)");
    EXPECT_EQ(toolbar.saveButton()->title(), "Save");
    EXPECT_EQ(toolbar.saveButton()->height(), 32);

    // Four groups on the left (tools, text, colour, undo and redo), one on the right before "Save".
    const auto& pills = toolbar.pills();
    ASSERT_EQ(pills.size(), 5u);
    EXPECT_TRUE(pills[0]->isAncestorOf(toolbar.toolChip(Tool::move)));
    EXPECT_FALSE(pills[0]->isAncestorOf(toolbar.toolChip(Tool::text)));
    EXPECT_TRUE(pills[1]->isAncestorOf(toolbar.textOptionsControl()));
    EXPECT_TRUE(pills[2]->isAncestorOf(toolbar.colorChip()));
    EXPECT_TRUE(toolbar.colorChip()->plain);
    // Action chip 1 is Redo and chip 4 is Upload, in the order of the tooltips above.
    EXPECT_TRUE(pills[3]->isAncestorOf(toolbar.actionChips()[1]));
    EXPECT_TRUE(pills[4]->isAncestorOf(toolbar.actionChips()[4]));
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(toolbar.leadingCluster()->isAncestorOf(pills[i]));
    EXPECT_TRUE(toolbar.trailingCluster()->isAncestorOf(toolbar.saveButton()));
    for (const auto& item : ToolbarItems::tools) {
        const ToolbarChip* chip = toolbar.toolChip(item.tool);
        EXPECT_TRUE(chip->accentSelection);
        EXPECT_EQ(chip->size(), QSize(28, 28));
        EXPECT_EQ(chip->metrics().icon, 16);
    }
    EXPECT_EQ(pills[0]->height(), 32);
    // The text options control exists from the start, which lets the group test above find it, but
    // stays hidden until showTextOptions is given a value.
    EXPECT_TRUE(toolbar.textOptionsControl()->isHidden());
}

TEST(HeaderToolbar, SaveRunsOnlyWhenReleasedInside) {
    Header header(1000);
    AccentButton* save = header.toolbar->saveButton();
    const QPoint inside = save->rect().center();
    QTest::mousePress(save, Qt::LeftButton, {}, inside);
    EXPECT_TRUE(save->isPressed());
    EXPECT_DOUBLE_EQ(save->opacity(), 0.85);
    // QTest delivers the release to the button itself although the point lies 20 pixels past its
    // right edge, much as a real mouse grab would. The button has to compare the position with its
    // own bounds.
    QTest::mouseRelease(save, Qt::LeftButton, {}, QPoint(save->width() + 20, inside.y()));
    EXPECT_FALSE(save->isPressed());
    EXPECT_DOUBLE_EQ(save->opacity(), 1.0);
    EXPECT_TRUE(header.sent.empty()) << "released outside";

    QTest::mousePress(save, Qt::LeftButton, {}, inside);
    // The release need not hit the point of the press; 5 pixels further on is still inside, so
    // this counts as a click.
    QTest::mouseRelease(save, Qt::LeftButton, {}, inside + QPoint(5, 0));
    ASSERT_EQ(header.sent.size(), 1u);
    EXPECT_EQ(header.sent[0].kind, EditorAction::Kind::save);
    // A stray release with no press before it does nothing.
    QTest::mouseRelease(save, Qt::LeftButton, {}, inside);
    EXPECT_EQ(header.sent.size(), 1u);
}

TEST(HeaderToolbar, SelectedChipShowsASmallAccentSquareWithAWhiteIcon) {
    Header header(1000);
    ToolbarChip* chip = header.toolbar->toolChip(Tool::pencil);
    header.toolbar->setSelectedTool(Tool::pencil);
    // A chip of 28 leaves a margin of 3 on each side of the 22 square, which therefore covers
    // pixels 3 to 24. The samples below rest on this: 4 and 24 are inside, 1 and 26 outside.
    EXPECT_EQ(chip->backgroundFrame(), QRectF(3, 3, 22, 22));
    EXPECT_EQ(chip->backgroundRadius(), 4);

    const QColor grey(128, 128, 128);
    // One image pixel for each widget pixel here, unlike render() above, so the sample points are
    // the chip's own coordinates.
    QImage shot(28, 28, QImage::Format_ARGB32);
    shot.fill(grey);
    chip->render(&shot, QPoint(), QRegion(), QWidget::DrawChildren);
    const QColor accent = QApplication::palette().color(QPalette::Highlight);
    EXPECT_EQ(shot.pixelColor(1, 14), grey) << "outside the square";
    EXPECT_EQ(shot.pixelColor(4, 14), accent) << "the square's edge";
    EXPECT_EQ(shot.pixelColor(14, 4), accent);
    EXPECT_EQ(shot.pixelColor(24, 14), accent);
    EXPECT_EQ(shot.pixelColor(26, 14), grey);
    // The square's first pixel is cut by the corner radius of 4, so it shows grey or a blend, not
    // the full accent.
    EXPECT_NE(shot.pixelColor(3, 3), accent) << "rounded corner";
    // Counts bright pixels from 6 to 21 both ways, the centred 16 by 16 area of the icon: (28 -
    // 16) / 2 = 6. The lightness limit of 230 lets slightly blended edge pixels count as white.
    int white = 0;
    for (int y = 6; y < 22; ++y)
        for (int x = 6; x < 22; ++x) white += shot.pixelColor(x, y).lightness() > 230;
    EXPECT_GT(white, 10) << "the icon is white";

    header.toolbar->setSelectedTool(Tool::none);
    // The last drawing is still in the image, and the chip leaves its surroundings unpainted, so
    // without this fill the old square would be sampled again.
    shot.fill(grey);
    chip->render(&shot, QPoint(), QRegion(), QWidget::DrawChildren);
    EXPECT_EQ(shot.pixelColor(4, 14), grey);
}

// The rows agree with one rule: centre on the anchor, stay 12 clear of the trailing cluster, then
// go no lower than 0. Third row: 500 - 250 = 250, but 900 - 180 - 12 - 500 = 208 is the limit, so
// 208. Fourth row: the limit is 600 - 180 - 12 - 500 = -92, so 0 wins.
TEST(HeaderToolbar, LeadingPlacementTable) {
    struct Case {
        double anchor;
        int leading, trailing, width, x;
    };
    const Case cases[] = {
        {500, 400, 180, 1000, 300},  // room: centred
        {400, 400, 180, 800, 200},   // exactly room
        {500, 500, 180, 900, 208},   // too narrow: 12 before the trailing cluster
        {300, 500, 180, 600, 0},     // narrower still: never past the left edge
        {100, 300, 180, 1200, 0},    // anchor near the left: not past the edge either
    };
    for (const Case& c : cases)
        EXPECT_EQ(HeaderToolbar::leadingX(c.anchor, c.leading, c.trailing, c.width), c.x)
            << c.anchor << " " << c.leading << " " << c.width;
}

TEST(HeaderToolbar, CentresOnTheAnchorAndYieldsWhenNarrow) {
    Header header(1400);
    HeaderToolbar& toolbar = *header.toolbar;
    QWidget* leading = toolbar.leadingCluster();
    QWidget* trailing = toolbar.trailingCluster();
    // Taken while the text options are hidden, to be compared with the hint once they show.
    const QSize minimum = toolbar.minimumSizeHint();
    EXPECT_GE(minimum.height(), 32);
    // The minimum holds the text options whether they show or not, so they never widen the window.
    toolbar.showTextOptions(TextOptions{});
    EXPECT_EQ(toolbar.minimumSizeHint(), minimum);
    // Checked while the text options show, when the leading cluster has the width that the minimum
    // allows for.
    EXPECT_EQ(minimum.width(), leading->width() + 12 + trailing->width());
    toolbar.showTextOptions(std::nullopt);
    EXPECT_EQ(toolbar.minimumSizeHint(), minimum);

    // Wide: centred on the host's centre line, not the toolbar's (which is offset by its inset).
    EXPECT_NEAR(frameIn(leading, &header.host).center().x(), 700, 1);
    // QRect::right() is left + width - 1, so a cluster flush with the toolbar's edge ends at
    // width() - 1.
    EXPECT_EQ(frameIn(trailing, &toolbar).right(), toolbar.width() - 1);

    // The anchor moves (a host re-laid out): the cluster follows.
    header.host.resize(1300, 52);
    toolbar.setGeometry(12, 8, 1300 - 24, 36);
    EXPECT_NEAR(frameIn(leading, &header.host).center().x(), 650, 1);

    // Narrow, with the text options shown: 12 from the trailing cluster, then pinned at the left edge.
    toolbar.showTextOptions(TextOptions{});
    // The host stays 1300 wide, so the anchor lies far to the right and the trailing cluster sets
    // the limit. The 40 spare pixels end up to the left of the drawing controls.
    toolbar.resize(minimum.width() + 40, 36);
    EXPECT_EQ(trailing->x() - (leading->x() + leading->width()), 12);
    toolbar.resize(minimum.width(), 36);
    EXPECT_EQ(leading->x(), 0);
    EXPECT_EQ(trailing->x() - leading->width(), 12);
    // Below the minimum the limit would be -30. The cluster stays at 0, so its left end remains
    // visible.
    toolbar.resize(minimum.width() - 30, 36);
    EXPECT_EQ(leading->x(), 0);
    toolbar.showTextOptions(std::nullopt);

    // The text options widen the drawing controls, within the room kept for them.
    toolbar.resize(1300 - 24, 36);
    // Measured with the text options hidden; the last line expects exactly this width again after
    // they have been shown and hidden.
    const int before = leading->width();
    toolbar.showTextOptions(TextOptions{});
    EXPECT_FALSE(toolbar.textOptionsControl()->isHidden());
    EXPECT_GT(leading->width(), before);
    EXPECT_EQ(toolbar.minimumSizeHint(), minimum);
    EXPECT_NEAR(frameIn(leading, &header.host).center().x(), 650, 1);
    toolbar.showTextOptions(std::nullopt);
    EXPECT_EQ(leading->width(), before);
}

TEST(HeaderToolbar, FollowsTheSystemAppearanceOnlyWithoutRebuilding) {
    Header header(1000);
    HeaderToolbar& toolbar = *header.toolbar;
    // The reference picture for the settings check. The test needs the application to start in a
    // light palette, as the white group background below confirms.
    const QImage lightShot = render(header.host, QApplication::palette().color(QPalette::Window));
    lightShot.save(artifact("header-light.png"));
    ToolbarChip* chip = toolbar.toolChip(Tool::arrow);
    const QColor lightLabel = toolbar.labelColor();
    EXPECT_EQ(toolbar.pills()[0]->backgroundColor(), QColor(Qt::white));

    // The on-screen toolbar's look settings leave the header alone.
    AppSettings& settings = AppSettings::shared();
    settings.setToolbarIconColorHex("#FF00FF");
    settings.setToolbarBgColorHex("#00FF00");
    settings.setToolbarOpacity(0.3);
    settings.setToolbarCornerRadius(2);
    // Settings changes can arrive through the event loop. Without this call the checks could pass
    // merely because nothing had been delivered yet.
    QCoreApplication::processEvents();
    EXPECT_EQ(chip->tint(), lightLabel);
    // Compares the whole picture, so a change in a control that has no check of its own is noticed
    // as well.
    EXPECT_EQ(render(header.host, QApplication::palette().color(QPalette::Window)), lightShot);
    // The settings are shared by the process; odd colours left behind would reach later tests.
    settings.resetAppearance();

    {
        DarkPalette dark;
        QCoreApplication::processEvents();
        // Stops here if the switch was not noticed, since the colour checks below would then say
        // nothing about the dark look.
        ASSERT_TRUE(halvor::Appearance::shared().isDark());
        // The same pointer as before the switch shows that the chip was kept, along with whatever
        // state it holds.
        EXPECT_EQ(toolbar.toolChip(Tool::arrow), chip) << "recoloured, not rebuilt";
        EXPECT_NE(toolbar.labelColor(), lightLabel);
        EXPECT_GT(toolbar.labelColor().lightness(), 128);
        EXPECT_EQ(chip->tint(), toolbar.labelColor());
        EXPECT_EQ(toolbar.colorChip()->tint(), toolbar.labelColor());
        // White at an alpha of 26 out of 255, about a tenth, lightens the dark window behind the
        // group instead of covering it.
        EXPECT_EQ(toolbar.pills()[0]->backgroundColor(), QColor(255, 255, 255, 26));
        EXPECT_EQ(toolbar.saveButton()->accent(), QColor(10, 132, 255));
        toolbar.setSelectedTool(Tool::arrow);
        EXPECT_EQ(chip->backgroundColor(), QColor(10, 132, 255));
        render(header.host, QColor(30, 30, 32)).save(artifact("header-dark.png"));
        toolbar.setSelectedTool(Tool::none);
    }
    // The DarkPalette went out of scope just above and restored the light palette; this lets the
    // change reach the toolbar before the colours are compared.
    QCoreApplication::processEvents();
    EXPECT_EQ(toolbar.labelColor(), lightLabel);
    EXPECT_EQ(toolbar.pills()[0]->backgroundColor(), QColor(Qt::white));
}

TEST(HeaderToolbar, NarrowScreenshot) {
    Header header(1000);
    header.toolbar->setSelectedTool(Tool::text);
    header.toolbar->showTextOptions(TextOptions{});
    // The minimum plus the two insets of 12, so the toolbar gets exactly its minimum width: the
    // narrowest window in which both clusters fit with the text options shown.
    const int width = header.toolbar->minimumSizeHint().width() + 24;
    header.host.resize(width, 52);
    header.toolbar->setGeometry(12, 8, width - 24, 36);
    EXPECT_EQ(header.toolbar->leadingCluster()->x(), 0);
    // Saved for a person to look at; nothing compares it, so the position check above is the one
    // that can fail.
    render(header.host, QApplication::palette().color(QPalette::Window)).save(artifact("header-narrow.png"));
}
