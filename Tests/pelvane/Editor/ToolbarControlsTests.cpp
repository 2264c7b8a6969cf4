// The toolbar controls, the on-screen toolbar, the text options control and the live text box, without a
// screen: looks, what each control sends, the menus and the box's parts.
#include "Editor/LiveTextField.h"
#include "Editor/TextEditBox.h"
#include "Annotation/TextLook.h"
#include "Models/AppSettings.h"
#include "Platform/UserDefaults.h"
#include "Support/TestEnvironment.h"
#include "Editor/AccentButton.h"
#include "Editor/ColorChip.h"
#include "Editor/EditorToolbar.h"
#include "Editor/MenuChip.h"
#include "Editor/SizeChip.h"
#include "Editor/SizePopover.h"
#include "Editor/TextOptionsControl.h"
#include "Editor/ToolbarItems.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QCoreApplication>
#include <QInputMethodEvent>
#include <QDir>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>

using namespace pelvane;

namespace {

// The widget as it shows over a mid-grey screen.
void screenshot(QWidget& widget, const QString& name);

// Being in an unnamed namespace, this does not clash with the function of the same name in the
// header's tests. Both write to one folder, so the picture names have to differ.
QString artifact(const QString& name) {
    const QString folder = test::binaryDir() + "/Tests/pelvane/Editor/artifacts";
    QDir().mkpath(folder);
    return folder + "/" + name;
}

void screenshot(QWidget& widget, const QString& name) {
    QImage shot(widget.size() * 2, QImage::Format_ARGB32_Premultiplied);
    shot.setDevicePixelRatio(2);
    shot.fill(QColor(110, 110, 110));
    // Leaves out the window background, so translucent parts of the widget mix with the grey fill
    // as they would with a screen behind them.
    widget.render(&shot, QPoint(), QRegion(), QWidget::DrawChildren);
    shot.save(artifact(name));
}

// Gives each test its own settings, kept in a temporary folder, so no test sees another's changes
// or touches the settings of the person running it.
struct Toolbar : ::testing::Test {
    void SetUp() override {
        store = std::make_unique<UserDefaults>(dir.filePath("settings.json"));
        // The settings work on the store, so the store has to be built first. The members are
        // declared in the same order and destroyed in reverse, which lets the settings go before
        // the store and the folder last.
        settings = std::make_unique<AppSettings>(*store, dir.filePath("autostart.desktop"));
    }
    // The callback captures the fixture, so the toolbar may not outlive the test. Held in a local
    // unique_ptr, it is gone before the fixture is.
    std::unique_ptr<EditorToolbar> make(bool showsSize = true) {
        auto toolbar = std::make_unique<EditorToolbar>(*settings, showsSize, [this](const EditorAction& a) { sent.push_back(a); });
        // At least 480 wide, and wider if the controls ask for more, so nothing is squeezed.
        toolbar->resize(std::max(480, toolbar->fittingWidth()), 40);
        return toolbar;
    }
    QTemporaryDir dir;
    std::unique_ptr<UserDefaults> store;
    std::unique_ptr<AppSettings> settings;
    std::vector<EditorAction> sent;
};

}  // namespace

