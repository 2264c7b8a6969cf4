/*
 * Drives an annotation editor with toolbar actions, mouse presses, keys and wheel steps, and
 * compares its list, its redo stack and what reaches the host with exact expectations. Two
 * recording fakes stand in for the drawing surface and the toolbar, and a fixture wires them to a
 * fresh editor over settings in a temporary directory. Tools are picked before a press, since the
 * tool decides whether the press draws, selects, places a bubble or opens a text field. The y axis
 * points up: a frame's origin is its bottom-left corner, while a text's origin is its top-left
 * one. The options for new text are shared by all editors, so the fixture resets them before each
 * test.
 */
#include "Annotation/AnnotationEditor.h"
#include "Annotation/TextLook.h"
#include "Models/Color.h"
#include "Models/AppSettings.h"
#include "Platform/KeyTable.h"
#include "Platform/UserDefaults.h"

#include <gtest/gtest.h>

#include <QKeyEvent>
#include <QTemporaryDir>
#include <QTextLayout>
#include <QWheelEvent>
#include <cmath>
#include <functional>
#include <memory>

using namespace pelvane;

namespace {

// Modifier bits and key codes in the form keyDown takes them. The last test ties them to Qt
// events: Ctrl+Shift+Z has to arrive as keyZ with cmd and shift, so on the Qt side cmd is the
// Control modifier.
constexpr uint64_t cmd = KeyTable::commandFlag, shift = KeyTable::shiftFlag, option = KeyTable::optionFlag;
constexpr uint16_t keyC = 8, keyS = 1, keyU = 32, keyZ = 6, keyT = 17, keyK = 40, keyReturn = 36, keyDelete = 51;

// Records what the editor shows, as a host would.
class FakeSurface : public AnnotationSurface {
public:
    // Keeps the last call only, so a test sees the state of the preview after its latest step. An
    // empty path means that no preview is showing, which is how a test tells that an abandoned
    // drawing was cleared away.
    void renderPreview(const std::optional<QPainterPath>& path, const QColor& stroke, double width, const QColor&) override {
        previewPath = path;
        previewStroke = stroke;
        previewWidth = width;
    }
    void renderMosaicPreview(const std::optional<Rect>& frame, double block) override {
        mosaicFrame = frame;
        mosaicBlock = block;
    }
    void renderAnnotations(const std::vector<Annotation>& list) override { shown = list; }
    void renderAnnotationSelection(const std::optional<Rect>& rect) override { selection = rect; }
    void renderPointHandles(const std::optional<std::vector<Point>>& points) override { pointHandles = points; }
    void showHUD(const QString& text, Point) override { huds.push_back(text); }
    void invalidateCursors() override { ++cursorInvalidations; }
    // The mapping hands rectangles back unchanged, so field frames can be compared directly with
    // canvas coordinates. Tests set textBounds before the press that opens the field; while a
    // field is open they change its bounds through setTextBounds instead.
    std::optional<TextHost> textHost(Point) override {
        if (!offersTextHost) return std::nullopt;
        return TextHost{[](const Rect& r) { return r; }, textBounds};
    }

    // Keeps the whole history rather than the last state, with an empty entry for the end of the
    // field. A test can then tell a field that was never reported from one that was reported and
    // closed.
    void renderTextField(const std::optional<TextFieldState>& field) override { fields.push_back(field); }

    std::optional<QPainterPath> previewPath;
    QColor previewStroke;
    double previewWidth = 0;
    std::optional<Rect> mosaicFrame;
    double mosaicBlock = -1;
    std::vector<Annotation> shown;
    std::optional<Rect> selection;
    std::optional<std::vector<Point>> pointHandles;
    std::vector<QString> huds;
    int cursorInvalidations = 0;
    std::vector<std::optional<TextFieldState>> fields;
    bool offersTextHost = true;
    std::optional<Rect> textBounds;
};

// Records what the editor tells the toolbar. Tool choices made through handleToolbarAction come
// from the toolbar itself and are not echoed back here, so tools lists the choices made another
// way, such as by a shortcut.
class FakeToolbar : public AnnotationToolbar {
public:
    void setSelectedTool(Tool tool) override { tools.push_back(tool); }
    void setSelectedColor(const QColor& color) override { colors.push_back(color); }
    void showTextOptions(const std::optional<TextOptions>& options) override { textOptions = options; }

    std::vector<Tool> tools;
    std::vector<QColor> colors;
    std::optional<TextOptions> textOptions;
};

class EditorTest : public ::testing::Test {
protected:
    // Builds from the bottom up, since the settings hold on to the store and the editor to the
    // settings. The members are declared in the same order, so on destruction the editor goes
    // first, then the settings, the store and the directory.
    void SetUp() override {
        store = std::make_unique<UserDefaults>(dir.filePath("settings.json"));
        settings = std::make_unique<AppSettings>(*store, dir.filePath("autostart.desktop"));
        // These options outlive any one editor: a test that leaves the size at 10 or 32 would
        // otherwise change the starting size of the next one. Tests that start from size 20
        // without setting it depend on this line.
        AnnotationEditor::lastTextOptions() = TextOptions{20, TextStyle::plain, {}};
        editor = std::make_unique<AnnotationEditor>(*settings);
        editor->surface = &surface;
        editor->toolbar = &toolbar;
        editor->canvas = Rect(0, 0, 800, 600);
        editor->onOutput = [this](const EditorAction& a) { outputs.push_back(a); };
    }

    void tool(Tool t) { editor->handleToolbarAction(EditorAction::selectTool(t)); }
    // A press, one move and a release. The flags go with the move alone, so a modifier acts here
    // as if it were held during the drag.
    void drag(Point from, Point to, uint64_t flags = 0) {
        editor->mouseDown(from);
        editor->mouseDragged(to, flags);
        editor->mouseUp(to);
    }
    // Drags from the origin to the opposite corner and leaves the rect tool active. A test that
    // wants to select or move the result has to switch to the move tool first, which also clears
    // the selection.
    void drawRect(Rect r) {
        tool(Tool::rect);
        drag(r.origin, {r.maxX(), r.maxY()});
    }
    // Returns whether the editor used the key; false leaves it to the host or to an open text
    // field. The input carries no text, so shortcuts are matched here by code and flags alone.
    bool key(uint16_t code, uint64_t flags = 0) { return editor->keyDown(KeyInput{code, flags, {}, false}); }
    const std::vector<Annotation>& list() const { return editor->annotations(); }

    QTemporaryDir dir;
    std::unique_ptr<UserDefaults> store;
    std::unique_ptr<AppSettings> settings;
    std::unique_ptr<AnnotationEditor> editor;
    FakeSurface surface;
    FakeToolbar toolbar;
    std::vector<EditorAction> outputs;
};

const QColor red = QColor::fromRgbF(1, 0, 0);

}  // namespace

TEST_F(EditorTest, StartsFromTheSettings) {
    EXPECT_EQ(editor->currentColor(), Rgb::fromHex(settings->defaultColorHex())->toQColor());
    EXPECT_EQ(editor->strokeWidth(), settings->strokeWidth());
    // A colour that cannot be parsed must not stop an editor from starting: it falls back to a
    // fixed red. The settings are read on construction, hence the second editor.
    settings->setDefaultColorHex("not a colour");
    AnnotationEditor other(*settings);
    EXPECT_EQ(other.currentColor(), QColor::fromRgbF(1.0, 0.231, 0.188));
    EXPECT_EQ(other.currentTool(), Tool::none);
    EXPECT_EQ(other.highlightColor(), Annotation::highlightYellow());
}

