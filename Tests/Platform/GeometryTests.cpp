/*
 * Pins down the numbers that Rect and ScreenSpace must give, with no display needed. Rect is
 * checked for its null, empty and negative-size cases. ScreenSpace is built from the primary
 * screen's Qt geometry and converts both ways between Qt's downward y and a y that grows upwards
 * from that screen's bottom edge.
 */
#include "Platform/Rect.h"
#include "Platform/ScreenSpace.h"

#include <gtest/gtest.h>

using namespace pelvane;

TEST(Rect, StandardizesAndRoundsOutwards) {
    const Rect r(10, 10, -4, -2);
    // Negative sizes reach back from the origin: 10 - 4 = 6 and 10 - 2 = 8.
    EXPECT_EQ(r.standardized(), Rect(6, 8, 4, 2));
    // The edges 0.5 to 2.5 grow to 0 to 3, and 1.2 to 3.2 grow to 1 to 4.
    EXPECT_EQ(Rect(0.5, 1.2, 2.0, 2.0).integral(), Rect(0, 1, 3, 3));
    EXPECT_EQ(Rect(-0.5, -0.5, 1, 1).integral(), Rect(-1, -1, 2, 2));
    EXPECT_TRUE(Rect::null().integral().isNull());
}

TEST(Rect, ContainsIsHalfOpen) {
    const Rect r(0, 0, 10, 10);
    EXPECT_TRUE(r.contains(Point{0, 0}));
    EXPECT_TRUE(r.contains(Point{9.999, 9.999}));
    EXPECT_FALSE(r.contains(Point{10, 5}));
    EXPECT_FALSE(r.contains(Point{5, 10}));
    EXPECT_FALSE(Rect::null().contains(Point{0, 0}));
}

TEST(Rect, IntersectionIsNullWhenApartAndEmptyWhenTouching) {
    const Rect a(0, 0, 10, 10);
    EXPECT_TRUE(a.intersection(Rect(20, 0, 5, 5)).isNull());
    const Rect touch = a.intersection(Rect(10, 0, 5, 5));
    EXPECT_FALSE(touch.isNull());
    EXPECT_TRUE(touch.isEmpty());
    EXPECT_EQ(a.intersection(Rect(5, 5, 10, 10)), Rect(5, 5, 5, 5));
    EXPECT_EQ(a.united(Rect::null()), a);
    EXPECT_EQ(a.united(Rect(20, 20, 1, 1)), Rect(0, 0, 21, 21));
    // Taking 6 from both sides of a width of 10 leaves -2, which gives null.
    EXPECT_TRUE(a.insetBy(6, 0).isNull());
}

TEST(ScreenSpace, FlipsAroundThePrimaryScreensBottomEdge) {
    // Primary 1920x1080 at the Qt origin; a second screen to its right, 1080 high.
    const ScreenSpace space(QRectF(0, 0, 1920, 1080));
    EXPECT_EQ(space.fromQt(QPointF(0, 1080)), (Point{0, 0}));
    EXPECT_EQ(space.fromQt(QPointF(100, 0)), (Point{100, 1080}));
    EXPECT_EQ(space.fromQt(QRectF(1920, 0, 1920, 1080)), Rect(1920, 0, 1920, 1080));
    // The new origin is the lower edge: 1080 - (20 + 40) = 1020.
    EXPECT_EQ(space.fromQt(QRectF(10, 20, 30, 40)), Rect(10, 1020, 30, 40));
    EXPECT_EQ(space.toQt(Rect(10, 1020, 30, 40)), QRectF(10, 20, 30, 40));
    // A screen above the primary has a negative Qt y and a y above 1080 here.
    EXPECT_EQ(space.fromQt(QRectF(0, -900, 1600, 900)), Rect(0, 1080, 1600, 900));
}

TEST(ScreenSpace, PrimaryAwayFromTheQtOrigin) {
    const ScreenSpace space(QRectF(1280, 200, 1920, 1080));
    EXPECT_EQ(space.fromQt(QPointF(1280, 1280)), (Point{0, 0}));
    EXPECT_EQ(space.toQt(Point{0, 0}), QPointF(1280, 1280));
}
