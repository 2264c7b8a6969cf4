// The editor window: its size and zoom rules, the canvas's keys, scrolling and panning, and the rules for
// closing: asked only when there is a drawing, closed only once an output went through.
#include "Support/TestEnvironment.h"
#include "pelvane/Support/ShellFakes.h"
#include "Annotation/AnnotationLayers.h"
#include "Editor/EditorCanvasView.h"
#include "Editor/EditorWindowController.h"
#include "Annotation/TextLook.h"
#include "Editor/LiveTextField.h"
#include "Editor/TextEditBox.h"
#include "Halvor/DockPresence.h"
#include "Platform/KeyTable.h"
#include "Editor/EditorFooter.h"
#include "Editor/HeaderToolbar.h"
#include "Editor/TextOptionsControl.h"
#include "Editor/ToolbarChip.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QLineEdit>
#include <QPainter>
#include <QPromise>
#include <QScrollBar>
#include <QTest>
#include <QWheelEvent>

using namespace pelvane;
using namespace pelvane::test;

namespace {

QString artifacts() { return artifactsDir("pelvane/EditorWindow"); }

// A picture with something to see in every corner.
QImage picture(QSize size) {
    // Rows count from the top here as in any QImage, while the canvas's y grows upwards. Tests
    // that look up a drawn point in the handed-out image therefore flip y first.
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&image);
    QLinearGradient gradient(0, 0, size.width(), size.height());
    gradient.setColorAt(0, QColor(40, 110, 200));
    gradient.setColorAt(1, QColor(240, 190, 90));
    painter.fillRect(image.rect(), gradient);
    painter.setPen(QPen(Qt::white, 4));
    // White bars stand every 80 pixels and are 4 wide. The single pixels later compared with a
    // fresh picture, (40, 300) and (20, 350), lie between two bars, so only the gradient is behind
    // the drawing there.
    for (int x = 0; x < size.width(); x += 80) painter.drawLine(x, 0, x, size.height());
    return image;
}

// One call of the output: which action was asked for and the flattened image that came with it.
// Tests count these entries to prove that a drawing went out once, or not again.
struct Handed {
    EditorAction action;
    QImage image;
};

// Stands in for everything around the window: settings, the output, the close alert and the two
// reports. A test sets `pending` and `answerDiscard` to steer the replies, then reads `handed`,
// `asked` and `closedCount`. The window's callbacks capture this fixture, so a window must not
// outlive it; the tests hold theirs in locals, which go first.
class EditorWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The last text options and the dock count below are static, so they outlive a test.
        // Without this reset a test would start with whatever the one before it left behind.
        AnnotationEditor::lastTextOptions() = TextOptions{20, TextStyle::plain, {}};
        halvor::DockPresence::reset();
    }

    // A window over `image`; its output answers with `answer` (ready when empty).
    std::unique_ptr<EditorWindowController> open(QImage image, double scale = 1) {
        auto window = std::make_unique<EditorWindowController>(
            temp.settings, image, scale,
            [this](const EditorAction& action, const QImage& flat, EditorWindow::Kept kept) {
                // Recorded before the reply is chosen, so an output that is still waiting or later
                // fails counts as well.
                handed.push_back({action, flat});
                lastKept = std::move(kept);
                // With a promise set, the output stays under way until the test finishes that
                // promise. Without one it has succeeded by the time it returns.
                if (pending) return pending->future();
                return QtFuture::makeReadyFuture();
            },
            [this] { ++closedCount; }, [this](const std::exception& e) { reports << e.what(); });
        // Replaces the alert, so no dialog blocks the test. The answer is given inside the call,
        // which means close() already knows it when it returns.
        window->confirm = [this](QWidget*, std::function<void(bool)> answer) {
            ++asked;
            // With no answer set the question simply stays open: neither discard nor cancel is
            // reported to the window.
            if (answerDiscard) answer(*answerDiscard);
        };
        return window;
    }

    // The assertion ends only this helper, not the test that called it. The short wait after
    // activation lets queued events run, so sizes and the fitted zoom can be read afterwards.
    void show(EditorWindowController& window) {
        window.present(nullptr);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        QApplication::setActiveWindow(&window);
        QTest::qWait(20);
    }

    // A rectangle drawn with the canvas's own pointer events, in canvas points.
    static void drag(EditorWindowController& window, Point from, Point to) {
        EditorCanvasView* canvas = window.canvasView();
        QWidget* port = canvas->viewport();
        const auto send = [&](QEvent::Type type, Point p, Qt::MouseButtons buttons) {
            // Converting through the canvas keeps the drag on the same canvas points at any zoom
            // and scroll position.
            const QPointF at = canvas->toViewport(p);
            QMouseEvent event(type, at, port->mapToGlobal(at), Qt::LeftButton, buttons, Qt::NoModifier);
            QApplication::sendEvent(port, &event);
        };
        send(QEvent::MouseButtonPress, from, Qt::LeftButton);
        // Two moves, the first to the midpoint, make this a real drag rather than a single jump.
        send(QEvent::MouseMove, Point{(from.x + to.x) / 2, (from.y + to.y) / 2}, Qt::LeftButton);
        send(QEvent::MouseMove, to, Qt::LeftButton);
        // On release the button is already up, so the set of held buttons is empty, as Qt reports
        // it.
        send(QEvent::MouseButtonRelease, to, Qt::NoButton);
    }

    // A shown window over a 600 × 400 picture with a rectangle drawn, its output waiting on `pending`.
    std::unique_ptr<EditorWindowController> openDrawnAndWaiting(double scale = 1) {
        auto window = open(picture({600, 400}), scale);
        show(*window);
        // These are canvas points. They fit at both scales in use: at scale 2 the 600 × 400
        // picture is a canvas of 300 × 200 points.
        drag(*window, {20, 20}, {120, 80});
        // Set only after the drawing is made and before any action, so the next output, whichever
        // asks for it, is the one that waits. Each call replaces the previous promise with a fresh
        // one.
        pending.emplace();
        pending->start();
        return window;
    }

    static void wheel(EditorWindowController& window, QPointF at, int angle, Qt::KeyboardModifiers modifiers = {}) {
        QWidget* port = window.canvasView()->viewport();
        // Only the angle is filled in and the pixel delta stays null, as with a plain mouse wheel.
        // An angle of 120 is one notch, positive away from the user.
        QWheelEvent event(at, port->mapToGlobal(at), QPoint(), QPoint(0, angle), Qt::NoButton, modifiers,
                          Qt::NoScrollPhase, false);
        QApplication::sendEvent(port, &event);
    }

    TempSettings temp;
    // Grows over the whole test, across several windows. Tests that loop clear it at the start of
    // each pass.
    std::vector<Handed> handed;
    // Empty means that an output succeeds at once. When set, the test owns the outcome: finish()
    // alone is success, setException() followed by finish() is failure.
    std::optional<QPromise<void>> pending;
    // The callback that came with the latest output. Calling it tells the window that the drawing
    // is kept, even though the output's future is still open.
    EditorWindow::Kept lastKept;
    // Three states: unset leaves the alert unanswered, false is Cancel, true is Discard.
    std::optional<bool> answerDiscard;
    int asked = 0;
    // Shared by all windows a test opens, so a second window's close raises the count to 2.
    int closedCount = 0;
    QStringList reports;
};

}  // namespace