TEST_F(EditorTest, DrawingsTooSmallAddNothingAndKeepRedo) {
    drawRect({10, 10, 50, 50});
    editor->handleToolbarAction(EditorAction::undo());
    // One undone rectangle waits on the redo stack. Adding any drawing would empty that stack, so
    // finding it still at one after the attempts below shows that they left no trace, not merely
    // that the list is empty.
    ASSERT_EQ(editor->redoStack().size(), 1u);
    // Three ways to be too small: a rectangle 3 points wide though 50 high, a line about 2.8
    // points long, and a pencil stroke that is pressed and released without a move.
    drawRect({10, 10, 3, 50});
    tool(Tool::line);
    drag({10, 10}, {12, 12});
    tool(Tool::pencil);
    editor->mouseDown({5, 5});
    editor->mouseUp({5, 5});
    EXPECT_TRUE(list().empty());
    EXPECT_EQ(editor->redoStack().size(), 1u);
    EXPECT_FALSE(surface.previewPath);
    EXPECT_FALSE(surface.mosaicFrame);
}

TEST_F(EditorTest, ShiftSnapsLinesToFortyFiveDegreesAndRectsToSquares) {
    tool(Tool::arrow);
    editor->mouseDown({0, 0});
    // The angle goes to the nearest multiple of 45 degrees and the length is kept. (100, 30) lies
    // at about 17 degrees, so it snaps to 0 with a length of sqrt(100² + 30²) = 104.4.
    editor->mouseDragged({100, 30}, shift);
    auto to = editor->inProgress()->shaft()->to;
    EXPECT_NEAR(to.x, 104.4, 0.05);
    EXPECT_NEAR(to.y, 0, 1e-9);
    // Option snaps as Shift does. (100, 80) lies at about 39 degrees and goes to 45, where both
    // coordinates are equal and the length stays sqrt(100² + 80²) = 128.1.
    editor->mouseDragged({100, 80}, option);
    to = editor->inProgress()->shaft()->to;
    EXPECT_NEAR(std::hypot(to.x, to.y), 128.1, 0.05);
    EXPECT_NEAR(to.x, to.y, 1e-9);
    editor->mouseUp({});

    tool(Tool::rect);
    editor->mouseDown({100, 100});
    // The longer side wins and the square grows in the direction of the drag. The move is 40 to
    // the left and 30 up, so the side is 40 and the frame covers x from 60 to 100 and y from 100
    // to 140.
    editor->mouseDragged({60, 130}, shift);
    EXPECT_EQ(editor->inProgress()->outline()->frame, Rect(60, 100, 40, 40));
    editor->mouseUp({});

    // Shift in mid-stroke straightens a pencil stroke; releasing it brings the freehand points back.
    tool(Tool::pencil);
    editor->mouseDown({0, 0});
    editor->mouseDragged({10, 5}, 0);
    editor->mouseDragged({20, 0}, 0);
    EXPECT_TRUE(editor->flagsChanged(shift));
    // The straight line joins the first and the last point. The points in between are put aside,
    // not dropped, or the release of Shift below could not bring (10, 5) back.
    EXPECT_EQ(editor->inProgress()->stroke()->points, (std::vector<Point>{{0, 0}, {20, 0}}));
    EXPECT_TRUE(editor->flagsChanged(0));
    EXPECT_EQ(editor->inProgress()->stroke()->points, (std::vector<Point>{{0, 0}, {10, 5}, {20, 0}}));
    editor->mouseUp({});
    // Once the stroke has ended a modifier has nothing to reshape, so the change is reported as
    // not used.
    EXPECT_FALSE(editor->flagsChanged(shift));
}

TEST_F(EditorTest, PressPrecedenceHandlesHitsCanvasAndOutside) {
    // A finished line is selected with its point handles; its bend handle wins over an end in reach.
    tool(Tool::line);
    drag({100, 100}, {112, 100});
    ASSERT_EQ(editor->selectedAnnotationIndex(), 0);
    ASSERT_TRUE(surface.pointHandles);
    tool(Tool::none);  // a tool change clears the selection
    tool(Tool::line);
    drag({100, 100}, {112, 100});
    tool(Tool::move);
    // An unbent line has its bend handle at its midpoint, here (106, 100). On so short a line both
    // handles are in reach of the press, and picking the nearer one would move the end instead of
    // bending the line.
    EXPECT_TRUE(editor->mouseDown({110, 100}));  // 4 from the bend, 2 from the end
    editor->mouseDragged({106, 120}, 0);
    // The release passes a default point, yet the bend stays at (106, 120): a handle drag ends
    // where the last move left it. The other releases in these tests rely on this too.
    editor->mouseUp({});
    EXPECT_EQ(list()[1].shaft()->bend, (Point{106, 120}));
    EXPECT_EQ(list()[1].shaft()->to, (Point{112, 100}));

    // Hit tests run from the top: the later of two overlapping rectangles is picked.
    drawRect({300, 300, 100, 100});
    drawRect({300, 300, 100, 100});
    tool(Tool::move);
    // The press lands on the left edge shared by both rectangles, which are at indexes 2 and 3
    // after the two lines. Index 3 is drawn on top, so it moves by (10, -10) and the one below
    // stays put.
    EXPECT_TRUE(editor->mouseDown({300, 350}));
    EXPECT_EQ(editor->selectedAnnotationIndex(), 3);
    editor->mouseDragged({310, 340}, 0);
    editor->mouseUp({});
    EXPECT_EQ(list()[3].outline()->frame, Rect(310, 290, 100, 100));
    EXPECT_EQ(list()[2].outline()->frame, Rect(300, 300, 100, 100));

    // Empty canvas: not used, selection gone. Outside the canvas: used.
    EXPECT_FALSE(editor->mouseDown({600, 100}));
    EXPECT_FALSE(editor->selectedAnnotationIndex());
    EXPECT_TRUE(editor->mouseDown({900, 100}));
}

TEST_F(EditorTest, ResizeByTopLeftMovesLeftAndTopEdgesAndNeverMirrors) {
    drawRect({100, 100, 100, 50});
    tool(Tool::move);
    editor->mouseDown({150, 100});  // on the bottom edge
    editor->mouseUp({});
    // Taken once, before the resize, because the handles sit on these bounds and not on the frame.
    // Everything expected below is worked out from them, however many moves the drag has.
    const Rect bounds = list()[0].boundingRect();  // the frame grown by half the stroke
    const Point topLeft{bounds.minX(), bounds.maxY()};
    ASSERT_TRUE(editor->mouseDown(topLeft));
    editor->mouseDragged({topLeft.x - 10, topLeft.y + 20}, 0);
    // The bottom and right edges of the bounds stay fixed. Going 10 to the left and 20 up adds 10
    // to the width and 20 to the height, and the bounds themselves become the base of the new
    // frame, half a stroke on each side included.
    EXPECT_EQ(list()[0].outline()->frame, Rect(bounds.minX() - 10, bounds.minY(), bounds.width() + 10, bounds.height() + 20));
    // Past the right edge: the dragged x becomes the origin, the width is absolute and at least 8.
    editor->mouseDragged({bounds.maxX() + 4, topLeft.y}, 0);
    // The pointer is 4 past the right edge, so the distance of 4 is raised to the minimum of 8.
    // The height is back at its first value because the pointer is back at the first y: moves are
    // measured from the press and do not add up.
    EXPECT_EQ(list()[0].outline()->frame, Rect(bounds.maxX() + 4, bounds.minY(), 8, bounds.height()));
    editor->mouseDragged({bounds.maxX() + 30, topLeft.y}, 0);
    EXPECT_EQ(list()[0].outline()->frame, Rect(bounds.maxX() + 30, bounds.minY(), 30, bounds.height()));
    editor->mouseUp({});
    EXPECT_TRUE(editor->redoStack().empty());  // resizing is not undoable
}