TEST(ToolbarControls, ChipLooksAndTheToolTable) {
    // An ASSERT, because the loop below indexes the table up to 9.
    ASSERT_EQ(ToolbarItems::tools.size(), 10u);
    const Tool order[] = {Tool::move, Tool::pencil, Tool::highlight, Tool::line, Tool::arrow,
                          Tool::rect, Tool::ellipse, Tool::text, Tool::sequence, Tool::mosaic};
    for (size_t i = 0; i < 10; ++i) EXPECT_EQ(ToolbarItems::tools[i].tool, order[i]);

    ToolbarChip onScreen(Lucide::pencil, "Pencil", ToolbarChip::onScreen);
    onScreen.setTint(Qt::white);
    onScreen.setHighlighted(true);
    // The event is made by hand so that the hover state does not depend on where the real pointer
    // is. The three points are the local, window and global positions.
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QApplication::sendEvent(&onScreen, &enter);
    EXPECT_TRUE(onScreen.isHovering());
    EXPECT_NEAR(onScreen.backgroundColor().alphaF(), 0.22, 0.01) << "highlighted wins over hover";
    // No leave event was sent, so the chip still hovers and the weaker hover fill of 0.12 takes
    // the place of the 0.22 highlight.
    onScreen.setHighlighted(false);
    EXPECT_NEAR(onScreen.backgroundColor().alphaF(), 0.12, 0.01);
    // The on-screen chip fills its whole 28 by 28 area, whereas the header chip below keeps a
    // margin of 3.
    EXPECT_EQ(onScreen.backgroundFrame(), QRectF(0, 0, 28, 28));
    EXPECT_EQ(onScreen.backgroundRadius(), 8);

    ToolbarChip header(Lucide::pencil, "Pencil", ToolbarChip::header);
    header.accentSelection = true;
    // Goes through both states because the square must keep its place and size when the highlight
    // changes. The loop ends with the highlight on, which the icon colour check after it needs.
    for (bool on : {false, true}) {
        header.setHighlighted(on);
        EXPECT_EQ(header.backgroundFrame(), QRectF(3, 3, 22, 22));
        EXPECT_EQ(header.backgroundRadius(), 4);
    }
    EXPECT_EQ(header.iconColor(), QColor(Qt::white));

    int clicks = 0;
    onScreen.onClick = [&] { ++clicks; };
    // A press with no release, so a chip that waited for the release would leave the count at 0.
    QTest::mousePress(&onScreen, Qt::LeftButton);
    EXPECT_EQ(clicks, 1) << "a press clicks at once";
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(&onScreen);
    // Checks both pointers before use: a widget without an action interface could be announced but
    // not pressed by an assistive tool.
    ASSERT_TRUE(accessible && accessible->actionInterface());
    EXPECT_EQ(accessible->role(), QAccessible::Button);
    EXPECT_EQ(accessible->text(QAccessible::Name), "Pencil");
    // Goes through the accessibility interface instead of a mouse event and must reach the same
    // onClick, raising the count from 1 to 2.
    accessible->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(clicks, 2) << "the accessibility press clicks";

    // The other hand-drawn buttons are buttons to assistive tools too, and their press runs what a click runs.
    int menus = 0, actions = 0;
    MenuChip menu;
    menu.onPress = [&] { ++menus; };
    AccentButton save("Save", [&] { ++actions; });
    struct Pressable {
        QWidget* widget;
        const int* count;
    };
    // Runs the same checks on both buttons, each paired with a pointer to its own counter, so a
    // press that reached the wrong callback would show.
    for (const Pressable& p : {Pressable{&menu, &menus}, Pressable{&save, &actions}}) {
        // Adds the widget's class name to a failure, since both buttons fail on the same lines.
        SCOPED_TRACE(p.widget->metaObject()->className());
        QAccessibleInterface* button = QAccessible::queryAccessibleInterface(p.widget);
        ASSERT_TRUE(button && button->actionInterface());
        EXPECT_EQ(button->role(), QAccessible::Button);
        EXPECT_EQ(button->actionInterface()->actionNames(), QStringList{QAccessibleActionInterface::pressAction()});
        button->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
        EXPECT_EQ(*p.count, 1);
        // An assistive tool can ask for a press at any time, even on a disabled widget, so the
        // button has to refuse by itself; the count stays at 1.
        p.widget->setEnabled(false);
        button->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
        EXPECT_EQ(*p.count, 1) << "a disabled button is not pressed";
    }

    ColorChip chip;
    int changes = 0;
    // Counts reports to the owner. setColor is how the owner shows a colour, so it must not come
    // back through this callback.
    chip.onColorChange = [&](const QColor&) { ++changes; };
    chip.setColor(Qt::blue);
    EXPECT_EQ(chip.color(), QColor(Qt::blue));
    EXPECT_EQ(changes, 0) << "showing a colour sends nothing";
}