TEST(EditorWindowRules, InitialContentSize) {
    struct Case {
        QSizeF points;
        // Empty stands for no screen, where fixed maxima replace the share of the visible frame.
        std::optional<QSizeF> visible;
        double minimumWidth;
        QSizeF expected;
    };
    const Case cases[] = {
        // 3000 × 2000 pixels at 2: 0.85 of the visible frame bounds both sides.
        {{1500, 1000}, QSizeF(1440, 875), 560, {1224, 743.75}},
        // Without a screen, 1224 by 765 are the maxima.
        {{1500, 1000}, std::nullopt, 560, {1224, 765}},
        // A small image opens at the minimum...
        {{200, 100}, QSizeF(1440, 875), 560, {560, 360}},
        // ...which is as wide as the header's controls need.
        {{200, 100}, QSizeF(1440, 875), 820, {820, 360}},
        {{600, 300}, QSizeF(1440, 875), 560, {640, 420}},
    };
    // The last row lies between the bounds and shows the plain sum: 600 + 40 by 300 + 120 gives
    // 640 × 420. For the 200 × 100 image that sum is 240 × 220, so the minimum wins; for 1500 ×
    // 1000 it is 1540 × 1120, so the maximum wins.
    for (const Case& c : cases)
        EXPECT_EQ(EditorWindowController::initialContentSize(c.points, c.visible, c.minimumWidth), c.expected)
            << c.points.width() << "x" << c.points.height();
}

TEST(EditorWindowRules, ZoomStepsAreClampedAndFitIsCapped) {
    // A step in multiplies by 1.25 and a step out by 0.8, its inverse, so one of each returns to
    // the start. 6.5 × 1.25 is 8.125 and is held at 8; 0.11 × 0.8 is 0.088 and is held at 0.1.
    EXPECT_DOUBLE_EQ(EditorWindowController::nextMagnification(6.5, EditorZoom::zoomIn), 8);
    EXPECT_DOUBLE_EQ(EditorWindowController::nextMagnification(0.11, EditorZoom::zoomOut), 0.1);
    EXPECT_DOUBLE_EQ(EditorWindowController::nextMagnification(1, EditorZoom::zoomIn), 1.25);
    EXPECT_DOUBLE_EQ(EditorWindowController::nextMagnification(1, EditorZoom::zoomOut), 0.8);
    EXPECT_DOUBLE_EQ(EditorWindowController::nextMagnification(3.3, EditorZoom::actualSize), 1);

    // 20 points of room on each side, never above 200 percent, never below 10.
    EXPECT_DOUBLE_EQ(EditorWindowController::fitMagnification({560, 240}, {200, 100}), 2);
    // Both sides lose 40 points first: 1000 / 2000 and 500 / 1000 are both 0.5.
    EXPECT_DOUBLE_EQ(EditorWindowController::fitMagnification({1040, 540}, {2000, 1000}), 0.5);
    // The smaller ratio wins: the height alone would allow 2000 / 1000 = 2, but the width allows
    // only 0.5.
    EXPECT_DOUBLE_EQ(EditorWindowController::fitMagnification({1040, 2040}, {2000, 1000}), 0.5);
    // 60 / 100000 is far below the floor, so the result is 0.1 and the picture does not fit
    // entirely.
    EXPECT_DOUBLE_EQ(EditorWindowController::fitMagnification({100, 100}, {100000, 10}), 0.1);
    // An empty picture must not end in a division by zero; it gets the upper limit.
    EXPECT_DOUBLE_EQ(EditorWindowController::fitMagnification({540, 540}, {0, 0}), 2);
    EXPECT_EQ(EditorWindowController::title({3000, 2000}), QString::fromUtf8("pelvane — 3000 × 2000"));
}