TEST_F(EditorTest, UndoRedoAndDeleteOverMixedEdits) {
    drawRect({10, 10, 50, 50});
    tool(Tool::ellipse);
    drag({100, 100}, {150, 150});
    tool(Tool::sequence);
    editor->mouseDown({300, 300});
    editor->mouseUp({});
    ASSERT_EQ(list().size(), 3u);
    const Annotation third = list()[2];

    // An undone drawing has to come back whole, number and colours included, so it is compared
    // with the copy taken before and not just counted.
    editor->handleToolbarAction(EditorAction::undo());
    EXPECT_EQ(list().size(), 2u);
    editor->handleToolbarAction(EditorAction::redo());
    ASSERT_EQ(list().size(), 3u);
    EXPECT_EQ(list()[2], third);

    // Undo, then draw: redo has nothing left.
    editor->handleToolbarAction(EditorAction::undo());
    drawRect({200, 200, 40, 40});
    // Drawing the rectangle emptied the redo stack, so this does nothing: the count of 3 is the
    // two older drawings plus the new rectangle. Had the undone bubble come back, there would be
    // 4.
    editor->handleToolbarAction(EditorAction::redo());
    EXPECT_EQ(list().size(), 3u);
    EXPECT_EQ(list()[2].kind(), Annotation::Kind::rect);

    // Delete pushes onto redo; redo brings it back on top. A move is not undone.
    tool(Tool::move);
    editor->mouseDown({10, 30});
    editor->mouseDragged({15, 30}, 0);
    editor->mouseUp({});
    // Copied after the move, so the comparison further down shows that a deleted drawing returns
    // where it was moved to, not where it was first drawn.
    const Annotation moved = list()[0];
    EXPECT_TRUE(key(keyDelete));
    EXPECT_EQ(list().size(), 2u);
    EXPECT_FALSE(editor->selectedAnnotationIndex());
    EXPECT_FALSE(key(keyDelete));  // nothing selected: Delete is no shortcut
    editor->handleToolbarAction(EditorAction::redo());
    // Redo appends. The rectangle was at the bottom of the list before it was deleted and is now
    // on top, which changes both its drawing order and what a press hits first.
    EXPECT_EQ(list().back(), moved);
    EXPECT_EQ(surface.shown, list());

    // Undo on an empty list does nothing.
    for (int i = 0; i < 5; ++i) editor->handleToolbarAction(EditorAction::undo());
    EXPECT_TRUE(list().empty());
    // Five undos meet three drawings. The first three each move one drawing to the redo stack, and
    // the other two must not push anything.
    EXPECT_EQ(editor->redoStack().size(), 3u);
}

TEST_F(EditorTest, BubbleNumbersOnlyCountUpAndTheLastBubbleFollowsRemovals) {
    tool(Tool::sequence);
    // A press alone places a bubble, so no release is needed. These take the numbers 1 and 2.
    for (Point p : {Point{10, 10}, Point{50, 50}}) editor->mouseDown(p);
    editor->handleToolbarAction(EditorAction::undo());
    editor->mouseDown({90, 90});
    // The undo removed number 2, but its number is not given out again: the next bubble is 3 and
    // the list reads 1, 3. Counting the list instead would have given 2.
    EXPECT_EQ(list().back().as<Annotation::Sequence>()->number, 3);

    // A, B, C; deleting B and redoing it must leave scrolling on C, the last one placed.
    editor->handleToolbarAction(EditorAction::undo());
    editor->handleToolbarAction(EditorAction::undo());
    for (Point p : {Point{100, 100}, Point{200, 100}, Point{300, 100}}) editor->mouseDown(p);
    ASSERT_EQ(list().size(), 3u);
    const int64_t numberOfC = list()[2].as<Annotation::Sequence>()->number;
    tool(Tool::move);
    editor->mouseDown({200, 100});
    key(keyDelete);
    // Deleting B leaves A, C, and the redo appends it, giving A, C, B. The bubble that scrolling
    // edits is tracked by when it was placed and not by its index, so it has to be C, now at index
    // 1.
    editor->handleToolbarAction(EditorAction::redo());
    tool(Tool::sequence);
    ASSERT_TRUE(editor->selectedBubble());
    EXPECT_EQ(list()[static_cast<size_t>(*editor->selectedBubble())].as<Annotation::Sequence>()->number, numberOfC);
    // One step up resizes C from 14 to 15 and also raises the radius for new bubbles to 15. That
    // second effect is why the scroll at the end of the test arrives at 16.
    editor->scrollWheel({1, false, false, false});
    EXPECT_EQ(list()[1].as<Annotation::Sequence>()->radius, 15);  // C
    EXPECT_EQ(list()[2].as<Annotation::Sequence>()->radius, 14);  // B, untouched

    // Undoing the last bubble leaves no bubble to edit: scrolling sizes only new bubbles.
    editor->handleToolbarAction(EditorAction::undo());
    editor->handleToolbarAction(EditorAction::undo());
    // The two undos took B and then C off the top. A is still there, but it does not become the
    // bubble to edit, so its radius stays 14 while the size for new bubbles goes from 15 to 16.
    EXPECT_FALSE(editor->selectedBubble());
    editor->scrollWheel({1, false, false, false});
    EXPECT_EQ(list()[0].as<Annotation::Sequence>()->radius, 14);
    EXPECT_EQ(editor->sequenceRadius(), 16);
}

