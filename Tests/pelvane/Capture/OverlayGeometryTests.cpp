// The overlay's rules and layout, in global points.
#include "Capture/Image/OverlayGeometry.h"

#include <gtest/gtest.h>

using namespace pelvane;
using namespace pelvane::OverlayGeometry;

namespace {

ScreenSnapshot snapshot(Rect frame, double scale) {
    QImage image(int(frame.width() * scale), int(frame.height() * scale), QImage::Format_RGB32);
    return ScreenSnapshot{1, image, frame, scale, {}};
}

// The test desktop's layout: a 1x screen on the left and a 2x screen beside it.
const std::vector<ScreenSnapshot>& twoScreens() {
    static const std::vector<ScreenSnapshot> snapshots{snapshot(Rect(0, 0, 1920, 1080), 1),
                                                       snapshot(Rect(1920, 540, 960, 540), 2)};
    return snapshots;
}

}  // namespace

TEST(OverlayGeometry, RubberBandIsTheSameFromEveryCorner) {
    const Rect expected(10, 20, 30, 40);
    EXPECT_EQ(rubberBand({10, 20}, {40, 60}), expected);
    EXPECT_EQ(rubberBand({40, 60}, {10, 20}), expected);
    EXPECT_EQ(rubberBand({10, 60}, {40, 20}), expected);
}

TEST(OverlayGeometry, EndingFollowsSizeIntentAndMode) {
    struct Case {
        std::optional<Point> start;
        Point end;
        CaptureIntent intent;
        EditMode mode;
        Ending expected;
    };
    const Case cases[] = {
        {Point{100, 100}, {100, 100}, CaptureIntent::image, EditMode::afterCapture, Ending::cancel},  // a click
        {Point{100, 100}, {600, 103.9}, CaptureIntent::image, EditMode::afterCapture, Ending::cancel},
        {Point{100, 100}, {103.9, 600}, CaptureIntent::text, EditMode::afterCapture, Ending::cancel},
        {std::nullopt, {300, 300}, CaptureIntent::image, EditMode::afterCapture, Ending::cancel},
        {Point{100, 100}, {104, 104}, CaptureIntent::image, EditMode::afterCapture, Ending::area},
        {Point{100, 100}, {300, 300}, CaptureIntent::text, EditMode::onScreen, Ending::area},
        {Point{100, 100}, {300, 300}, CaptureIntent::text, EditMode::afterCapture, Ending::area},
        {Point{100, 100}, {300, 300}, CaptureIntent::image, EditMode::onScreen, Ending::arm},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ending(c.start, c.end, c.intent, c.mode), c.expected) << c.end.x << "," << c.end.y;
}

// Pointer positions are pixel corners: the last pixel of a display is one pixel short of its far edge.
TEST(OverlayGeometry, TheLastPixelOfADisplayReachesItsEdge) {
    struct Case {
        Point pointer, expected;
    };
    const Case cases[] = {
        {{1919, 1}, {1920, 0}},            // left screen, bottom-right pixel
        {{1919, 500}, {1920, 500}},        // its last column, where the right screen begins
        {{700, 1}, {700, 0}},              // its last row
        {{2879.5, 540.5}, {2880, 540}},    // right screen at 2x: half a point per pixel
        {{2879, 540.5}, {2879, 540}},      // one pixel earlier in x stays
        {{1918, 2}, {1918, 2}},            // inside: untouched
        {{0, 1080}, {0, 1080}},            // the first pixel is the near edge already
        {{1920, 0}, {1920, 0}},            // on the edge already
        {{2500, 100}, {2500, 100}},        // below the right screen, on no display
    };
    for (const Case& c : cases) {
        const Point got = reachEdges(c.pointer, twoScreens());
        EXPECT_EQ(got.x, c.expected.x) << c.pointer.x << "," << c.pointer.y;
        EXPECT_EQ(got.y, c.expected.y) << c.pointer.x << "," << c.pointer.y;
    }
    // Corner to corner is the whole display.
    EXPECT_EQ(rubberBand(reachEdges({0, 1080}, twoScreens()), reachEdges({1919, 1}, twoScreens())), twoScreens()[0].frame);
    EXPECT_EQ(rubberBand(reachEdges({1920, 1080}, twoScreens()), reachEdges({2879.5, 540.5}, twoScreens())),
              twoScreens()[1].frame);
}

