// Setting a window image on its background: size arithmetic, the padding guard, shadows and fills.
#include "Capture/Image/WindowCapture.h"

#include <gtest/gtest.h>

#include <QImage>
#include <cmath>
#include <limits>

using namespace pelvane;
using WindowCapture::Options;

namespace {

QImage opaqueWindow(int width, int height, QColor colour = QColor(30, 120, 200)) {
    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    image.fill(colour);
    return image;
}

// Opaque but for a transparent 4-pixel square in each corner.
QImage cornered(int width, int height) {
    QImage image = opaqueWindow(width, height);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) {
            image.setPixel(x, y, 0);
            image.setPixel(width - 1 - x, y, 0);
            image.setPixel(x, height - 1 - y, 0);
            image.setPixel(width - 1 - x, height - 1 - y, 0);
        }
    return image;
}

}  // namespace

TEST(WindowCompose, OutputSizeFollowsPaddingInPixels) {
    struct Case {
        double padding, scale;
        bool shadow;
        int expectedWidth, expectedHeight;
    };
    const Case cases[] = {
        {20, 2, true, 100 + 80, 50 + 80},    // 40 pixels on every side
        {0.25, 2, false, 100 + 2, 50 + 2},   // 0.5 rounds away from zero to 1 pixel
        {48, 1, true, 100 + 96, 50 + 96},
        {0, 2, true, 100, 50},               // shadow on, no room: cut at the edges
    };
    for (const Case& c : cases) {
        Options options{QColor(Qt::white), c.padding, c.shadow};
        const QImage out = WindowCapture::compose(opaqueWindow(100, 50), c.scale, options);
        EXPECT_EQ(out.size(), QSize(c.expectedWidth, c.expectedHeight)) << "padding " << c.padding << " @" << c.scale;
    }
}

TEST(WindowCompose, NothingToAddReturnsTheGrabbedImageItself) {
    const QImage window = opaqueWindow(64, 48);
    const QImage out = WindowCapture::compose(window, 2, Options{std::nullopt, 0, false});
    EXPECT_EQ(out.cacheKey(), window.cacheKey());
    EXPECT_EQ(out.constBits(), window.constBits());
}

// The stored padding is never validated: negative and NaN mean none, anything beyond the settings page's
// 128 points means 128, so the window is never cropped and the canvas never grows without bound.
TEST(WindowCompose, UnusablePaddingIsClampedAtUse) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double padding;
        double used;
    };
    const Case cases[] = {{-30, 0}, {nan, 0}, {-inf, 0}, {1e12, 128}, {inf, 128}, {128, 128}, {64, 64}};
    for (const Case& c : cases) {
        EXPECT_EQ(WindowCapture::usablePadding(c.padding), c.used) << c.padding;
        const QImage window = opaqueWindow(40, 30);
        const QImage out = WindowCapture::compose(window, 1, Options{QColor(Qt::black), c.padding, false});
        const int p = int(c.used);
        ASSERT_EQ(out.size(), QSize(40 + 2 * p, 30 + 2 * p)) << c.padding;
        EXPECT_EQ(out.pixelColor(p + 20, p + 15), QColor(30, 120, 200)) << "window intact for " << c.padding;
    }
    // A negative padding with nothing else to add hands the window back whole.
    const QImage window = opaqueWindow(40, 30);
    EXPECT_EQ(WindowCapture::compose(window, 2, Options{std::nullopt, -12, false}).cacheKey(), window.cacheKey());
}

TEST(WindowCompose, TransparentPaddingIsClearExceptWhereTheShadowFallsBelow) {
    const int p = 48;
    const QImage out = WindowCapture::compose(opaqueWindow(200, 100), 1, Options{std::nullopt, double(p), true});
    ASSERT_EQ(out.size(), QSize(296, 196));
    // The corners and the band far above the window stay clear.
    EXPECT_EQ(qAlpha(out.pixel(0, 0)), 0);
    EXPECT_EQ(qAlpha(out.pixel(out.width() - 1, 0)), 0);
    EXPECT_EQ(qAlpha(out.pixel(p + 100, 0)), 0);
    // Under the window the shadow is darker than the same distance above it.
    for (int d : {4, 12, 24}) {
        const int above = qAlpha(out.pixel(p + 100, p - d));
        const int below = qAlpha(out.pixel(p + 100, p + 100 - 1 + d));
        EXPECT_GT(below, above) << d << " pixels from the edge";
        EXPECT_GT(below, 0);
    }
    // Shadow pixels are black; the window is drawn over them unchanged.
    const QColor shade = QColor::fromRgba(out.pixel(p + 100, p + 110));
    EXPECT_EQ(shade.red(), 0);
    EXPECT_EQ(out.pixelColor(p + 100, p + 50), QColor(30, 120, 200));
}

TEST(WindowCompose, BackgroundFillsEverythingIncludingTransparentCorners) {
    for (bool shadow : {false, true}) {
        const QImage out = WindowCapture::compose(cornered(80, 60), 1, Options{QColor(250, 10, 10), 0, shadow});
        ASSERT_EQ(out.size(), QSize(80, 60));
        const QColor corner = out.pixelColor(0, 0);
        EXPECT_EQ(corner.alpha(), 255);
        if (!shadow) EXPECT_EQ(corner, QColor(250, 10, 10));
        else EXPECT_GT(corner.red(), 100) << "background under a light shadow";
        EXPECT_EQ(out.pixelColor(40, 30), QColor(30, 120, 200));
    }
    const QImage padded = WindowCapture::compose(cornered(80, 60), 2, Options{QColor(250, 10, 10), 10, false});
    ASSERT_EQ(padded.size(), QSize(120, 100));
    EXPECT_EQ(padded.pixelColor(0, 0), QColor(250, 10, 10));
    EXPECT_EQ(padded.pixelColor(20, 20), QColor(250, 10, 10));   // the window's transparent corner
    EXPECT_EQ(padded.pixelColor(60, 50), QColor(30, 120, 200));
}

TEST(WindowCompose, OpaqueWindowWithoutPaddingHidesItsShadow) {
    const QImage window = opaqueWindow(50, 40);
    const QImage out = WindowCapture::compose(window, 2, Options{std::nullopt, 0, true});
    ASSERT_EQ(out.size(), window.size());
    int differing = 0;
    for (int y = 0; y < out.height(); ++y)
        for (int x = 0; x < out.width(); ++x) differing += out.pixel(x, y) != window.pixel(x, y);
    EXPECT_EQ(differing, 0);
}

// Each shadowed draw lays the window over its shadow, and the window is drawn once more on top: a
// half-transparent window builds up to about 233 of 255 at its middle, and stays at 128 without shadow.
TEST(WindowCompose, SeeThroughWindowIsDrawnWithEachShadowAndOnceMore) {
    const QImage glass = opaqueWindow(400, 300, QColor(0, 200, 0, 128));
    const int p = 48;
    const QImage shadowed = WindowCapture::compose(glass, 1, Options{std::nullopt, double(p), true});
    ASSERT_EQ(shadowed.size(), QSize(496, 396));
    EXPECT_NEAR(qAlpha(shadowed.pixel(p + 200, p + 150)), 233, 2);

    const QImage plain = WindowCapture::compose(glass, 1, Options{std::nullopt, double(p), false});
    EXPECT_EQ(qAlpha(plain.pixel(p + 200, p + 150)), 128);
    EXPECT_EQ(qAlpha(plain.pixel(4, 4)), 0);
}