TEST(ToolbarControls, SizePopoverAppliesAtLeastOne) {
    QWidget host;
    host.resize(400, 300);
    struct Case {
        QString width, height;
        int64_t w, h;
    };
    // The first case holds a zero and a negative number, and both become 1. The second passes
    // through unchanged, which shows that valid sizes are left alone.
    for (const Case& c : {Case{"0", "-5", 1, 1}, Case{"640", "480", 640, 480}}) {
        // The host is the popover's parent, so a plain pointer is enough. A fresh popover is made
        // for each case, starting from 10 by 20.
        auto* popover = new SizePopover(10, 20, &host);
        EXPECT_EQ(popover->widthField()->text(), "10");
        // Empty until onApply runs, which tells "never applied" apart from any size that could be
        // applied.
        std::optional<std::pair<int64_t, int64_t>> applied;
        bool closed = false;
        popover->onApply = [&](int64_t w, int64_t h) { applied = std::pair{w, h}; };
        popover->onClose = [&] { closed = true; };
        popover->widthField()->setText(c.width);
        popover->heightField()->setText(c.height);
        // Return in the height field applies both, as "Apply" does.
        QTest::keyClick(popover->heightField(), Qt::Key_Return);
        ASSERT_TRUE(applied);
        EXPECT_EQ(*applied, std::pair(c.w, c.h));
        EXPECT_TRUE(closed);
    }
}

TEST_F(Toolbar, ControlsSendTheirActionsAndTooltipsCarryShortcuts) {
    auto toolbar = make();
    EXPECT_EQ(toolbar->toolChip(Tool::text)->toolTip(), QString("Text (T)"));
    // The on-screen toolbar has seven action chips where the header has five: Save comes before
    // Upload, and Cancel is last. The kinds further down follow this order.
    const QStringList tips{"Undo (Ctrl+Z)", "Redo (Ctrl+Shift+Z)", "Copy (Ctrl+C)", "Copy Text (" + settings->hotkeyText().displayString() + ")",
                           "Save (Ctrl+S)", "Upload (Ctrl+U)", "Cancel (Esc)"};
    ASSERT_EQ(toolbar->actionChips().size(), 7u);
    for (size_t i = 0; i < 7; ++i) EXPECT_EQ(toolbar->actionChips()[i]->toolTip(), tips[int(i)]);

    const EditorAction::Kind kinds[] = {EditorAction::Kind::undo, EditorAction::Kind::redo, EditorAction::Kind::copy,
                                        EditorAction::Kind::copyText, EditorAction::Kind::save,
                                        EditorAction::Kind::upload, EditorAction::Kind::close};
    for (size_t i = 0; i < 7; ++i) {
        // Cleared before each chip so that the size check proves one action for each click, not
        // just the right total at the end.
        sent.clear();
        // Calls the callback directly, which leaves mouse handling out of this test; the press
        // itself is covered by the chip test above.
        toolbar->actionChips()[i]->onClick();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].kind, kinds[i]);
    }

    // A tool chip selects its tool; pressing the selected one selects none and clears every highlight.
    sent.clear();
    toolbar->toolChip(Tool::arrow)->onClick();
    EXPECT_TRUE(toolbar->toolChip(Tool::arrow)->isHighlighted());
    toolbar->toolChip(Tool::arrow)->onClick();
    // Two clicks, two actions: the toolbar remembers the selected tool, so the second click on the
    // same chip is sent as Tool::none and not as the arrow again.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], EditorAction::selectTool(Tool::arrow));
    EXPECT_EQ(sent[1], EditorAction::selectTool(Tool::none));
    for (const auto& item : ToolbarItems::tools) EXPECT_FALSE(toolbar->toolChip(item.tool)->isHighlighted());

    // The size popover: 0 by 0 applies 1 by 1 and closes; the next press opens a fresh one.
    toolbar->setCurrentSize(300, 200);
    EXPECT_EQ(toolbar->sizeChip()->widthText(), "300");
    toolbar->toggleSizePopover();
    ASSERT_TRUE(toolbar->sizePopover());
    // The size chip stays highlighted for as long as its popover is open, and both are checked
    // together on opening and on closing.
    EXPECT_TRUE(toolbar->sizeChip()->isHighlighted());
    EXPECT_EQ(toolbar->sizePopover()->widthField()->text(), "300");
    toolbar->sizePopover()->widthField()->setText("0");
    toolbar->sizePopover()->heightField()->setText("0");
    sent.clear();
    // Zero in both fields is raised to 1 before the action is sent, so the editor is not asked for
    // an empty size.
    toolbar->sizePopover()->apply();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], EditorAction::setSize(1, 1));
    // Applying also closes: the toolbar gives up its popover, so a pointer kept from before
    // apply() should not be used afterwards.
    EXPECT_FALSE(toolbar->sizePopover());
    EXPECT_FALSE(toolbar->sizeChip()->isHighlighted());
    // Changed while no popover is open. The next one must show 60, which proves that the fields
    // are filled from the current size on opening and not kept from the last popover.
    toolbar->setCurrentSize(50, 60);
    toolbar->toggleSizePopover();
    ASSERT_TRUE(toolbar->sizePopover());
    EXPECT_EQ(toolbar->sizePopover()->heightField()->text(), "60");
    toolbar->toggleSizePopover();
    EXPECT_FALSE(toolbar->sizePopover()) << "a second press closes it";
    EXPECT_FALSE(toolbar->sizeChip()->isHighlighted());
}