TEST(OverlayGeometry, ScreenFrameNearAPoint) {
    const Rect all = bounds(twoScreens());
    EXPECT_EQ(all, Rect(0, 0, 2880, 1080));
    EXPECT_EQ(screenFrameNear({500, 500}, twoScreens(), all), Rect(0, 0, 1920, 1080));
    EXPECT_EQ(screenFrameNear({2000, 600}, twoScreens(), all), Rect(1920, 540, 960, 540));
    // Below the right screen, nearer to it than to the left one.
    EXPECT_EQ(screenFrameNear({2500, 100}, twoScreens(), all), Rect(1920, 540, 960, 540));
    EXPECT_EQ(screenFrameNear({-5, -5}, {}, Rect(1, 2, 3, 4)), Rect(1, 2, 3, 4));
}

TEST(OverlayGeometry, SizeChipStaysInsideTheLimit) {
    const Rect limit(0, 0, 1920, 1080);
    const Size chip{60, 22};
    // Right of the selection, top edges level.
    EXPECT_EQ(sizeChipFrame(Rect(100, 100, 200, 100), chip, limit), Rect(306, 178, 60, 22));
    // At the right edge it moves left, 4 points inside.
    EXPECT_EQ(sizeChipFrame(Rect(1800, 100, 120, 100), chip, limit).minX(), 1920 - 60 - 4);
    // At the top edge it moves down, 4 points inside.
    EXPECT_EQ(sizeChipFrame(Rect(100, 900, 100, 180), chip, limit).maxY(), 1080 - 4);
}

TEST(OverlayGeometry, HintTextAndPlacement) {
    EXPECT_EQ(hintText(CaptureIntent::image), QString("Drag to select region   \u00B7   ESC to cancel"));
    EXPECT_EQ(hintText(CaptureIntent::text), QString("Drag over text to copy it   \u00B7   ESC to cancel"));
    const Rect pill = hintFrame(Rect(1920, 540, 960, 540), Size{300.2, 17});
    EXPECT_EQ(pill, Rect(1920 + (960 - 337) / 2.0, 1080 - 60, 337, 33));
}

TEST(OverlayGeometry, ResizeFlipsHoldsTheMinimumAndStaysInsideTheDisplays) {
    const Rect bounds(0, 0, 1920, 1080);
    const Rect current(100, 100, 200, 100);
    struct Case {
        Rect wanted, expected;
    };
    const Case cases[] = {
        {Rect(300, 200, -250, -150), Rect(50, 50, 250, 150)},    // dragged past the opposite corner: flipped
        {Rect(100, 100, 2, 1), Rect(100, 100, 4, 4)},             // below 4 points
        {Rect(-50, -20, 200, 100), Rect(0, 0, 150, 80)},          // beyond the bottom-left: cut
        {Rect(1800, 1000, 300, 200), Rect(1800, 1000, 120, 80)},  // beyond the top-right: cut
        // Cut to nothing at an edge: the minimum grows inwards rather than out of the displays.
        {Rect(1920, 1080, 50, 50), Rect(1916, 1076, 4, 4)},
        {Rect(5000, 5000, 10, 10), current},  // nowhere near: unchanged
    };
    for (const Case& c : cases)
        EXPECT_EQ(applyResize(c.wanted, bounds, current), c.expected) << c.wanted.minX() << "," << c.wanted.minY();
}