TEST_F(EditorWindowTest, BuildsAroundTheImage) {
    auto window = open(picture({400, 200}), 2);
    EXPECT_EQ(window->windowTitle(), QString::fromUtf8("pelvane — 400 × 200"));
    // Bounds are in points, the title in pixels: 400 × 200 pixels at scale 2 make a canvas of 200
    // × 100.
    EXPECT_EQ(window->canvasView()->bounds(), Rect(0, 0, 200, 100));
    EXPECT_EQ(window->editor().canvas, Rect(0, 0, 200, 100));
    EXPECT_EQ(window->editor().currentTool(), Tool::rect);
    EXPECT_EQ(window->toolbar()->selectedTool(), Tool::rect);
    // The minimum width is what the header toolbar needs, and never below 560 by 360.
    EXPECT_GE(window->minimumWidth(), 560);
    // The 24 are the 12 points of margin on each side of the toolbar in the header bar.
    EXPECT_GE(window->minimumWidth(), window->toolbar()->minimumSizeHint().width() + 24);
    EXPECT_EQ(window->minimumHeight(), 360);
    EXPECT_GE(window->width(), window->minimumWidth());
    // The test's unique_ptr owns the window. If Qt deleted it on close as well, it would be freed
    // twice.
    EXPECT_FALSE(window->testAttribute(Qt::WA_DeleteOnClose));

    show(*window);
    EXPECT_EQ(halvor::DockPresence::openCount(), 1);
    // A new window starts in fit mode, and the footer has to show the same state and level as the
    // canvas.
    EXPECT_TRUE(window->fitsWindow());
    EXPECT_DOUBLE_EQ(window->canvasView()->magnification(), 2);  // a small image fits at 200 percent at most
    EXPECT_DOUBLE_EQ(window->footer()->magnification(), 2);
    EXPECT_TRUE(window->footer()->fits());
    // The header toolbar spans the header bar with 12 points on each side.
    EXPECT_EQ(window->toolbar()->geometry(), QRect(12, 0, window->headerBar()->width() - 24, 52));
    // The header keeps room for the text options: showing them changes neither the minimum nor the size.
    const int minimum = window->minimumWidth();
    const QSize size = window->size();
    window->editor().handleToolbarAction(EditorAction::selectTool(Tool::text));
    // Gives the layout time to react. A minimum that grew with the text options would only show
    // after pending layout events have run.
    QTest::qWait(50);
    EXPECT_TRUE(window->toolbar()->textOptionsControl()->isVisible());
    EXPECT_EQ(window->minimumWidth(), minimum);
    EXPECT_EQ(window->size(), size);
    window->close();
    EXPECT_EQ(closedCount, 1);
    // The count may fall a little after the close, so the test waits for it instead of reading it
    // at once.
    EXPECT_TRUE(QTest::qWaitFor([] { return halvor::DockPresence::openCount() == 0; }, 2000));
}

TEST_F(EditorWindowTest, ZoomKeysAndFitFollowingTheWindowSize) {
    auto window = open(picture({1600, 1200}));
    show(*window);
    EditorCanvasView* canvas = window->canvasView();
    const double fit = canvas->magnification();
    // A picture this large exceeds even the largest opening size, 1224 × 765, so fitting has to
    // shrink it.
    EXPECT_LT(fit, 1);

    // Qt's Control modifier plays the part of ⌘ in these tests. Actual Size also leaves fit mode,
    // which is why the resize below must not change the zoom.
    QTest::keyClick(canvas, Qt::Key_0, Qt::ControlModifier);
    EXPECT_DOUBLE_EQ(canvas->magnification(), 1);
    EXPECT_FALSE(window->fitsWindow());
    EXPECT_DOUBLE_EQ(window->footer()->magnification(), 1);
    EXPECT_FALSE(window->footer()->fits());
    window->resize(window->width() + 120, window->height() + 80);
    QTest::qWait(50);
    EXPECT_DOUBLE_EQ(canvas->magnification(), 1) << "after Actual Size a resize keeps 100 percent";

    // ⌘= and ⌘+ zoom in (⇧⌘= as the X keyboard sends it: the desktop tests); ⌘- zooms out.
    QTest::keyClick(canvas, Qt::Key_Equal, Qt::ControlModifier);
    EXPECT_DOUBLE_EQ(canvas->magnification(), 1.25);
    QTest::keyClick(canvas, Qt::Key_Plus, Qt::ControlModifier);
    // The steps multiply: 1.25 × 1.25 = 1.5625.
    EXPECT_DOUBLE_EQ(canvas->magnification(), 1.5625);
    QTest::keyClick(canvas, Qt::Key_Minus, Qt::ControlModifier);
    EXPECT_DOUBLE_EQ(canvas->magnification(), 1.25);

    // Fit mode is a lasting state, not one calculation: it comes back on here and is applied again
    // on each resize below.
    QTest::keyClick(canvas, Qt::Key_9, Qt::ControlModifier);
    EXPECT_TRUE(window->fitsWindow());
    const double refit = canvas->magnification();
    // Compared with the rule itself on the area now visible, so the test does not depend on the
    // screen it runs on.
    EXPECT_DOUBLE_EQ(refit, EditorWindowController::fitMagnification(canvas->visibleSize(), {1600, 1200}));
    window->resize(window->width() - 200, window->height() - 100);
    QTest::qWait(50);
    EXPECT_LT(canvas->magnification(), refit) << "after Fit every resize fits again";
    EXPECT_DOUBLE_EQ(canvas->magnification(),
                     EditorWindowController::fitMagnification(canvas->visibleSize(), {1600, 1200}));

    // The View menu's four commands are the window's own actions.
    QStringList names;
    // The order counts too, since the list is compared as a whole.
    for (QAction* action : window->zoomActions()) names << action->text();
    EXPECT_EQ(names, (QStringList{"Zoom In", "Zoom Out", "Actual Size", "Zoom to Fit"}));

    // The footer's menu zooms to a level, animated.
    window->zoomTo(4);
    EXPECT_TRUE(QTest::qWaitFor([&] { return canvas->magnification() == 4; }, 5000));
    EXPECT_FALSE(window->fitsWindow());
    EXPECT_DOUBLE_EQ(window->footer()->magnification(), 4);
    // Unlike zoomTo, these steps take effect at once, so no wait is needed. From 4 they give 5,
    // 6.25 and 7.8125; the fourth would give 9.765625 and stops at 8.
    window->zoom(EditorZoom::zoomIn);
    window->zoom(EditorZoom::zoomIn);
    window->zoom(EditorZoom::zoomIn);
    EXPECT_DOUBLE_EQ(canvas->magnification(), 7.8125);
    window->zoom(EditorZoom::zoomIn);
    EXPECT_DOUBLE_EQ(canvas->magnification(), 8);
}