TEST_F(Toolbar, TextOptionsShowAndWidthChangesAreToldOnce) {
    auto toolbar = make();
    int widthChanges = 0;
    // Lets the owner fit its window to the toolbar. It should run when the options appear or go
    // away, not when their values change.
    toolbar->onWidthChange = [&] { ++widthChanges; };
    const int narrow = toolbar->fittingWidth();
    toolbar->showTextOptions(TextOptions{});
    // The options already show, so only the values differ and the count stays at 1.
    toolbar->showTextOptions(TextOptions{24, TextStyle::plain, {}});
    EXPECT_EQ(widthChanges, 1);
    EXPECT_GT(toolbar->fittingWidth(), narrow);
    toolbar->showTextOptions(std::nullopt);
    // Hiding what is already hidden changes no width: four calls in all, two of them reported.
    toolbar->showTextOptions(std::nullopt);
    EXPECT_EQ(widthChanges, 2);

    // The colour chip shows the colour it is given and sends nothing.
    toolbar->setSelectedColor(QColor(0, 128, 255));
    EXPECT_EQ(toolbar->colorChip()->color(), QColor(0, 128, 255));
    // Nothing has cleared the list in this test, so it also proves that showing and hiding the
    // text options sends no action.
    EXPECT_TRUE(sent.empty());
}

TEST_F(Toolbar, LookFollowsTheSettings) {
    auto toolbar = make();
    EXPECT_TRUE(toolbar->isGlass());
    // The backdrop varies in both directions, so the glass has something to show: red rises by 5 a
    // column and starts over at column 52 (260 % 256 = 4), blue rises by 9 a row, and green stays
    // at 128.
    QImage backdrop(1000, 80, QImage::Format_RGB32);
    for (int x = 0; x < backdrop.width(); ++x)
        for (int y = 0; y < backdrop.height(); ++y) backdrop.setPixel(x, y, qRgb((x * 5) % 256, 128, (y * 9) % 256));
    toolbar->setBackdrop(backdrop);
    toolbar->showTextOptions(TextOptions{});
    screenshot(*toolbar, "toolbar-glass.png");

    // Giving the toolbar a background colour turns the glass off; the opacity then applies to that
    // colour.
    settings->setToolbarBgColorHex("#204080");
    settings->setToolbarOpacity(0.5);
    settings->setToolbarIconColorHex("#FFFFFF");
    QTest::qWait(20);  // changes arrive through the event loop
    EXPECT_FALSE(toolbar->isGlass());
    // rgb() leaves out the opacity, so this compares the colour alone and the next line takes the
    // opacity by itself.
    EXPECT_EQ(toolbar->backgroundColor().rgb(), QColor("#204080").rgb());
    EXPECT_NEAR(toolbar->backgroundColor().alphaF(), 0.5, 0.01);
    EXPECT_EQ(toolbar->iconColor(), QColor(Qt::white));
    EXPECT_EQ(toolbar->toolChip(Tool::pencil)->tint(), QColor(Qt::white));
    {
        const QImage chip = toolbar->toolChip(Tool::pencil)->grab().toImage();
        // Counts pixels that are both bright and nearly solid. A pale but see-through pixel does
        // not pass for part of the icon.
        int white = 0;
        for (int y = 0; y < chip.height(); ++y)
            for (int x = 0; x < chip.width(); ++x) white += chip.pixelColor(x, y).lightness() > 240 && chip.pixelColor(x, y).alpha() > 200;
        EXPECT_GT(white, 10) << "the icons are drawn in the icon colour";
    }
    toolbar->setSelectedColor(QColor(40, 200, 90));
    // Selects a tool so that the saved picture includes a highlighted chip.
    toolbar->toolChip(Tool::rect)->onClick();
    screenshot(*toolbar, "toolbar-colour.png");

    settings->setToolbarBgColorHex("not a colour");
    QTest::qWait(20);
    // Text that is no colour falls back to a dark background, here with red at 0.12, and the
    // opacity set earlier still applies. The tolerance allows for rounding of the colour parts.
    EXPECT_NEAR(toolbar->backgroundColor().redF(), 0.12, 0.01);
    EXPECT_NEAR(toolbar->backgroundColor().alphaF(), 0.5, 0.01);
}