TEST_F(EditorTest, EveryDefaultShortcut) {
    drawRect({10, 10, 50, 50});
    struct Case {
        uint16_t code;
        uint64_t flags;
        std::optional<EditorAction::Kind> output;
    };
    const Case outputsTable[] = {
        {keyC, cmd, EditorAction::Kind::copy},
        {keyS, cmd, EditorAction::Kind::save},
        {keyU, cmd, EditorAction::Kind::upload},
        {keyC, cmd | KeyTable::capsLockFlag | 0x108, EditorAction::Kind::copy},  // Caps Lock and low bits ignored
        {keyC, cmd | option, std::nullopt},                                      // extra modifier: no match
        {keyC, 0, std::nullopt},
    };
    for (const Case& c : outputsTable) {
        // Cleared for each case, so that the count below belongs to this one key press. A key that
        // matches no shortcut must both return false and send nothing.
        outputs.clear();
        EXPECT_EQ(key(c.code, c.flags), c.output.has_value()) << c.code << " " << c.flags;
        if (c.output) {
            ASSERT_EQ(outputs.size(), 1u);
            EXPECT_EQ(outputs[0].kind, *c.output);
        } else {
            EXPECT_TRUE(outputs.empty());
        }
    }
    EXPECT_TRUE(key(keyZ, cmd));
    EXPECT_TRUE(list().empty());
    EXPECT_TRUE(key(keyZ, cmd | shift));
    EXPECT_EQ(list().size(), 1u);
    EXPECT_TRUE(key(keyT));
    EXPECT_EQ(editor->currentTool(), Tool::text);
    // Holds the text tool alone, although drawRect picked the rect tool earlier: that choice came
    // from the toolbar, which knows of it already. A shortcut has to be reported, or the toolbar
    // would go on showing the old tool.
    EXPECT_EQ(toolbar.tools, std::vector<Tool>{Tool::text});
    outputs.clear();
    // With no field open Return is a second way to copy, even though the text tool is active.
    // While a field is open the key is refused, as the next test shows.
    EXPECT_TRUE(key(keyReturn));
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(outputs[0].kind, EditorAction::Kind::copy);
}

TEST_F(EditorTest, StoredShortcutsReplaceDisableAndYieldToTyping) {
    EditorShortcutMap map = defaultEditorShortcuts();
    map[EditorShortcut::copy] = Hotkey{keyK, cmd};
    // The unset key code switches a shortcut off, whatever modifiers are stored with it. Cmd+S
    // then does nothing at all; it does not go back to the default.
    map[EditorShortcut::save] = Hotkey{Hotkey::unsetKeyCode, cmd};
    map[EditorShortcut::upload] = Hotkey{keyU, 0};  // a bare letter
    // The editor was built before this call and still follows the new map, so shortcuts are looked
    // up in the settings as keys arrive and not copied on construction.
    settings->setEditorShortcuts(map);

    EXPECT_FALSE(key(keyC, cmd));
    EXPECT_TRUE(key(keyK, cmd));
    EXPECT_FALSE(key(keyS, cmd));
    EXPECT_TRUE(key(keyU));
    ASSERT_EQ(outputs.size(), 2u);
    EXPECT_EQ(outputs[1].kind, EditorAction::Kind::upload);

    // With a field open, bare letters are typing; ⌘Z still undoes, Return belongs to the field.
    drawRect({10, 10, 50, 50});
    tool(Tool::text);
    editor->mouseDown({100, 300});
    ASSERT_TRUE(editor->textField());
    outputs.clear();
    EXPECT_FALSE(key(keyU));
    EXPECT_FALSE(key(keyT));
    EXPECT_EQ(editor->currentTool(), Tool::text);
    EXPECT_FALSE(key(keyReturn));
    // Undo reaches past the open field to the rectangle behind it, and the field stays open. The
    // checks below go on using that same field.
    EXPECT_TRUE(key(keyZ, cmd));
    EXPECT_TRUE(list().empty());
    EXPECT_TRUE(outputs.empty());

    // The host is told of every change of the field, and of its end.
    ASSERT_FALSE(surface.fields.empty());
    EXPECT_EQ(surface.fields.back(), editor->textField());
    editor->setTextFieldString("Hi");
    ASSERT_TRUE(surface.fields.back());
    EXPECT_EQ(surface.fields.back()->text.string, "Hi");
    EXPECT_GT(surface.fields.back()->frame.width(), 0);
    editor->moveTextField({10, -5});
    EXPECT_EQ(surface.fields.back(), editor->textField());
    // The newline command ends the field and commits its text instead of adding a line. It must
    // not also count as the Return shortcut, which would send a copy to the host.
    editor->textFieldCommand(AnnotationEditor::TextFieldCommand::insertNewline);
    EXPECT_FALSE(editor->textField());
    EXPECT_EQ(surface.fields.back(), std::nullopt);
    ASSERT_EQ(list().size(), 1u);
    EXPECT_EQ(list()[0].as<Annotation::Text>()->string, "Hi");
    EXPECT_TRUE(outputs.empty());
}

TEST_F(EditorTest, ScrollStepsAccumulateAndSizeByTool) {
    const WheelInput notchUp{1, false, false, false}, notchDown{-1, false, false, false};
    // Fine-grained input is summed until it makes a whole step: 5 is not enough, and the 2 that
    // follow bring the sum to 7, which gives one. The remainder lives in the editor, so the order
    // of these calls matters.
    EXPECT_EQ(editor->wholeSteps({5, true, true, false}), 0);
    EXPECT_EQ(editor->wholeSteps({2, true, false, false}), 1);
    EXPECT_EQ(editor->wholeSteps({20, true, false, true}), 0);  // momentum
    EXPECT_EQ(editor->wholeSteps({-13, true, true, false}), -2);
    EXPECT_EQ(editor->wholeSteps(notchDown), -1);
    EXPECT_EQ(editor->wholeSteps({0, false, false, false}), 0);

    EXPECT_FALSE(editor->scrollWheel(notchUp));  // tool none
    // An event without movement counts as used even with no tool to size, unlike the real step
    // above it.
    EXPECT_TRUE(editor->scrollWheel({0, false, false, false}));

    struct Case {
        Tool tool;
        int steps;
        const char* readout;
    };
    // Each pair overshoots the upper limit and then the lower one, starting from where the first
    // run stopped. For the bubble, 50 steps up end at 40, and 50 down pass the 32 that lead to 8.
    // The limits left behind are the starting values of the checks after the loop.
    const Case cases[] = {
        {Tool::rect, 40, "Width 30pt"},    {Tool::rect, -40, "Width 1pt"},   {Tool::mosaic, 100, "Pixel 80pt"},
        {Tool::mosaic, -100, "Pixel 4pt"}, {Tool::sequence, 50, "Bubble 40pt"}, {Tool::sequence, -50, "Bubble 8pt"},
        {Tool::text, 100, "Text 80pt"},    {Tool::text, -100, "Text 10pt"},
    };
    for (const Case& c : cases) {
        tool(c.tool);
        for (int i = 0; i < std::abs(c.steps); ++i) editor->scrollWheel(c.steps > 0 ? notchUp : notchDown);
        ASSERT_FALSE(surface.huds.empty());
        EXPECT_EQ(surface.huds.back(), QString::fromUtf8(c.readout)) << rawValue(c.tool).toStdString();
    }
    EXPECT_EQ(settings->strokeWidth(), 1);
    EXPECT_EQ(editor->mosaicBlock(), 4);
    EXPECT_EQ(AnnotationEditor::lastTextOptions().size, 10);

    // The width reaches the drawing in progress, the block size the mosaic being dragged.
    tool(Tool::pencil);
    editor->mouseDown({10, 10});
    editor->scrollWheel(notchUp);
    // The loop left the width at its minimum of 1, so one step makes it 2, both in the stroke and
    // in the preview on the surface. The mosaic block goes from 4 to 5 in the same way.
    EXPECT_EQ(editor->inProgress()->stroke()->width, 2);
    EXPECT_EQ(surface.previewWidth, 2);
    editor->mouseUp({});
    tool(Tool::mosaic);
    editor->mouseDown({10, 10});
    editor->scrollWheel(notchUp);
    EXPECT_EQ(editor->inProgress()->as<Annotation::Mosaic>()->blockSize, 5);
    editor->mouseUp({});
}