// ⌥⌘= is not a zoom key: it reaches the editor, here bound to Undo.
TEST_F(EditorWindowTest, OptionCommandEqualsGoesToTheEditor) {
    // The changed map is stored before the window is opened, so the test does not rely on an open
    // window noticing new settings.
    EditorShortcutMap shortcuts = temp.settings.editorShortcuts();
    shortcuts[EditorShortcut::undo] =
        Hotkey{*KeyTable::virtualKeyCodeForQtKey(Qt::Key_Equal), KeyTable::commandFlag | KeyTable::optionFlag};
    temp.settings.setEditorShortcuts(shortcuts);
    auto window = open(picture({800, 600}));
    show(*window);
    // One rectangle gives Undo something to remove; the empty list at the end proves that the key
    // arrived as Undo.
    drag(*window, {100, 100}, {300, 250});
    ASSERT_EQ(window->editor().annotations().size(), 1u);
    const double before = window->canvasView()->magnification();
    // Control with Equal alone would zoom in. The added Alt must be enough to keep the window's
    // zoom action from taking the key.
    QTest::keyClick(window->canvasView(), Qt::Key_Equal, Qt::ControlModifier | Qt::AltModifier);
    EXPECT_DOUBLE_EQ(window->canvasView()->magnification(), before);
    EXPECT_TRUE(window->editor().annotations().empty());
}

TEST_F(EditorWindowTest, ZoomingKeepsThePointUnderThePointer) {
    auto window = open(picture({2400, 1600}));
    show(*window);
    EditorCanvasView* canvas = window->canvasView();
    // At 100 percent the picture is larger than the view, so there is room to scroll, which
    // holding a point in place depends on.
    window->zoom(EditorZoom::actualSize);
    // Deliberately off centre: a zoom around the middle of the view would pass if the pointer were
    // there.
    const QPointF at(canvas->viewport()->width() * 0.3, canvas->viewport()->height() * 0.6);
    const Point under = canvas->toCanvas(at);
    // The factors build on each other: 1.7, then 4.25, then 2.55. All stay inside the limits of
    // 0.1 and 8, so no clamping interferes.
    for (double factor : {1.7, 2.5, 0.6}) {
        window->zoomBy(factor, at);
        const QPointF now = canvas->toViewport(under);
        // One pixel of tolerance, because scroll bars hold whole numbers only.
        EXPECT_NEAR(now.x(), at.x(), 1) << factor;
        EXPECT_NEAR(now.y(), at.y(), 1) << factor;
    }
    EXPECT_FALSE(window->fitsWindow());
}

TEST_F(EditorWindowTest, TheWheelZoomsOrSizesByTool) {
    auto window = open(picture({2400, 1600}));
    show(*window);
    EditorCanvasView* canvas = window->canvasView();
    AnnotationEditor& editor = window->editor();
    const QPointF at = QRectF(canvas->viewport()->rect()).center();

    // The move tool with nothing selected: a wheel notch zooms around the pointer by e^0.1.
    editor.handleToolbarAction(EditorAction::selectTool(Tool::move));
    double m = canvas->magnification();
    // Read first, so that each half of the test can show that the wheel changed one of the two
    // values and left the other alone.
    const double width = editor.strokeWidth();
    wheel(*window, at, 120);
    EXPECT_NEAR(canvas->magnification(), m * std::exp(0.1), 1e-9);
    EXPECT_EQ(editor.strokeWidth(), width);

    // The pencil: the wheel sets the line width and the zoom stays.
    editor.handleToolbarAction(EditorAction::selectTool(Tool::pencil));
    // Read again, as the notch above has changed the zoom.
    m = canvas->magnification();
    wheel(*window, at, 120);
    EXPECT_EQ(editor.strokeWidth(), width + 1);
    EXPECT_DOUBLE_EQ(canvas->magnification(), m);
    // ...and ⌘-scroll zooms.
    wheel(*window, at, -120, Qt::ControlModifier);
    // The opposite notch with ⌘ shrinks by e^-0.1, about 0.905, and must not reach the line width
    // although the pencil is still chosen.
    EXPECT_NEAR(canvas->magnification(), m * std::exp(-0.1), 1e-9);
    EXPECT_EQ(editor.strokeWidth(), width + 1);
}

TEST_F(EditorWindowTest, SpaceDragPans) {
    auto window = open(picture({2400, 1600}));
    show(*window);
    EditorCanvasView* canvas = window->canvasView();
    window->zoom(EditorZoom::actualSize);
    window->zoomTo(2);
    // The zoom is animated and moves the scroll bars, so their start values are only worth reading
    // once it has arrived at exactly 2.
    ASSERT_TRUE(QTest::qWaitFor([&] { return canvas->magnification() == 2; }, 5000));
    QScrollBar* h = canvas->horizontalScrollBar();
    QScrollBar* v = canvas->verticalScrollBar();
    const int x = h->value(), y = v->value();

    // Keys go to the canvas and mouse events to its viewport. Space has to be down before the
    // press for the drag to pan instead of draw.
    QTest::keyPress(canvas, Qt::Key_Space);
    EXPECT_TRUE(canvas->spaceHeld());
    EXPECT_EQ(canvas->viewport()->cursor().shape(), Qt::OpenHandCursor);
    QWidget* port = canvas->viewport();
    // A sender of its own, as these positions are viewport pixels; drag() takes canvas points,
    // which shift under the pointer during a pan.
    const auto send = [&](QEvent::Type type, QPointF at, Qt::MouseButtons buttons) {
        QMouseEvent event(type, at, port->mapToGlobal(at), Qt::LeftButton, buttons, Qt::NoModifier);
        QApplication::sendEvent(port, &event);
    };
    send(QEvent::MouseButtonPress, {200, 200}, Qt::LeftButton);
    EXPECT_EQ(port->cursor().shape(), Qt::ClosedHandCursor);
    send(QEvent::MouseMove, {170, 180}, Qt::LeftButton);
    send(QEvent::MouseMove, {140, 150}, Qt::LeftButton);
    send(QEvent::MouseButtonRelease, {140, 150}, Qt::NoButton);
    QTest::keyRelease(canvas, Qt::Key_Space);
    EXPECT_FALSE(canvas->spaceHeld());
    // The pointer went from (200, 200) to (140, 150). The picture follows it 60 left and 50 up, so
    // the scroll values grow by just those amounts.
    EXPECT_EQ(h->value(), x + 60);
    EXPECT_EQ(v->value(), y + 50);
    EXPECT_TRUE(window->editor().annotations().empty()) << "a pan draws nothing";
}

