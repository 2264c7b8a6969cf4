/*
 * Pins the eight raw values of Handle to their order in allCases(), and each handle's point on a
 * rectangle and its cursor to a fixed table.
 */
#include "Annotation/Handle.h"

#include <gtest/gtest.h>

using namespace pelvane;

TEST(Handle, RawValuesOutsideTheTableMakeNoHandle) {
    EXPECT_FALSE(Handle::fromRawValue(8));
    EXPECT_FALSE(Handle::fromRawValue(-1));
    for (int raw = 0; raw < 8; ++raw) {
        // An ASSERT rather than an EXPECT, because the next line dereferences this result: an
        // empty one has to end the test here.
        ASSERT_TRUE(Handle::fromRawValue(raw));
        EXPECT_EQ(Handle::fromRawValue(raw)->rawValue(), raw);
        EXPECT_EQ(Handle::allCases()[raw].rawValue(), raw);
    }
}

TEST(Handle, PointsAndCursorsFollowTheYUpTable) {
    // With y growing upwards, the top edge lies at 20 + 40 = 60 and the bottom edge at 20.
    const Rect r(10, 20, 100, 40);
    struct Case {
        Handle handle;
        Point point;
        Qt::CursorShape cursor;
    };
    const Case cases[] = {
        {Handle::topLeft, {10, 60}, Qt::SizeFDiagCursor},     {Handle::top, {60, 60}, Qt::SizeVerCursor},
        {Handle::topRight, {110, 60}, Qt::SizeBDiagCursor},   {Handle::right, {110, 40}, Qt::SizeHorCursor},
        {Handle::bottomRight, {110, 20}, Qt::SizeFDiagCursor}, {Handle::bottom, {60, 20}, Qt::SizeVerCursor},
        {Handle::bottomLeft, {10, 20}, Qt::SizeBDiagCursor},  {Handle::left, {10, 40}, Qt::SizeHorCursor},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.handle.point(r), c.point) << c.handle.rawValue();
        EXPECT_EQ(c.handle.cursor(), c.cursor) << c.handle.rawValue();
    }
}