TEST_F(EditorTest, ColoursFollowTheToolAndRecolourTheSelection) {
    const QColor blue = QColor::fromRgbF(0, 0, 1);
    tool(Tool::highlight);
    EXPECT_EQ(toolbar.colors.back(), Annotation::highlightYellow());
    const QColor before = editor->currentColor();
    editor->handleToolbarAction(EditorAction::selectColor(blue));
    // The highlighter has a colour of its own and forces it to half opacity: an opaque blue comes
    // back with alpha 0.5. The colour shared by the other tools must not change with it.
    EXPECT_EQ(editor->highlightColor(), QColor::fromRgbF(0, 0, 1, 0.5f));
    EXPECT_EQ(editor->currentColor(), before);
    tool(Tool::rect);
    EXPECT_EQ(toolbar.colors.back(), before);

    drawRect({10, 10, 50, 50});
    tool(Tool::move);
    editor->mouseDown({10, 30});
    // The press above left the rectangle selected, so the choice does two things: it recolours
    // that drawing and becomes the colour for the next one.
    editor->handleToolbarAction(EditorAction::selectColor(red));
    EXPECT_EQ(list()[0].strokeColor(), red);
    EXPECT_EQ(editor->currentColor(), red);
}

TEST_F(EditorTest, CursorAreasEndWithTheSelectionHandlesAndTheLastAddedWins) {
    drawRect({100, 100, 100, 50});
    tool(Tool::move);
    auto areas = editor->cursorRects();
    // One area for the whole canvas and one for the rectangle. Selecting the rectangle adds an
    // area for each of its 8 handles, which makes the 10 further down.
    ASSERT_EQ(areas.size(), 2u);
    EXPECT_EQ(areas[0], (CursorArea{editor->canvas, Qt::ArrowCursor}));
    EXPECT_EQ(areas[1].cursor, Qt::OpenHandCursor);
    editor->mouseDown({150, 100});
    editor->mouseUp({});
    areas = editor->cursorRects();
    ASSERT_EQ(areas.size(), 10u);
    const Rect b = list()[0].boundingRect();
    // The corner lies in three areas: the canvas, the rectangle and its handle. The search must
    // prefer the last one added, so handles have to come after the areas they overlap.
    EXPECT_EQ(cursorAt(areas, {b.minX(), b.maxY()}), Qt::SizeFDiagCursor);  // inside the open-hand area too
    EXPECT_EQ(cursorAt(areas, {b.midX(), b.minY()}), Qt::SizeVerCursor);
    EXPECT_EQ(cursorAt(areas, {150, 125}), Qt::OpenHandCursor);
    EXPECT_EQ(cursorAt(areas, {500, 500}), Qt::ArrowCursor);

    tool(Tool::text);
    EXPECT_EQ(editor->cursorRects().front().cursor, Qt::IBeamCursor);
    tool(Tool::pencil);
    EXPECT_EQ(editor->cursorRects().front().cursor, Qt::CrossCursor);
}

TEST_F(EditorTest, TextEntryCommitsWithCurrentLookAndOptionsReachTheSelectedText) {
    tool(Tool::text);
    EXPECT_EQ(toolbar.textOptions, AnnotationEditor::lastTextOptions());
    editor->mouseDown({100, 300});
    ASSERT_TRUE(editor->textField());
    const double h = TextLook::boxSize("Ag", editor->textOptions()).height;
    // The text is centred on the click vertically: its top edge lies half a line box above it, and
    // y grows upwards. Horizontally it starts at the click itself.
    EXPECT_EQ(*editor->textOrigin(), (Point{100, 300 + h / 2}));
    EXPECT_EQ(editor->textField()->frame.width(), 40);

    // Empty: nothing added, redo kept.
    drawRect({10, 10, 50, 50});
    editor->handleToolbarAction(EditorAction::undo());
    tool(Tool::text);
    editor->mouseDown({100, 300});
    editor->commitPendingText();
    // An empty field must leave the redo stack alone as well as the list. If it were committed as
    // an empty text, the undone rectangle could no longer be brought back.
    EXPECT_TRUE(list().empty());
    EXPECT_EQ(editor->redoStack().size(), 1u);

    // Spaces count; colour and options are those at commit time.
    editor->mouseDown({100, 300});
    editor->setTextFieldString("   ");
    const TextOptions big{32, TextStyle::background, {}};
    editor->handleToolbarAction(EditorAction::setTextOptions(big));
    editor->handleToolbarAction(EditorAction::selectColor(red));
    EXPECT_EQ(editor->textField()->text.options, big);
    EXPECT_EQ(editor->textField()->text.color, red);
    const Annotation::Text typed = editor->textField()->text;
    // The host is about to save the picture, so text still being typed has to be in the list by
    // then. The commit also empties the redo stack, as any new drawing does.
    editor->handleToolbarAction(EditorAction::save());  // an output commits first
    ASSERT_EQ(list().size(), 1u);
    EXPECT_EQ(*list()[0].as<Annotation::Text>(), typed);
    EXPECT_EQ(typed.string, "   ");
    EXPECT_TRUE(editor->redoStack().empty());

    // The field never grows past 4 points short of the canvas edge, nor shrinks below 40: its lines wrap there.
    editor->mouseDown({700, 300});
    EXPECT_EQ(editor->textField()->frame.width(), 40);
    editor->setTextFieldString(QString(200, 'W'));
    // With no bounds from the host the canvas sets the limit: 800 - 700 - 4 leaves 96 points. The
    // next check keeps the field from giving up more than about one letter of that room.
    EXPECT_LE(editor->textField()->frame.width(), 800 - 700 - 4);
    EXPECT_GT(editor->textField()->frame.width(), 800 - 700 - 4 - TextLook::measure("W", editor->textOptions()).width - 8);
    EXPECT_GT(editor->textField()->frame.height(), 10 * TextLook::measure("Ag", editor->textOptions()).height);
    // Closes the field and throws its text away, unlike commitPendingText. The list still holds
    // only the text of three spaces.
    editor->endTextEdit();
    EXPECT_FALSE(editor->textField());

    // A selected text takes new options; new text keeps the editor's own.
    tool(Tool::move);
    editor->mouseDown(Point{list()[0].boundingRect().midX(), list()[0].boundingRect().midY()});
    editor->mouseUp({});
    ASSERT_EQ(editor->selectedAnnotationIndex(), 0);
    editor->scrollWheel({1, false, false, false});
    // Scrolling sizes the selected text from 32 to 33 and nothing else. The editor's options and
    // the shared ones stay at 32, so adjusting an old text does not change how the next one
    // starts.
    EXPECT_EQ(list()[0].as<Annotation::Text>()->options.size, 33);
    EXPECT_EQ(editor->textOptions(), big);
    EXPECT_EQ(AnnotationEditor::lastTextOptions(), big);
    AnnotationEditor next(*settings);
    EXPECT_EQ(next.textOptions(), big);

    // Without a text host no field opens.
    surface.offersTextHost = false;
    tool(Tool::text);
    editor->mouseDown({100, 100});
    EXPECT_FALSE(editor->textField());
}