TEST_F(EditorWindowTest, TheFooterFollowsThePointerAndTheToolAndZooms) {
    auto window = open(picture({400, 200}), 2);
    show(*window);
    EditorCanvasView* canvas = window->canvasView();
    EditorFooter* footer = window->footer();
    QWidget* port = canvas->viewport();
    // Image pixels from the top-left corner, truncated.
    const QPointF at = canvas->toViewport({10.3, 20.2});
    QMouseEvent move(QEvent::MouseMove, at, port->mapToGlobal(at), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(port, &move);
    // The canvas is 200 × 100 points at 2 pixels a point, with y upwards. x is 10.3 × 2 = 20.6,
    // cut to 20; y is (100 - 20.2) × 2 = 159.6, cut to 159.
    EXPECT_EQ(footer->pointerText(), "x 20  y 159");
    EXPECT_EQ(window->editor().lastMouseLocation.x, canvas->toCanvas(at).x);
    QEvent leave(QEvent::Leave);
    // The leave event goes to the canvas itself, not to the viewport that received the move.
    QApplication::sendEvent(canvas, &leave);
    EXPECT_EQ(footer->pointerText(), "");

    EXPECT_EQ(footer->hintText(), EditorFooter::hint(Tool::rect));
    window->editor().handleToolbarAction(EditorAction::selectTool(Tool::text));
    EXPECT_EQ(footer->hintText(), EditorFooter::hint(Tool::text));

    // Starts the buttons from a known level: one step in gives 1.25, then two steps out give 1 and
    // 0.8.
    window->zoom(EditorZoom::actualSize);
    QTest::mouseClick(footer->zoomInButton(), Qt::LeftButton);
    EXPECT_DOUBLE_EQ(canvas->magnification(), 1.25);
    QTest::mouseClick(footer->zoomOutButton(), Qt::LeftButton);
    QTest::mouseClick(footer->zoomOutButton(), Qt::LeftButton);
    EXPECT_DOUBLE_EQ(canvas->magnification(), 0.8);
    EXPECT_EQ(footer->magnification(), canvas->magnification());
    EXPECT_FALSE(footer->fits());
}

TEST_F(EditorWindowTest, ClosingAsksOnlyWhenThereIsADrawing) {
    // Nothing drawn: closes at once.
    auto plain = open(picture({600, 400}));
    show(*plain);
    EXPECT_TRUE(plain->close());
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(closedCount, 1);

    // One rectangle: the alert; Cancel keeps everything.
    auto window = open(picture({600, 400}));
    show(*window);
    drag(*window, {50, 50}, {200, 150});
    ASSERT_EQ(window->editor().annotations().size(), 1u);
    // A copy, so the comparison after Cancel covers the content of the drawing and not only the
    // number of annotations.
    const auto drawing = window->editor().annotations();
    answerDiscard = false;
    EXPECT_FALSE(window->close());
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->editor().annotations(), drawing);
    // Still the 1 from the first window; the cancelled close added nothing.
    EXPECT_EQ(closedCount, 1);

    // Discard closes; Closed is told exactly once.
    answerDiscard = true;
    window->close();
    EXPECT_EQ(asked, 2);
    EXPECT_FALSE(window->isVisible());
    EXPECT_TRUE(window->discardConfirmed());
    EXPECT_EQ(closedCount, 2);
    // Closing a closed window neither asks again nor reports a second time.
    window->close();
    EXPECT_EQ(closedCount, 2);
}

// Before a quit the window asks only when it holds a drawing, and stays open whatever the answer; a quit
// asked while the close alert is up waits for that alert instead of opening another.
TEST_F(EditorWindowTest, AQuitAsksAboutTheDrawingAndKeepsTheWindow) {
    auto window = open(picture({600, 400}));
    show(*window);
    std::vector<bool> answers;
    const auto record = [&answers](bool discard) { answers.push_back(discard); };
    // Here `true` means that the quit may go on. With nothing drawn it is given at once, without
    // the alert.
    window->askToDiscard(record);
    EXPECT_EQ(answers, std::vector<bool>{true});
    EXPECT_EQ(asked, 0);

    drag(*window, {50, 50}, {200, 150});
    ASSERT_EQ(window->editor().annotations().size(), 1u);
    answerDiscard = false;
    window->askToDiscard(record);
    EXPECT_EQ(answers, (std::vector<bool>{true, false}));
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->editor().annotations().size(), 1u);

    // Hides the fixture's promise of the same name. This one keeps the alert's answer callback, so
    // the alert stays up until the test calls it.
    std::function<void(bool)> pending;
    window->confirm = [&](QWidget*, std::function<void(bool)> answer) {
        ++asked;
        pending = std::move(answer);
    };
    // Without an answer yet, close() has to refuse; the window can close only later, from the
    // callback.
    EXPECT_FALSE(window->close());
    window->askToDiscard(record);
    EXPECT_EQ(asked, 2) << "one alert for both";
    ASSERT_TRUE(pending);
    // One answer settles both requests: the quit gets its `true`, and the window closes because
    // close() had been asked for, not because of the quit.
    pending(true);
    EXPECT_EQ(answers, (std::vector<bool>{true, false, true}));
    EXPECT_TRUE(window->isClosed());
    EXPECT_EQ(closedCount, 1);
}

TEST_F(EditorWindowTest, EscapeStepsBackThenAsksToClose) {
    auto window = open(picture({600, 400}));
    show(*window);
    EditorCanvasView* canvas = window->canvasView();
    AnnotationEditor& editor = window->editor();
    drag(*window, {50, 50}, {200, 150});
    editor.handleToolbarAction(EditorAction::selectTool(Tool::move));
    // A click on the left edge of the rectangle, which runs from (50, 50) to (200, 150). The
    // editor is called directly, so the point is in canvas points.
    editor.mouseDown({50, 100});
    editor.mouseUp({50, 100});
    ASSERT_TRUE(editor.selectedAnnotationIndex());
    editor.handleToolbarAction(EditorAction::selectTool(Tool::text));
    editor.mouseDown({300, 300});
    ASSERT_TRUE(editor.textField());
    ASSERT_TRUE(canvas->textField() && canvas->textField()->isVisible());

    // Escape in the text field ends the text edit only.
    QTest::keyClick(canvas->textField(), Qt::Key_Escape);
    EXPECT_FALSE(editor.textField());
    EXPECT_FALSE(canvas->textField()->isVisible());
    EXPECT_EQ(asked, 0);

    // The rectangle is selected again, so that the next Escape has a selection to clear and the
    // one after it has nothing left but to close.
    editor.handleToolbarAction(EditorAction::selectTool(Tool::move));
    editor.mouseDown({50, 100});
    editor.mouseUp({50, 100});
    ASSERT_TRUE(editor.selectedAnnotationIndex());
    QTest::keyClick(canvas, Qt::Key_Escape);
    EXPECT_FALSE(editor.selectedAnnotationIndex());
    EXPECT_EQ(asked, 0);

    // Set only now: an alert in one of the earlier steps would be counted in `asked` but left
    // unanswered.
    answerDiscard = false;
    QTest::keyClick(canvas, Qt::Key_Escape);
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(window->isVisible());
}