TEST(TextOptionsControl, ChipsAndMenus) {
    TextOptionsControl control(28);
    int changes = 0;
    TextOptions last;
    control.onChange = [&](const TextOptions& o) {
        ++changes;
        last = o;
    };
    // 22.5 is not a whole number and not in the standard list, so this one value tests both the
    // rounding in the title and the extra menu entry.
    control.set(TextOptions{22.5, TextStyle::plain, {}});
    EXPECT_EQ(control.sizeButton()->title(), "23 pt");
    EXPECT_EQ(changes, 0) << "set never reports";
    auto sizes = control.sizeMenu();
    QStringList titles;
    // Marks the checked entry with a star, so one comparison covers titles, order and the check
    // mark together.
    for (const MenuEntry& e : sizes) titles << e.title + (e.checked ? "*" : "");
    EXPECT_EQ(titles.join(','), "12 pt,14 pt,16 pt,20 pt,23 pt*,24 pt,32 pt,40 pt,48 pt,64 pt");
    // Entry 5 is 24 pt because the extra 23 pt entry pushed it up by one: 12, 14, 16, 20, 23, 24.
    sizes[5].run();
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(last.size, 24);
    // Choosing from the menu updates the control's own title as well as reporting, so the owner
    // need not call set() in reply.
    EXPECT_EQ(control.sizeButton()->title(), "24 pt");

    control.set(TextOptions{20, TextStyle::plain, {}});
    // 20 is a standard size, so no extra entry is added and the nine standard ones remain; the
    // earlier 23 pt is gone.
    EXPECT_EQ(control.sizeMenu().size(), 9u);

    // Fonts and styles; a family from "More Fonts" checks "More Fonts" and itself.
    auto styles = control.styleMenu();
    // The entries below are found by position, so adding a font or a style shifts them. An ASSERT
    // keeps the indexes in range.
    ASSERT_EQ(styles.size(), 11u);
    EXPECT_EQ(styles[0].kind, MenuEntry::Kind::header);
    EXPECT_EQ(styles[1].title, "System");
    EXPECT_TRUE(styles[1].checked);
    EXPECT_EQ(styles[5].title, "More Fonts");
    EXPECT_FALSE(styles[5].checked);
    EXPECT_EQ(styles[8].title, "Plain");
    EXPECT_TRUE(styles[8].checked);
    styles[10].run();
    EXPECT_EQ(last.style, TextStyle::background);
    // This list holds font families by name, and the test picks DejaVu Serif from it, so that font
    // has to be available where the tests run.
    const auto families = control.moreFontsMenu();
    ASSERT_FALSE(families.empty());
    for (const MenuEntry& e : families) EXPECT_FALSE(e.title.startsWith('.'));
    const auto dejavu = std::find_if(families.begin(), families.end(), [](const MenuEntry& e) { return e.title == "DejaVu Serif"; });
    // Guards the next step, since running the end iterator would be undefined.
    ASSERT_NE(dejavu, families.end());
    dejavu->run();
    EXPECT_EQ(last.font, TextFont::family("DejaVu Serif"));
    EXPECT_EQ(last.style, TextStyle::background) << "the other fields stay";
    // Asks for the menu again because the entries carry the check marks of the moment they were
    // built; the list fetched earlier still describes the old font.
    EXPECT_TRUE(control.styleMenu()[5].checked);
    // Exactly one family is checked: every other title must come out unchecked.
    for (const MenuEntry& e : control.moreFontsMenu()) EXPECT_EQ(e.checked, e.title == "DejaVu Serif") << e.title.toStdString();
}