TEST(AnnotationImageSpace, ConvertsPointsAndFramesToTopLeftOrigin) {
    const Rect r(100, 100, 200, 50);
    // The x is taken from the region's left edge and the y is turned over from its top. The
    // region's top is at 150 and the frame's at 120 + 20 = 140, so the new y is 10: a frame has to
    // be flipped by its top edge, not by its origin.
    EXPECT_EQ(AnnotationEditor::translateToImageSpace(Annotation::rect({110, 120, 30, 20}, red, 2), r),
              Annotation::rect({10, 10, 30, 20}, red, 2));
    EXPECT_EQ(AnnotationEditor::translateToImageSpace(Annotation::sequence(1, {100, 150}, red, 14), r),
              Annotation::sequence(1, {0, 0}, red, 14));
    EXPECT_EQ(AnnotationEditor::translateToImageSpace(Annotation::line({100, 100}, {300, 150}, red, 2, Point{200, 125}), r),
              Annotation::line({0, 50}, {200, 0}, red, 2, Point{100, 25}));
    // A text's origin is its top-left corner already, so it converts like a plain point: 150 - 100
    // = 50 and 150 - 140 = 10.
    EXPECT_EQ(AnnotationEditor::translateToImageSpace(Annotation::text("a", {150, 140}, {}, red), r),
              Annotation::text("a", {50, 10}, {}, red));
}

TEST_F(EditorTest, TextBoxMovesTheFieldAndResizesTheTextFromWhereTheDragBegan) {
    tool(Tool::text);
    editor->mouseDown({100, 300});
    const Point origin = *editor->textOrigin();
    const Rect frame = editor->textField()->frame;
    editor->moveTextField({10, -5});
    EXPECT_EQ(*editor->textOrigin(), (Point{origin.x + 10, origin.y - 5}));
    EXPECT_EQ(editor->textField()->frame.origin, (Point{frame.minX() + 10, frame.minY() - 5}));

    struct Case {
        Size offset;
        double size;
        const char* readout;
    };
    for (const Case& c : {Case{{30, 0}, 30, "Text 30pt"}, Case{{300, 300}, 80, "Text 80pt"}, Case{{-90, 0}, 10, "Text 10pt"}}) {
        // Puts the size back to 20 before beginTextResize, which takes the size that the offsets
        // are counted from. Without it each case would start from the result of the one before.
        editor->handleToolbarAction(EditorAction::setTextOptions({20, TextStyle::plain, {}}));
        editor->beginTextResize();
        editor->resizeText({c.offset.width / 2, c.offset.height / 2});
        // For the first case the reports are 15 and then 30 points. The size must follow the 30
        // alone and go from 20 to 30; adding the reports up would count 45 and overshoot.
        editor->resizeText(c.offset);  // cumulative from the press, not from the last report
        EXPECT_EQ(editor->textOptions().size, c.size);
        EXPECT_EQ(surface.huds.back(), QString::fromUtf8(c.readout));
    }
    EXPECT_EQ(toolbar.textOptions->size, 10);
}

// A host that bounds the field (an overlay's selection, less 4 points at its right edge) keeps it whole: the
// text stays where it was typed, its lines wrap at the right edge, the field grows down a line for each and, at
// the bottom edge, up; near the right edge the text moves back for a couple of letters' room and its words, and
// is committed as shown.
TEST_F(EditorTest, TheFieldStaysWithinTheHostsBoundsAndItsLinesWrapAtTheRightEdge) {
    const Rect b(0, 0, 400, 300);
    surface.textBounds = b;
    editor->canvas = Rect(0, 0, 404, 300);
    // Reads the frame anew on each call, so it can be used after each change. The tolerance covers
    // rounding where the field sits exactly on an edge.
    const auto inside = [&] {
        const Rect f = editor->textField()->frame;
        return f.minX() >= b.minX() - 1e-9 && f.maxX() <= b.maxX() + 1e-9 && f.minY() >= b.minY() - 1e-9 &&
               f.maxY() <= b.maxY() + 1e-9;
    };
    const double spacing = TextLook::measure("Ag", editor->textOptions()).height;
    const QString words = QStringLiteral("The quick brown fox jumps over the lazy dog and keeps on running far past the edge");
    tool(Tool::text);
    editor->mouseDown({100, 250});
    const Point at = *editor->textOrigin();
    editor->setTextFieldString(words);
    EXPECT_TRUE(inside());
    EXPECT_EQ(*editor->textOrigin(), at);
    // The line runs from the click at x = 100 to the right edge at 400, less a margin of 2 points
    // on either side, which leaves 296.
    EXPECT_DOUBLE_EQ(editor->textWrapWidth(), 400 - 100 - 2 * 2);
    const Annotation::Text& shown = editor->textField()->text;
    EXPECT_EQ(shown.wrapWidth, editor->textWrapWidth());
    const Size text = TextLook::measure(words, editor->textOptions(), shown.wrapWidth);
    EXPECT_GE(text.height, 3 * spacing);
    EXPECT_NEAR(editor->textField()->frame.height(), std::ceil(text.height), 1e-9) << "a line taller for each line";
    EXPECT_GE(editor->textField()->frame.width(), text.width);

    // At the bottom edge the field grows up instead: the box the text is drawn in sits on the edge.
    editor->moveTextField({0, -250});
    EXPECT_TRUE(inside());
    const Annotation::Text& low = editor->textField()->text;
    // The box is built from the text as a committed annotation would be, so the check covers what
    // will be drawn and not just the frame of the field.
    EXPECT_NEAR(Annotation::text(low.string, low.origin, low.options, low.color, low.wrapWidth).boundingRect().minY(),
                b.minY(), 1e-9);
    editor->moveTextField({-900, 900});
    EXPECT_TRUE(inside()) << "dragged past the top left";
    // The text has been pushed back to the left edge, so its line has the full width less the two
    // margins: 396 points.
    EXPECT_DOUBLE_EQ(editor->textWrapWidth(), 400 - 2 * 2) << "the field's left edge on the bounds'";

    // Two letters from the right edge, the text moves back for 40 points of line.
    editor->endTextEdit();
    editor->mouseDown({385, 150});
    EXPECT_TRUE(inside());
    // The click at 385 leaves 400 - 385 - 4 = 11 points of line, fewer than the minimum of 40. The
    // text starts at 400 - 4 - 40 = 356 instead.
    EXPECT_DOUBLE_EQ(editor->textWrapWidth(), 40);
    EXPECT_DOUBLE_EQ(editor->textOrigin()->x, 400 - 2 * 2 - 40);
    editor->setTextFieldString(QString(12, 'W'));
    EXPECT_TRUE(inside()) << "a word longer than the line moves the text back";
    // More lines than the bounds hold: the text moves back until they fit.
    editor->setTextFieldString(QString(150, 'W'));
    EXPECT_TRUE(inside());
    // At 40 points wide, 150 letters would stack higher than the 300 points of the bounds. Moving
    // left of 356 makes the lines longer and so fewer.
    EXPECT_LT(editor->textOrigin()->x, 400 - 2 * 2 - 40);
    const Annotation::Text& tall = editor->textField()->text;
    EXPECT_LE(Annotation::text(tall.string, tall.origin, tall.options, tall.color, tall.wrapWidth).boundingRect().height(),
              b.height());

    editor->setTextFieldString(QStringLiteral("A long line typed across"));
    const Annotation::Text typed = editor->textField()->text;
    editor->commitPendingText();
    // Just one text, though two were typed: endTextEdit dropped the first and only the second was
    // committed.
    ASSERT_EQ(list().size(), 1u);
    EXPECT_EQ(*list()[0].as<Annotation::Text>(), typed);
    const Rect drawn = list()[0].boundingRect();
    // Its box is whole points wide: it may reach a fraction of a point past the bounds, into the 4 points left.
    EXPECT_TRUE(drawn.minX() >= b.minX() && drawn.maxX() <= b.maxX() + 1 && drawn.minY() >= b.minY() &&
                drawn.maxY() <= b.maxY())
        << drawn.minX() << "," << drawn.minY() << " " << drawn.width() << "x" << drawn.height();
}