TEST_F(EditorWindowTest, SaveClosesOnlyOnceTheOutputWentThrough) {
    auto window = openDrawnAndWaiting(2);
    window->editor().handleToolbarAction(EditorAction::save());
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_EQ(handed[0].action, EditorAction::save());
    // The output has the picture's full pixels, although the canvas is only 300 × 200 points. The
    // pixel compared next, (40, 300), is 100 rows above the bottom, so 50 points up, within the
    // rectangle's 20 to 80.
    EXPECT_EQ(handed[0].image.size(), QSize(600, 400));
    // The rectangle's left edge, 20 points in at 2 pixels a point, is in the image handed out.
    EXPECT_NE(handed[0].image.pixel(40, 300), picture({600, 400}).pixel(40, 300));
    // Still at work: the window stays and a second Save is not a second output.
    QTest::qWait(20);
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(window->isHandingOut());
    window->editor().handleToolbarAction(EditorAction::save());
    EXPECT_EQ(handed.size(), 1u);

    pending->finish();
    // The close follows the finished future through the event loop, so it has to be waited for.
    EXPECT_TRUE(QTest::qWaitFor([&] { return window->isClosed(); }, 2000));
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(asked, 0) << "no alert after Save although there is a drawing";
    EXPECT_EQ(closedCount, 1);
}

TEST_F(EditorWindowTest, AFailedOutputKeepsTheWindowAndTheDrawing) {
    auto window = open(picture({600, 400}));
    show(*window);
    drag(*window, {20, 20}, {120, 80});
    const auto drawing = window->editor().annotations();
    for (const EditorAction& action : {EditorAction::save(), EditorAction::copy(), EditorAction::upload()}) {
        // A promise can finish only once, so each action gets a new one, in place before the
        // action asks for its output.
        pending.emplace();
        pending->start();
        window->editor().handleToolbarAction(action);
        pending->setException(std::make_exception_ptr(std::runtime_error("The disk is full.")));
        pending->finish();
        // The failure must also release the window for the next try; if it stayed busy, the
        // following action would be ignored and the count of 3 below would not be reached.
        EXPECT_TRUE(QTest::qWaitFor([&] { return !window->isHandingOut(); }, 2000));
        // Leaves time for a close that comes late, so that the checks below would catch it.
        QTest::qWait(20);
        EXPECT_TRUE(window->isVisible());
        EXPECT_FALSE(window->isClosed());
        EXPECT_FALSE(window->discardConfirmed());
        EXPECT_EQ(window->editor().annotations(), drawing);
    }
    EXPECT_EQ(handed.size(), 3u);
    EXPECT_EQ(closedCount, 0);
    // A try that succeeds closes it.
    pending.reset();
    // With no promise set the output succeeds at once, and the same drawing that failed three
    // times now closes the window.
    window->editor().handleToolbarAction(EditorAction::save());
    EXPECT_TRUE(QTest::qWaitFor([&] { return window->isClosed(); }, 2000));
}

// A quit that comes while a Save is under way waits for it instead of saving the drawing again, and saves it only
// when that Save failed; a Save pressed while the quit saves is no second output.
TEST_F(EditorWindowTest, AQuitDuringASaveWaitsForItAndSavesTheDrawingOnce) {
    for (const bool saveFails : {false, true}) {
        SCOPED_TRACE(saveFails ? "the Save fails" : "the Save goes through");
        handed.clear();
        auto window = openDrawnAndWaiting();
        window->editor().handleToolbarAction(EditorAction::save());
        QFuture<void> quit = window->saveBeforeQuit();
        // Time for a mistaken second output, or a quit that ends too early, to show itself.
        QTest::qWait(20);
        EXPECT_EQ(handed.size(), 1u) << "the quit saved the drawing again";
        EXPECT_FALSE(quit.isFinished()) << "the quit did not wait for the Save";
        // The running Save's promise moves to a local and the fixture's is emptied, so a second
        // output by the quit succeeds at once. The reset is needed because a moved-from optional
        // still counts as set.
        std::optional<QPromise<void>> save = std::move(pending);
        pending.reset();
        if (saveFails) save->setException(std::make_exception_ptr(std::runtime_error("The disk is full.")));
        save->finish();
        ASSERT_TRUE(QTest::qWaitFor([&] { return quit.isFinished(); }, 5000));
        // After a failure the quit has to save the drawing itself, which makes 2 outputs; after a
        // success the first one is enough.
        ASSERT_EQ(handed.size(), saveFails ? 2u : 1u);
        EXPECT_EQ(handed.back().action, EditorAction::save());
        EXPECT_TRUE(QTest::qWaitFor([&] { return window->isClosed(); }, 2000));
    }

    handed.clear();
    auto window = openDrawnAndWaiting();
    // The reverse order: the quit's own save is the first output, and the Save pressed next has to
    // join it or be dropped.
    QFuture<void> quit = window->saveBeforeQuit();
    window->editor().handleToolbarAction(EditorAction::save());
    EXPECT_EQ(handed.size(), 1u) << "Save during the quit's save saved the drawing again";
    // One finish ends both the quit's future and the window.
    pending->finish();
    EXPECT_TRUE(QTest::qWaitFor([&] { return quit.isFinished() && window->isClosed(); }, 2000));
    EXPECT_EQ(handed.size(), 1u);
}