TEST(TextEditBox, PartsAroundTheField) {
    // A field at (100, 200), 80 by 24.
    const Rect frame = TextEditBox::frameAround(Rect(100, 200, 80, 24));
    // These rectangles count y upwards. The box adds 12 on the left, right and bottom and 38 on
    // top, where the emoji button goes: 80 + 24 = 104 wide and 24 + 12 + 38 = 74 high.
    EXPECT_EQ(frame, Rect(88, 188, 104, 74));
    const Size s{104, 74};
    EXPECT_EQ(TextEditBox::content(s), Rect(12, 12, 80, 24));
    // The outline lies 6 outside the field at the sides and 3 above and below: 80 + 12 = 92 and 24
    // + 6 = 30.
    EXPECT_EQ(TextEditBox::outline(s), Rect(6, 9, 92, 30));
    // The 8 by 8 grip is centred on the outline's lower right corner: 6 + 92 = 98 across and 9 up,
    // so it starts at 94, 5.
    EXPECT_EQ(TextEditBox::resizeGrip(s), Rect(94, 5, 8, 8));
    // Centred across the box, 104 / 2 = 52, with its middle 15 below the top: 74 - 15 = 59.
    EXPECT_EQ(TextEditBox::emojiButton(s), Rect(40, 47, 24, 24));
    using Part = TextEditBox::Part;
    struct Case {
        Point p;
        std::optional<Part> part;
    };
    const Case cases[] = {
        {{39, 46}, Part::emoji},   // 1 outside the button's square
        {{37.5, 60}, std::nullopt},
        {{98, 9}, Part::resize},
        {{6, 24}, Part::move},     // on a side grip
        {{-4, 24}, std::nullopt},  // 10 from the grip, outside the band
        {{50, 10}, Part::move},    // within 3 of the outline
        {{50, 24}, std::nullopt},  // deeper inside: the field's
    };
    // Parts answer slightly beyond their drawn edges: a point 1 outside the emoji button still
    // hits it, while one 2.5 outside does not. No part at all means that the press belongs to the
    // field.
    for (const Case& c : cases) EXPECT_EQ(TextEditBox::partAt(c.p, s), c.part) << c.p.x << "," << c.p.y;
}