TEST(OverlayGeometry, HandleDragsMoveTheirEdgesAndMovesStayInside) {
    const Rect start(100, 100, 200, 100);
    EXPECT_EQ(resizedByHandle(ResizeHandle::bottomRight, start, {10, -20}), Rect(100, 80, 210, 120));
    EXPECT_EQ(resizedByHandle(ResizeHandle::topLeft, start, {-10, 5}), Rect(90, 100, 210, 105));
    EXPECT_EQ(resizedByHandle(ResizeHandle::left, start, {250, 99}), Rect(350, 100, -50, 100)) << "flipped by applyResize";
    EXPECT_EQ(applyResize(resizedByHandle(ResizeHandle::bottomRight, start, {-300, 200}), Rect(0, 0, 1920, 1080), start),
              Rect(0, 200, 100, 100));

    const Rect bounds(0, 0, 1920, 1080);
    EXPECT_EQ(movedInside(start, {-500, 0}, bounds), Rect(0, 100, 200, 100));
    EXPECT_EQ(movedInside(start, {5000, 5000}, bounds), Rect(1720, 980, 200, 100));
    EXPECT_EQ(movedInside(start, {10, 10}, bounds), Rect(110, 110, 200, 100));
}

TEST(OverlayGeometry, HandleSquaresAre26PointsAndTheFirstWins) {
    const Rect r(100, 100, 200, 100);
    EXPECT_EQ(handleAt({100, 200}, r), ResizeHandle::topLeft);
    EXPECT_EQ(handleAt({112.9, 187.1}, r), ResizeHandle::topLeft);
    EXPECT_EQ(handleAt({113.5, 200}, r), std::nullopt);
    EXPECT_EQ(handleAt({300, 150}, r), ResizeHandle::right);
    EXPECT_EQ(handleAt({200, 150}, r), std::nullopt);
    // On a 4 x 4 selection every square holds the centre: topLeft comes first.
    EXPECT_EQ(handleAt({102, 102}, Rect(100, 100, 4, 4)), ResizeHandle::topLeft);
}

TEST(OverlayGeometry, ToolbarGoesBelowElseAboveElseInside) {
    const Rect screen(0, 0, 1920, 1080);
    // Room below.
    EXPECT_EQ(toolbarFrame(Rect(500, 500, 400, 200), 600, screen), Rect(400, 442, 600, 40));
    // At the bottom of the display: above.
    EXPECT_EQ(toolbarFrame(Rect(500, 20, 400, 200), 600, screen), Rect(400, 238, 600, 40));
    // Filling the display: inside, 18 points up from its bottom edge.
    EXPECT_EQ(toolbarFrame(screen, 600, screen), Rect(660, 18, 600, 40));
    // Narrow toolbars are laid out 480 wide; horizontal clamps at both sides.
    EXPECT_EQ(toolbarFrame(Rect(10, 500, 20, 20), 300, screen), Rect(18, 442, 480, 40));
    EXPECT_EQ(toolbarFrame(Rect(1890, 500, 20, 20), 300, screen), Rect(1422, 442, 480, 40));
    // The limit is the other screen's frame when the selection sits there.
    const Rect right(1920, 540, 960, 540);
    EXPECT_EQ(toolbarFrame(Rect(2000, 600, 100, 100), 480, right), Rect(1938, 718, 480, 40));
}

TEST(OverlayGeometry, TypedPixelSizeBecomesPointsAtTheScaleWithTheTopLeftFixed) {
    const Rect bounds = OverlayGeometry::bounds(twoScreens());
    const Rect armed(2000, 700, 100, 100);  // on the 2x screen
    EXPECT_EQ(sizedSelection(armed, 300, 100, 2, bounds), Rect(2000, 750, 150, 50));
    EXPECT_EQ(sizedSelection(armed, 0, -3, 2, bounds), Rect(2000, 796, 4, 4));
    // Limited by the bounding box to the right and below.
    EXPECT_EQ(sizedSelection(armed, 100000, 100000, 2, bounds), Rect(2000, 0, 880, 800));
}
