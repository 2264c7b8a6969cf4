// Cutting and stitching rectangles of global points and of desktop pixels out of synthetic display snapshots.
#include "Capture/Shared/RegionCompositor.h"
#include "Models/AppError.h"

#include <gtest/gtest.h>

#include <QPainter>

using namespace pelvane;

namespace {

const QColor red(220, 20, 20), green(20, 200, 40), blue(30, 40, 230);

// A display at 1× (left, 200 × 100 points) and one at 2× to its right (150 × 100 points, 300 × 200 px).
// The 2× image is red in its top 20 rows, green below; the 1× image is blue.
std::vector<ScreenSnapshot> twoDisplays() {
    QImage left(200, 100, QImage::Format_RGB32);
    left.fill(blue);
    QImage right(300, 200, QImage::Format_RGB32);
    right.fill(green);
    QPainter(&right).fillRect(0, 0, 300, 20, red);
    return {ScreenSnapshot{1, left, Rect(0, 0, 200, 100), 1, {}}, ScreenSnapshot{2, right, Rect(200, 0, 150, 100), 2, {}}};
}

bool near(QColor a, QColor b, int tolerance = 12) {
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance && std::abs(a.alpha() - b.alpha()) <= tolerance;
}

}  // namespace

TEST(RegionCompositor, OutputScale) {
    const auto displays = twoDisplays();
    EXPECT_EQ(RegionCompositor::outputScale(Rect(10, 10, 50, 50), displays), 1);
    EXPECT_EQ(RegionCompositor::outputScale(Rect(150, 10, 100, 50), displays), 2);
    EXPECT_EQ(RegionCompositor::outputScale(Rect(100, 0, 100, 10), displays), 1) << "edge contact counts for nothing";
    EXPECT_EQ(RegionCompositor::outputScale(Rect(1000, 1000, 10, 10), displays), 2) << "no overlap: largest of all";
    EXPECT_EQ(RegionCompositor::outputScale(Rect(0, 0, 10, 10), {}), 1);
}

TEST(RegionCompositor, OneDisplayGivesTheOutwardCoverAsASharedSubImage) {
    const auto displays = twoDisplays();
    const auto composed = RegionCompositor::compose(Rect(210.3, 20.4, 100.3, 50.2), displays);
    EXPECT_EQ(composed.scale, 2);
    EXPECT_GE(composed.image.width(), 201);
    EXPECT_GE(composed.image.height(), 101);
    EXPECT_EQ(composed.image.size(), QSize(202, 102)) << "x 20.6 to 221.2, y 58.8 to 159.2, outwards";
    const uchar* parent = displays[1].image.constBits();
    EXPECT_GE(composed.image.constBits(), parent);
    EXPECT_LT(composed.image.constBits(), parent + displays[1].image.sizeInBytes()) << "no copy";

    // The top of the display is the image's first rows.
    const auto top = RegionCompositor::compose(Rect(220, 95, 10, 5), displays);
    EXPECT_EQ(top.image.size(), QSize(20, 10));
    EXPECT_EQ(top.image.pixelColor(5, 5), red);
    const auto lower = RegionCompositor::compose(Rect(220, 40, 10, 5), displays);
    EXPECT_EQ(lower.image.pixelColor(5, 5), green);
}

TEST(RegionCompositor, StitchesAcrossScalesAtTheLargest) {
    const auto displays = twoDisplays();
    const auto composed = RegionCompositor::compose(Rect(150.25, 80, 100, 40.3), displays);
    EXPECT_EQ(composed.scale, 2);
    EXPECT_EQ(composed.image.size(), QSize(200, 81));
    const QImage& image = composed.image;
    // Above y = 100 points no display covers the rectangle: the top 40 rows stay transparent.
    EXPECT_EQ(image.pixelColor(20, 10).alpha(), 0);
    EXPECT_EQ(image.pixelColor(180, 30).alpha(), 0);
    // Below, the 1× display fills the left half upscaled and the 2× display the right half.
    EXPECT_TRUE(near(image.pixelColor(40, 60), blue));
    EXPECT_TRUE(near(image.pixelColor(95, 75), blue));
    EXPECT_TRUE(near(image.pixelColor(105, 50), red));
    EXPECT_TRUE(near(image.pixelColor(150, 50), red)) << "the 2× display's top rows meet the rectangle";
    EXPECT_TRUE(near(image.pixelColor(150, 78), green));
}