// An Upload saves the drawing, then transfers it, which may take as long as the network lets it. A quit waits for
// the save only: once the drawing is kept it goes on, whether it came before or after that moment, and the
// transfer's end (here a failure, as the quit cuts it) makes no second save. The window then closes unasked.
TEST_F(EditorWindowTest, AQuitDuringAnUploadWaitsForItsSaveOnly) {
    for (const bool quitFirst : {true, false}) {
        SCOPED_TRACE(quitFirst ? "the quit before the drawing is kept" : "the quit after the drawing is kept");
        handed.clear();
        // Cleared so that the check below proves that this pass's Upload handed over a callback,
        // not the previous one.
        lastKept = nullptr;
        auto window = openDrawnAndWaiting();
        window->editor().handleToolbarAction(EditorAction::upload());
        ASSERT_EQ(handed.size(), 1u);
        ASSERT_TRUE(lastKept);
        QFuture<void> quit;
        if (quitFirst) {
            quit = window->saveBeforeQuit();
            QTest::qWait(20);
            EXPECT_FALSE(quit.isFinished()) << "the quit did not wait for the Upload's save";
        }
        // Reports the drawing as kept while the Upload's promise is still open. From here on the
        // quit has nothing left to wait for.
        lastKept();
        if (!quitFirst) quit = window->saveBeforeQuit();
        EXPECT_TRUE(QTest::qWaitFor([&] { return quit.isFinished(); }, 2000)) << "the quit waited for the transfer";
        // Taken out as in the Save test, so that a mistaken second save would succeed at once and
        // appear in `handed`.
        std::optional<QPromise<void>> upload = std::move(pending);
        pending.reset();
        upload->setException(std::make_exception_ptr(std::runtime_error("stopped by the quit")));
        upload->finish();
        QTest::qWait(50);
        EXPECT_EQ(handed.size(), 1u) << "the drawing was saved again";
        // The rectangle is still there, yet no question is asked: the drawing has already been
        // kept, even though the transfer failed.
        window->close();
        EXPECT_TRUE(window->isClosed());
        EXPECT_EQ(asked, 0);
    }
}

TEST_F(EditorWindowTest, CopyTextLeavesTheWindowOpenAndRepeats) {
    auto window = open(picture({600, 400}));
    show(*window);
    drag(*window, {20, 20}, {120, 80});
    window->editor().handleToolbarAction(EditorAction::copyText());
    // The second request must not be swallowed as a repeat, as a second Save would be while the
    // first is under way.
    window->editor().handleToolbarAction(EditorAction::copyText());
    QTest::qWait(30);
    ASSERT_EQ(handed.size(), 2u);
    EXPECT_EQ(handed[1].action, EditorAction::copyText());
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(closedCount, 0);
    // Row 350 is 50 points above the bottom at scale 1, and column 20 is the rectangle's left
    // edge.
    EXPECT_NE(handed[0].image.pixel(20, 350), picture({600, 400}).pixel(20, 350)) << "the drawing is flattened in";
}

TEST_F(EditorWindowTest, TypedTextIsKeptWhenTheWindowCloses) {
    auto window = open(picture({600, 400}));
    show(*window);
    AnnotationEditor& editor = window->editor();
    editor.handleToolbarAction(EditorAction::selectTool(Tool::text));
    editor.mouseDown({100, 300});
    QLineEdit* field = window->canvasView()->textField();
    ASSERT_TRUE(field && field->isVisible());
    QTest::keyClicks(field, "Keep me");
    ASSERT_EQ(editor.textField()->text.string, "Keep me");
    // Up to here the text lives only in the open field and is not yet an annotation, which is the
    // state that a close could lose.
    ASSERT_TRUE(editor.annotations().empty());

    // The text counts as a drawing: closing asks instead of dropping it.
    answerDiscard = false;
    window->close();
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(window->isVisible());
    // The close commits the text before it decides whether to ask, and Cancel leaves it committed.
    ASSERT_EQ(editor.annotations().size(), 1u);
    EXPECT_EQ(editor.annotations()[0].as<Annotation::Text>()->string, "Keep me");

    // And it is in what Save hands out.
    window->editor().handleToolbarAction(EditorAction::save());
    ASSERT_EQ(handed.size(), 1u);
    const QImage plain = picture({600, 400});
    int changed = 0;
    // The text began at (100, 300), which is row 100 from the top. The area around it is searched,
    // and a count of changed pixels is used because exact glyph shapes depend on the font.
    for (int y = 60; y < 140; ++y)
        for (int x = 90; x < 260; ++x) changed += handed[0].image.pixel(x, y) != plain.pixel(x, y);
    EXPECT_GT(changed, 100);
}

// The text is one line that wraps at the image's edge: a line break pasted into it, whichever kind, becomes one
// space, so the words it parted stay apart in the field and in the text it commits.
TEST_F(EditorWindowTest, APastedLineBreakKeepsTheWordsApart) {
    // One paste: what is in the field beforehand, what the paste replaces, and the single line
    // that must result. Each break becomes its own space, so two in a row give two spaces, and CR
    // with LF counts as one.
    struct Case {
        const char* name;
        QString typed;
        int selectFrom, selectLength;  // what the paste replaces; a length of 0 puts the caret there
        QString pasted;
        QString expected;
    };
    const Case cases[] = {
        {"a line feed", "", 0, 0, "First line\nSecond line", "First line Second line"},
        {"a carriage return and line feed", "", 0, 0, "First line\r\nSecond line", "First line Second line"},
        {"a paragraph and a line separator", "", 0, 0, QString("One") + QChar::ParagraphSeparator + "two" + QChar::LineSeparator + "three",
         "One two three"},
        {"an empty line and a break at the end", "", 0, 0, "One\n\nTwo\n", "One  Two "},
        {"over a selection, mid-text", "Hello world!", 6, 5, "big\r\nwide", "Hello big wide!"},
    };
    auto window = open(picture({600, 400}));
    show(*window);
    AnnotationEditor& editor = window->editor();
    editor.handleToolbarAction(EditorAction::selectTool(Tool::text));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        editor.mouseDown({100, 300});
        LiveTextField* field = window->canvasView()->textField();
        ASSERT_TRUE(field && field->isVisible());
        QTest::keyClicks(field, c.typed);
        // In the last case 6 and 5 select "world". After the paste the caret must be at 15 - (12 -
        // 6 - 5) = 14, just before the "!".
        if (c.selectLength > 0) field->setSelection(c.selectFrom, c.selectLength);
        else if (!c.typed.isEmpty()) field->setCursorPosition(c.selectFrom);
        QGuiApplication::clipboard()->setText(c.pasted);
        QTest::keyClick(field, Qt::Key_V, Qt::ControlModifier);
        EXPECT_EQ(field->text(), c.expected);
        // The field and the editor's pending text are checked separately, as the commit below
        // takes the editor's.
        EXPECT_EQ(editor.textField()->text.string, c.expected);
        // The caret is after what was pasted, as a line edit leaves it.
        EXPECT_EQ(field->cursorPosition(), c.expected.size() - (c.typed.size() - c.selectFrom - c.selectLength));
        // Ends this edit, so that the next case opens an empty field. The committed texts pile up,
        // hence the look at the last one.
        editor.commitPendingText();
        ASSERT_FALSE(editor.annotations().empty());
        EXPECT_EQ(editor.annotations().back().as<Annotation::Text>()->string, c.expected);
    }
}