TEST(TextEditBox, ReportsMovesStepwiseAndResizesFromThePress) {
    QWidget host;
    host.resize(400, 300);
    auto* field = new QLineEdit(&host);
    field->setGeometry(100, 100, 80, 24);
    TextEditBox box(field);
    host.show();
    // Places the box for the first time. After this it keeps up with the field by itself, as the
    // resize below shows.
    box.follow();
    // Widget coordinates count y downwards, so the 38 kept for the emoji button lie above the
    // field: 100 - 38 = 62.
    EXPECT_EQ(box.geometry(), QRect(88, 62, 104, 74));
    field->resize(120, 24);
    EXPECT_EQ(box.width(), 144) << "the box follows the field";

    std::vector<Size> moves, resizes;
    box.onMove = [&](Size s) { moves.push_back(s); };
    box.onResize = [&](Size s) { resizes.push_back(s); };
    int begins = 0;
    // Lets the owner note the starting size before the first onResize, whose amounts are counted
    // from the press.
    box.onResizeBegin = [&] { ++begins; };
    // The resize grip sits on the outline's lower right corner: (box width - 8, 9) up from the bottom.
    const QPoint grip(box.width() - 8, box.height() - 9);
    QTest::mousePress(&box, Qt::LeftButton, {}, grip);
    EXPECT_EQ(begins, 1);
    QTest::mouseMove(&box, grip + QPoint(15, 15));
    QTest::mouseMove(&box, grip + QPoint(30, 30));
    QTest::mouseRelease(&box, Qt::LeftButton, {}, grip + QPoint(30, 30));
    ASSERT_FALSE(resizes.empty());
    // The second move was 15 further than the first, yet 30 is reported: the total since the
    // press. Dragging down counts as positive here, since it makes the field taller.
    EXPECT_EQ(resizes.back(), (Size{30, 30}));

    // On the left side of the outline at half its height: 6 across and 9 + 15 = 24 up from the
    // bottom.
    const QPoint side(6, box.height() - 24);
    QTest::mousePress(&box, Qt::LeftButton, {}, side);
    QTest::mouseMove(&box, side + QPoint(5, 0));
    QTest::mouseMove(&box, side + QPoint(8, -4));
    QTest::mouseRelease(&box, Qt::LeftButton, {}, side + QPoint(8, -4));
    ASSERT_GE(moves.size(), 2u);
    // From (5, 0) to (8, -4) is a step of 3 right and 4 up. The owner therefore adds up moves but
    // sets resizes from the starting size; swapping the two would make the field run away or lag.
    EXPECT_EQ(moves.back(), (Size{3, 4})) << "only the step since the last event, y up";

    // At twice the scale every part is twice as large and as far from the field.
    box.setScale(2);
    // The field keeps its size and the margins double: 24 at the left, right and bottom and 76
    // above. That gives 120 + 48 = 168 wide and 24 + 100 = 124 high.
    EXPECT_EQ(box.geometry(), QRect(100 - 24, 100 - 76, 120 + 48, 24 + 100));
    EXPECT_EQ(box.centreOf(TextEditBox::Part::emoji), QPointF(box.width() / 2.0, 2 * 15.0));
    QTest::mousePress(&box, Qt::LeftButton, {}, box.centreOf(TextEditBox::Part::move).toPoint());
    QTest::mouseMove(&box, box.centreOf(TextEditBox::Part::move).toPoint() + QPoint(10, 0));
    QTest::mouseRelease(&box, Qt::LeftButton, {}, box.centreOf(TextEditBox::Part::move).toPoint() + QPoint(10, 0));
    // A drag of 10 pixels is reported as 10 at twice the scale too, so the owner has to convert if
    // it works in other units.
    EXPECT_EQ(moves.back(), (Size{10, 0}));
}