TEST(RegionCompositor, PartlyOffTheOnlyDisplayIsStitchedAtFullSize) {
    const std::vector<ScreenSnapshot> one{twoDisplays()[0]};
    const auto composed = RegionCompositor::compose(Rect(190, 90, 20, 20), one);
    EXPECT_EQ(composed.scale, 1);
    EXPECT_EQ(composed.image.size(), QSize(20, 20));
    EXPECT_TRUE(near(composed.image.pixelColor(5, 15), blue));
    EXPECT_EQ(composed.image.pixelColor(15, 5).alpha(), 0);
    EXPECT_EQ(composed.image.pixelColor(5, 5).alpha(), 0);
}

TEST(RegionCompositor, NoDisplayOrNoPixelsIsACroppingFailure) {
    const auto displays = twoDisplays();
    for (const Rect& rect : {Rect(1000, 1000, 10, 10), Rect(100, 0, 100, 0), Rect(350, 0, 10, 10)}) {
        try {
            RegionCompositor::compose(rect, displays);
            FAIL() << rect.minX();
        } catch (const AppError& error) {
            EXPECT_EQ(error.kind(), AppError::Kind::croppingFailed);
        }
    }
    EXPECT_THROW(RegionCompositor::compose(Rect(0, 0, 10, 10), {}), AppError);
}

namespace {

QRgb patternAt(int x, int y, int seed) { return qRgb(x % 256, y % 256, (x * 7 + y * 3 + seed) % 256); }

QImage patterned(int width, int height, int seed) {
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) image.setPixel(x, y, patternAt(x, y, seed));
    return image;
}

// The two displays of twoDisplays() with their X pixels: tops level, the 2× one 200 px high, so in
// desktop pixels (y up from the bottom of the left one) it reaches 100 px below.
std::vector<ScreenSnapshot> twoDesktopDisplays() {
    return {ScreenSnapshot{1, patterned(200, 100, 0), Rect(0, 0, 200, 100), 1, Rect(0, 0, 200, 100)},
            ScreenSnapshot{2, patterned(300, 200, 100), Rect(200, 0, 150, 100), 2, Rect(200, -100, 300, 200)}};
}

}  // namespace

// Desktop pixels are the screens' own pixels: a rectangle across two scales is stitched one to one and
// tagged at the higher scale; inside one display it is that display's crop, as in points.
TEST(RegionCompositor, DesktopPixelsAreCutOneToOne) {
    const auto displays = twoDesktopDisplays();
    // X pixels 150..250 across, rows 30..80.
    const auto across = RegionCompositor::composeDesktop(Rect(150, 20, 100, 50), displays);
    EXPECT_EQ(across.scale, 2);
    ASSERT_EQ(across.image.size(), QSize(100, 50));
    const QImage got = across.image.convertToFormat(QImage::Format_RGB32);
    int wrong = 0;
    for (int y = 0; y < 50; ++y)
        for (int x = 0; x < 100; ++x)
            wrong += got.pixel(x, y) != (x < 50 ? patternAt(150 + x, 30 + y, 0) : patternAt(x - 50, 30 + y, 100));
    EXPECT_EQ(wrong, 0);

    const struct {
        Rect desktop, points;
        double scale;
    } inside[] = {{Rect(10, 10, 50, 40), Rect(10, 10, 50, 40), 1}, {Rect(260, -60, 80, 120), Rect(230, 20, 40, 60), 2}};
    for (const auto& c : inside) {
        const auto pixels = RegionCompositor::composeDesktop(c.desktop, displays);
        const auto points = RegionCompositor::compose(c.points, displays);
        EXPECT_EQ(pixels.scale, c.scale);
        EXPECT_EQ(pixels.image, points.image);
    }
}

// Every display whole is the whole desktop, composed in the displays' arrangement at the output scale.
TEST(RegionCompositor, TheWholeDesktopKeepsTheDisplaysArrangement) {
    const auto displays = twoDesktopDisplays();
    const auto whole = RegionCompositor::composeDesktop(Rect(0, -100, 500, 200), displays);
    EXPECT_EQ(whole.scale, 2);
    EXPECT_EQ(whole.image.size(), QSize(700, 200));
    EXPECT_EQ(whole.image, RegionCompositor::compose(Rect(0, 0, 350, 100), displays).image);
    EXPECT_THROW(RegionCompositor::composeDesktop(Rect(600, 0, 10, 10), displays), AppError);
}