namespace {

// Whether the text's lines all end between words, but inside a word wider than `room`.
bool breaksOnlyWordsWiderThan(const Annotation::Text& t, double room) {
    QTextLayout layout(t.string);
    TextLook::layOut(layout, t.options, t.wrapWidth);
    for (int i = 0; i + 1 < layout.lineCount(); ++i) {
        const QTextLine line = layout.lineAt(i);
        // Both ends start at the break and then spread to the word's edges. With "ab cdef" broken
        // after "ab cd" they start at 5 and stop at 3 and 7, so "cdef" is measured and not one of
        // its halves.
        qsizetype from = line.textStart() + line.textLength(), to = from;
        if (t.string[from - 1].isSpace()) continue;
        while (from > 0 && !t.string[from - 1].isSpace()) --from;
        while (to < t.string.size() && !t.string[to].isSpace()) ++to;
        if (TextLook::measure(t.string.mid(from, to - from), t.options).width <= room) return false;
    }
    return true;
}

// Measures each word on a line of its own, without wrapping, which gives the narrowest wrap that
// breaks no word. A string without words gives 0.
double widestWord(const QString& string, const TextOptions& options) {
    double widest = 0;
    for (const QString& word : string.split(' ', Qt::SkipEmptyParts))
        widest = std::max(widest, TextLook::measure(word, options).width);
    return widest;
}

}  // namespace