// The field takes the typing as a line edit does and puts its caret on the lines the text wraps into, as the
// text is drawn under it: a press on a line, Up and Down, and text being composed at the caret.
TEST(LiveTextField, PlacesTheCaretOnTheLinesTheTextWrapsInto) {
    QWidget host;
    host.resize(400, 300);
    LiveTextField field(&host);
    field.setGeometry(10, 10, 200, 120);
    const QString words = QStringLiteral("alpha beta gamma delta");
    const TextOptions options{20, TextStyle::plain, {}};
    const Annotation::Text text{words, {0, 0}, options, Qt::red, 90};
    // Drawn at twice the size, the box's top-left corner 4 pixels left and 2 above the field's.
    field.setLook(text, QPointF(-4, -2), 2);
    field.setText(words);
    host.show();
    field.setFocus();
    // The expected lines come from the same layout routine, options and width of 90 that the text
    // uses. No break position is written down, so the test does not hang on one font's widths.
    QTextLayout layout(words);
    TextLook::layOut(layout, options, 90);
    // The checks below use the first three lines, so the words have to wrap at least twice.
    ASSERT_GE(layout.lineCount(), 3);
    // Height of one line at normal size, doubled because the field shows the text at twice the
    // size.
    const double spacing = 2 * TextLook::measure("Ag", options).height;
    const int second = layout.lineAt(1).textStart();
    // The box's corner plus an inset of 2 by 1, doubled like the text: -4 + 4 = 0 and -2 + 2 = 0,
    // so the text starts at the field's own corner.
    const QPointF textTopLeft(-4 + 2 * 2, -2 + 2 * 1);

    // setText leaves the caret at the end, as in any line edit, so it starts on the last wrapped
    // line.
    EXPECT_EQ(field.cursorPosition(), words.size());
    // With three lines the caret's top is two line heights below the text's top.
    EXPECT_NEAR(field.caretRect().top(), textTopLeft.y() + (layout.lineCount() - 1) * spacing, 0.01);
    EXPECT_NEAR(field.caretRect().height(), spacing, 0.01);
    // One pixel in and one and a half lines down, the middle of the second line, so small
    // differences in height cannot tip the point onto a neighbouring line.
    const QPoint onSecond = (textTopLeft + QPointF(1, 1.5 * spacing)).toPoint();
    EXPECT_EQ(field.positionAt(onSecond), second);
    QTest::mouseClick(&field, Qt::LeftButton, {}, onSecond);
    EXPECT_EQ(field.cursorPosition(), second);
    QTest::keyClick(&field, Qt::Key_Up);
    // From the start of the second line, Up keeps the column and lands at the start of the first,
    // and Down comes back to the same place.
    EXPECT_EQ(field.cursorPosition(), 0);
    QTest::keyClick(&field, Qt::Key_Down);
    EXPECT_EQ(field.cursorPosition(), second);

    // Home and End keep to the caret's line, Ctrl to the text's ends; Shift selects from where the caret was.
    const int third = layout.lineAt(2).textStart();
    QTest::keyClick(&field, Qt::Key_End);
    // The space at the wrap counts as the second line's last character. One position further would
    // be the start of the third line, so the caret would jump down a line.
    EXPECT_EQ(field.cursorPosition(), third - 1) << "before the space the line wrapped at";
    QTest::keyClick(&field, Qt::Key_Home, Qt::ShiftModifier);
    // The selection starts where End had left the caret and runs back to the start of the wrapped
    // line, not to the start of the whole text.
    EXPECT_EQ(field.selectedText(), words.mid(second, third - 1 - second));
    QTest::keyClick(&field, Qt::Key_Up, Qt::ShiftModifier);
    // The fixed end stays at third - 1 while the caret moves up from the second line to 0, so the
    // selection now covers everything before that point.
    EXPECT_EQ(field.selectedText(), words.left(third - 1));
    QTest::keyClick(&field, Qt::Key_End, Qt::ControlModifier);
    EXPECT_EQ(field.cursorPosition(), words.size());
    QTest::keyClick(&field, Qt::Key_Home, Qt::ControlModifier);
    EXPECT_EQ(field.cursorPosition(), 0);

    // A field showing another part of the text shows the typing field's selection and caret.
    field.setSelection(2, second);
    // The selection just made starts at 2 and is as long as the first line, so it ends 2
    // characters into the second one and the marks have to cross a wrap.
    LiveTextField other(&host);
    other.setGeometry(field.geometry());
    other.setLook(text, QPointF(-4, -2), 2);
    other.setText(words);
    other.show();
    // Both fields share geometry, look and text, so any difference from this picture can only come
    // from the mirrored marks.
    const QImage plain = other.grab().toImage();
    other.mirror(field.marks());
    EXPECT_NE(other.grab().toImage(), plain);
    // No marks restores the plain picture exactly, so nothing of the other field's caret or
    // selection stays behind.
    other.mirror(std::nullopt);
    EXPECT_EQ(other.grab().toImage(), plain);
    // Also drops the selection; otherwise the typed letter would replace the selected text instead
    // of going in at the second line.
    field.setCursorPosition(second);

    // Typing, the selection and undo are the line edit's.
    QTest::keyClicks(&field, "x");
    EXPECT_EQ(field.text(), words.left(second) + "x" + words.mid(second));
    field.undo();
    EXPECT_EQ(field.text(), words);

    // Text being composed shows at the caret.
    const QImage before = field.grab().toImage();
    // Text sent as preedit is still being composed by the input method: it has to be drawn, but it
    // is not yet part of the field's text.
    QInputMethodEvent compose(QStringLiteral("ww"), {});
    QCoreApplication::sendEvent(&field, &compose);
    EXPECT_NE(field.grab().toImage(), before) << "the text being composed is not shown";
    // The composed letters must stay out of text() until they are committed, or an abandoned
    // composition would leave them behind.
    EXPECT_EQ(field.text(), words);
    // The commit event has an empty preedit, which ends the composition, and its commit string
    // goes into the text at the caret. The letters therefore appear once, not twice.
    QInputMethodEvent commit;
    commit.setCommitString(QStringLiteral("ww"));
    QCoreApplication::sendEvent(&field, &commit);
    EXPECT_EQ(field.text(), words.left(second) + "ww" + words.mid(second));
}