// The one map from a selection to its image: the whole desktop lays each display out at the output scale,
// any other selection is its desktop pixels one to one; the overlay's read-out is this size.
TEST(RegionCompositor, LayoutPlacesEachDisplaysPart) {
    const auto displays = twoDesktopDisplays();
    struct Case {
        Rect desktop;
        QSize size;
        double scale;
        std::vector<QRectF> targets;
        std::vector<double> factors;
    };
    const Case cases[] = {
        {Rect(0, -100, 500, 200), QSize(700, 200), 2, {QRectF(0, 0, 400, 200), QRectF(400, 0, 300, 200)}, {2, 1}},
        {Rect(150, 20, 100, 50), QSize(100, 50), 2, {QRectF(0, 0, 50, 50), QRectF(50, 0, 50, 50)}, {1, 1}},
        {Rect(10.2, 10, 50.5, 40), QSize(51, 40), 1, {QRectF(0, 0, 50.5, 40)}, {1}},
        {Rect(100, 50, 0, 0), QSize(0, 0), 1, {}, {}},  // the read-out at mouse down
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.desktop.width());
        const auto layout = RegionCompositor::layout(c.desktop, displays);
        EXPECT_EQ(layout.size, c.size);
        EXPECT_EQ(layout.scale, c.scale);
        ASSERT_EQ(layout.parts.size(), c.targets.size());
        for (size_t i = 0; i < c.targets.size(); ++i) {
            EXPECT_EQ(layout.parts[i].target, c.targets[i]);
            EXPECT_EQ(layout.parts[i].factor, c.factors[i]);
        }
        EXPECT_EQ(layout.uniform(), c.desktop.width() != 500);
        if (!layout.parts.empty()) {
            EXPECT_EQ(RegionCompositor::composeDesktop(c.desktop, displays).image.size(), c.size);
        }
    }
}

// A drawing on a whole-desktop selection lands on what it was drawn over, display by display: a
// rectangle on each, and a mosaic on the 2x one that leaves none of the pattern under it.
TEST(RegionCompositor, DrawingsOnTheWholeDesktopLandOnTheirDisplays) {
    const auto displays = twoDesktopDisplays();
    const auto layout = RegionCompositor::layout(Rect(0, -100, 500, 200), displays);
    const auto composed = RegionCompositor::composeDesktop(layout, displays);
    // The selection's image space at 2 desktop pixels per point, as the armed overlay hands it over:
    // desktop x = 2 × point x, rows from the top of the 2x display (desktop y 100).
    const double unit = 2;
    const QColor red(255, 0, 0);
    const std::vector<Annotation> drawing{
        Annotation::rect(Rect(20, 10, 30, 20), red, 2),     // desktop 40..100 × rows 20..60, left display
        Annotation::rect(Rect(120, 10, 30, 20), red, 2),    // desktop 240..300 × rows 20..60, right display
        Annotation::mosaic(Rect(160, 40, 40, 30), 4),       // desktop 320..400 × rows 80..140, right display
    };
    const auto flat = RegionCompositor::flatten(composed.image, layout, drawing, unit);
    ASSERT_TRUE(flat);
    ASSERT_EQ(flat->size(), QSize(700, 200));
    const QImage out = flat->convertToFormat(QImage::Format_RGB32);
    // Left display: twice the desktop pixels (row 0 of the image is the selection's top, desktop row 0).
    EXPECT_TRUE(near(out.pixelColor(80, 80), red)) << "left edge of the left rectangle";
    EXPECT_TRUE(near(out.pixelColor(200, 80), red)) << "its right edge";
    EXPECT_FALSE(near(out.pixelColor(140, 80), red)) << "inside it";
    // Right display: one to one from x 400, its rows from the top of the image.
    EXPECT_TRUE(near(out.pixelColor(400 + 40, 40), red)) << "left edge of the right rectangle";
    EXPECT_TRUE(near(out.pixelColor(400 + 100, 40), red)) << "its right edge";
    EXPECT_FALSE(near(out.pixelColor(400 + 70, 40), red)) << "inside it";
    int kept = 0, total = 0;
    for (int y = 82; y < 138; ++y)
        for (int x = 122; x < 198; ++x, ++total) kept += out.pixel(400 + x, y) == patternAt(x, y, 100);
    EXPECT_LT(kept, total / 20) << "the mosaic hides the pattern it was drawn over";
    EXPECT_EQ(out.pixel(400 + 150, 170), patternAt(150, 170, 100)) << "below the mosaic the pattern stays";
    int untouched = 0;
    for (int y = 130; y < 200; y += 7)
        for (int x = 0; x < 400; x += 7) untouched += near(out.pixelColor(x, y), red);
    EXPECT_EQ(untouched, 0) << "nothing lands elsewhere on the left display";
}