TEST_F(EditorWindowTest, TheTextFieldScalesWithTheZoom) {
    auto window = open(picture({1200, 800}));
    show(*window);
    // The reference sizes are taken at 100 percent, so the factor to 200 percent is exactly 2.
    window->zoom(EditorZoom::actualSize);
    AnnotationEditor& editor = window->editor();
    editor.handleToolbarAction(EditorAction::selectTool(Tool::text));
    editor.mouseDown({300, 400});
    LiveTextField* field = window->canvasView()->textField();
    ASSERT_TRUE(field);
    QTest::keyClicks(field, "Zoom");
    const QRect at1 = field->geometry();
    const QRectF caret1 = field->caretRect();
    window->zoomTo(2);
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->canvasView()->magnification() == 2; }, 5000));
    // Widget geometry is in whole pixels, and rounding at 100 percent is doubled, hence the
    // tolerance of 2. The caret's height is fractional and can be held to 0.01.
    EXPECT_NEAR(field->geometry().width(), 2 * at1.width(), 2);
    EXPECT_NEAR(field->geometry().height(), 2 * at1.height(), 2);
    EXPECT_NEAR(field->caretRect().height(), 2 * caret1.height(), 0.01);
    EXPECT_NEAR(field->caretRect().left(), 2 * caret1.left(), 2);
    // The box follows the field.
    EXPECT_EQ(window->canvasView()->textBox()->geometry().topLeft(), field->geometry().topLeft() - QPoint(12, 38));
}

// A text begun near the image's bottom right corner wraps 4 points short of the right edge and grows up from the
// bottom: the output holds all of it.
TEST_F(EditorWindowTest, TextBegunInACornerStaysOnTheImage) {
    auto window = open(picture({600, 400}));
    show(*window);
    AnnotationEditor& editor = window->editor();
    const Rect canvas = window->canvasView()->bounds();
    editor.handleToolbarAction(EditorAction::selectTool(Tool::text));
    // y grows upwards, so minY() + 5 is just above the bottom edge; the click is at (590, 5) on a
    // 600 × 400 canvas.
    editor.mouseDown({canvas.maxX() - 10, canvas.minY() + 5});
    ASSERT_TRUE(window->canvasView()->textField());
    QTest::keyClicks(window->canvasView()->textField(), "The quick brown fox jumps over the lazy dog");
    const Annotation::Text typed = editor.textField()->text;
    // Rebuilt from the pending text with its own origin and wrap width, so the box is measured as
    // the committed annotation's would be, without committing it.
    const Rect box = Annotation::text(typed.string, typed.origin, typed.options, typed.color, typed.wrapWidth).boundingRect();
    EXPECT_TRUE(Rect(canvas.minX(), canvas.minY(), canvas.width() - 3, canvas.height()).contains(box))
        << box.minX() << "," << box.minY() << " " << box.width() << "x" << box.height();
    // The height must exceed two single-line boxes, so the text really wrapped several times and
    // did not fit by being short.
    EXPECT_GT(box.height(), 2 * TextLook::boxSize("Ag", typed.options).height) << "the line does not wrap";
}

TEST_F(EditorWindowTest, Screenshots) {
    // The palette belongs to the whole application, so it is put back at the end for the tests
    // that follow.
    const QPalette original = QApplication::palette();
    for (const bool dark : {false, true}) {
        if (dark) {
            QPalette palette;
            palette.setColor(QPalette::Window, QColor(40, 40, 42));
            palette.setColor(QPalette::WindowText, QColor(235, 235, 235));
            palette.setColor(QPalette::Base, QColor(30, 30, 30));
            palette.setColor(QPalette::Text, QColor(235, 235, 235));
            palette.setColor(QPalette::Button, QColor(55, 55, 58));
            palette.setColor(QPalette::ButtonText, QColor(235, 235, 235));
            palette.setColor(QPalette::Mid, QColor(70, 70, 72));
            QApplication::setPalette(palette);
        }
        // At scale 2 the canvas is 600 × 350 points, which holds both drags.
        auto window = open(picture({1200, 700}), 2);
        show(*window);
        drag(*window, {60, 60}, {260, 200});
        window->editor().handleToolbarAction(EditorAction::selectTool(Tool::arrow));
        drag(*window, {400, 300}, {300, 220});
        const QString mode = dark ? "dark" : "light";
        // The pictures are written for people to look at; nothing compares them.
        window->grab().save(artifacts() + "/editor-window-" + mode + ".png");
        window->zoomTo(4);
        // Grabbing earlier would catch the zoom animation halfway.
        ASSERT_TRUE(QTest::qWaitFor([&] { return window->canvasView()->magnification() == 4; }, 5000));
        window->grab().save(artifacts() + "/editor-window-" + mode + "-zoomed.png");
        // The window holds two drawings, so its close asks and needs Discard to go through.
        answerDiscard = true;
        window->close();
    }
    QApplication::setPalette(original);
}