// Where a text typed in bounds goes, and how its lines wrap there: it stays where it was clicked unless its words
// or lines need room; it moves back from the right edge only as far as its widest word (or a word wider than the
// bounds from their left edge) or its lines take, and up from the bottom edge; a text the bounds cannot hold
// starts at their top-left corner and runs past their bottom edge only.
TEST_F(EditorTest, ATextTypedInBoundsTakesThePlaceItsWordsAndLinesNeed) {
    // The reason the text had to leave the click horizontally. It selects the check below: each
    // kind of move has its own proof that the text went far enough and no further.
    enum class Back { none, forItsWidestWord, forItsLines, toTheLeftEdge };
    enum class Top { atTheClick, upFromTheBottomEdge, atTheTopEdge };
    struct Case {
        const char* name;
        Rect bounds;
        TextOptions options;
        Point click;
        QString string;
        Back back;
        Top top;
        // True by default, so only the case whose text is too tall for its bounds has to say so.
        bool fits = true;
    };
    const Rect b(0, 0, 400, 300);
    const QString sentence =
        QStringLiteral("The quick brown fox jumps over the lazy dog and keeps on running far past the edge");
    const QString monitor = QStringLiteral("On the 1x monitor only");
    const Case cases[] = {
        {"a short text", b, {20, TextStyle::plain, {}}, {100, 200}, QStringLiteral("Hello there"), Back::none, Top::atTheClick},
        {"50 points from the right edge", b, {36, TextStyle::plain, {}}, {350, 200}, monitor, Back::forItsWidestWord,
         Top::atTheClick},
        {"50 points from the right edge, on a plate", b, {36, TextStyle::background, {}}, {350, 200}, monitor,
         Back::forItsWidestWord, Top::atTheClick},
        {"more lines than fit right of the click", b, {20, TextStyle::plain, {}}, {300, 290},
         QStringLiteral("ab ").repeated(120), Back::forItsLines, Top::atTheTopEdge},
        {"by the bottom edge", b, {20, TextStyle::plain, {}}, {100, 20}, sentence, Back::none, Top::upFromTheBottomEdge},
        {"a word wider than the bounds", b, {40, TextStyle::outline, {}}, {200, 250}, QString(30, 'W'),
         Back::toTheLeftEdge, Top::atTheClick},
        {"more than the bounds hold", Rect(0, 0, 500, 200), {80, TextStyle::plain, {}}, {300, 100}, monitor,
         Back::toTheLeftEdge, Top::atTheTopEdge, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        surface.textBounds = c.bounds;
        editor->canvas = Rect(c.bounds.minX(), c.bounds.minY(), c.bounds.width() + 4, c.bounds.height());
        editor->applyTextOptions(c.options);
        tool(Tool::text);
        editor->mouseDown(c.click);
        // Where the text's top belongs if nothing moves it: half the height of a one-line box
        // above the click. It depends on the style and size, so it is worked out for each case.
        const double clickedTop = c.click.y + TextLook::boxSize(QStringLiteral("Ag"), c.options).height / 2;
        // Typed a letter at a time.
        for (qsizetype n = 1; n <= c.string.size(); ++n) editor->setTextFieldString(c.string.left(n));
        // Copied, because committing closes the field and the committed text is compared with this
        // one at the end of the loop. Typing letter by letter must end in the same place as its
        // words need, whatever moves it made on the way.
        const Annotation::Text t = editor->textField()->text;
        ASSERT_TRUE(t.wrapWidth);
        const Rect box = Annotation::text(t.string, t.origin, t.options, t.color, t.wrapWidth).boundingRect();
        // The widest line the bounds can hold at all, from edge to edge less the margins. Only a
        // word wider than this has to be broken; a narrower one can be kept whole by moving the
        // text back.
        const double room = c.bounds.width() - 2 * TextLook::margins(c.options.style, c.options.size).horizontal;
        // Its box is whole points wide: it may reach a fraction of a point past the bounds.
        EXPECT_TRUE(box.minX() >= c.bounds.minX() && box.maxX() <= c.bounds.maxX() + 1 && box.maxY() <= c.bounds.maxY())
            << box.minX() << "," << box.minY() << " " << box.width() << "x" << box.height();
        EXPECT_TRUE(breaksOnlyWordsWiderThan(t, room)) << "a word is broken at a wrap of " << *t.wrapWidth;
        switch (c.back) {
        case Back::none: EXPECT_EQ(t.origin.x, c.click.x); break;
        case Back::forItsWidestWord:
            EXPECT_GE(*t.wrapWidth, widestWord(t.string, t.options));
            // The lower limit shows that the widest word fits on a line, and this upper one that
            // the text did not go further left than that: 3 points of slack are allowed for
            // rounding.
            EXPECT_LE(*t.wrapWidth, widestWord(t.string, t.options) + 3) << "it moved further back than its words need";
            break;
        case Back::forItsLines:
            EXPECT_LT(t.origin.x, c.click.x);
            // Shows that the move was as small as possible: with a line only 2 points narrower,
            // the text would wrap into more lines than the bounds are high.
            EXPECT_GT(TextLook::boxSize(t.string, t.options, *t.wrapWidth - 2).height, c.bounds.height())
                << "it moved further back than its lines need";
            break;
        case Back::toTheLeftEdge: EXPECT_EQ(t.origin.x, c.bounds.minX()); break;
        }
        switch (c.top) {
        case Top::atTheClick: EXPECT_EQ(t.origin.y, clickedTop); break;
        case Top::upFromTheBottomEdge: EXPECT_EQ(box.minY(), c.bounds.minY()); break;
        // The origin is the top of the text, so at the top edge it equals maxY. Text that does not
        // fit gets this place as well and runs out at the bottom, where its beginning is still
        // readable.
        case Top::atTheTopEdge: EXPECT_EQ(t.origin.y, c.bounds.maxY()); break;
        }
        if (c.fits) EXPECT_GE(box.minY(), c.bounds.minY()) << "its last line is out";
        else EXPECT_LT(box.minY(), c.bounds.minY());
        editor->commitPendingText();
        EXPECT_EQ(*list().back().as<Annotation::Text>(), t) << "committed as shown";
    }
}

// A text typed in bounds takes its place from where the user put it, each time: when its words, its lines or the
// bounds no longer need it moved, it goes back there; a drag of its box moves it from where it shows, at once,
// and puts it where it was dragged to.
TEST_F(EditorTest, ATextGoesBackTowardWhereItWasPutAsItsWordsLinesAndBoundsAllow) {
    const Rect bounds(0, 0, 696, 500);  // a 700 by 500 selection, 4 points short of its right edge
    const QString longWord(24, 'W');
    const QString sentence = QStringLiteral("The quick brown fox jumps over the lazy dog and keeps on running");
    struct Case {
        const char* name;
        Point click;
        // What happens to the text; returns where it should be now (its top-left corner).
        std::function<Point(AnnotationEditor&, Point clicked)> steps;
    };
    const Case cases[] = {
        {"a long word, then all of it replaced by a short one", {400, 250},
         [&](AnnotationEditor& e, Point clicked) {
             // The click at 400 leaves less than 296 points of line, too little for 24 wide
             // letters at size 20. The check that follows makes sure the text really moved;
             // otherwise going back to the click would prove nothing.
             e.setTextFieldString(longWord);
             EXPECT_LT(e.textOrigin()->x, clicked.x - 100) << "the long word did not move the text back";
             e.setTextFieldString(QStringLiteral("short"));
             return clicked;
         }},
        {"lines past the bottom edge, then fewer", {100, 20},
         [&](AnnotationEditor& e, Point clicked) {
             e.setTextFieldString(sentence + sentence);
             EXPECT_GT(e.textOrigin()->y, clicked.y) << "the lines did not move the text up";
             e.setTextFieldString(QStringLiteral("short"));
             return clicked;
         }},
        {"the bounds narrowed past the text, then widened again", {400, 250},
         [&](AnnotationEditor& e, Point clicked) {
             e.setTextFieldString(QStringLiteral("Hello there"));
             // The right edge comes to lie at 300, left of the click at 400, so the text has to
             // move by more than 100. The place it was put is remembered and used again once the
             // bounds are wide enough.
             e.setTextBounds(Rect(0, 0, 300, 500));
             EXPECT_LT(e.textOrigin()->x, clicked.x - 100) << "the narrower bounds did not move the text back";
             e.setTextBounds(bounds);
             return clicked;
         }},
        {"dragged by its box, then a long word typed and taken back", {100, 250},
         [&](AnnotationEditor& e, Point clicked) {
             // Two moves add up to (300, -40), and that becomes the place the text was put. The
             // long word pushes it back from there, and the short one must return it to the
             // dragged place, not to the click.
             e.moveTextField({150, -40});
             e.moveTextField({150, 0});
             e.setTextFieldString(longWord);
             e.setTextFieldString(QStringLiteral("short"));
             return Point{clicked.x + 300, clicked.y - 40};
         }},
        {"dragged while a long word holds it back: it moves from where it shows", {400, 250},
         [&](AnnotationEditor& e, Point) {
             e.setTextFieldString(longWord);
             const Point shown = *e.textOrigin();
             // The drag starts from where the text shows, not from the click it is being held back
             // from, or it would jump or seem stuck. The shown place plus the offset then replaces
             // the click as the place to return to.
             e.moveTextField({-30, 10});
             EXPECT_EQ(*e.textOrigin(), (Point{shown.x - 30, shown.y + 10}));
             e.setTextFieldString(QStringLiteral("short"));
             return Point{shown.x - 30, shown.y + 10};
         }},
    };
    surface.textBounds = bounds;
    editor->canvas = Rect(0, 0, 700, 500);
    tool(Tool::text);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        editor->mouseDown(c.click);
        ASSERT_TRUE(editor->textField());
        // The text's origin and not the click itself: it lies half a line higher, and the steps
        // compare origins.
        const Point clicked = *editor->textOrigin();
        const Point expected = c.steps(*editor, clicked);
        EXPECT_NEAR(editor->textOrigin()->x, expected.x, 1e-9);
        EXPECT_NEAR(editor->textOrigin()->y, expected.y, 1e-9);
        // The field and the text drawn under it are where the text is.
        EXPECT_EQ(editor->textField()->text.origin, *editor->textOrigin());
        // Drops the text without committing it, so the next case opens a fresh field with no
        // memory of where this one was put.
        editor->endTextEdit();
    }
}

TEST(EditorInput, BuiltFromQtEvents) {
    const QKeyEvent redo(QEvent::KeyPress, Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier, "Z");
    const auto key = KeyInput::fromEvent(redo);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->keyCode, keyZ);
    // Masked, since an event's flags may carry other bits that shortcuts do not look at. Control
    // becomes cmd here.
    EXPECT_EQ(key->flags & KeyTable::shortcutMask, cmd | shift);
    EXPECT_EQ(key->text, "Z");

    const QWheelEvent notch({10, 10}, {10, 10}, {}, {0, -120}, Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    // A wheel that reports only an angle counts in notches: -120 is one notch down, with all three
    // flags off.
    EXPECT_EQ(WheelInput::fromEvent(notch), (WheelInput{-1, false, false, false}));
    const QWheelEvent touch({10, 10}, {10, 10}, {0, 4}, {0, 48}, Qt::NoButton, Qt::NoModifier, Qt::ScrollBegin, false);
    // Where the event has a pixel distance, that is taken and the angle is ignored: 4, not 48. The
    // second flag marks such fine-grained input, and the third the start of a gesture.
    EXPECT_EQ(WheelInput::fromEvent(touch), (WheelInput{4, true, true, false}));
    const QWheelEvent coast({10, 10}, {10, 10}, {0, 9}, {0, 108}, Qt::NoButton, Qt::NoModifier, Qt::ScrollMomentum, false);
    // Scrolling that coasts on after the fingers have left is marked, so that the editor can
    // ignore it when it counts steps.
    EXPECT_TRUE(WheelInput::fromEvent(coast).momentum);
}
