/*
 * Checks ResizeHandle from raw number to handle and back, then from each named handle to its point
 * on a rectangle and its cursor.
 */
#include "Annotation/ResizeHandle.h"

#include <gtest/gtest.h>

using namespace pelvane;

TEST(ResizeHandle, RawValuesOutsideTheTableMakeNoHandle) {
    // 8 and -1 lie just outside the valid range of 0 to 7, so a bound that is off by one shows
    // here.
    EXPECT_FALSE(ResizeHandle::fromRawValue(8));
    EXPECT_FALSE(ResizeHandle::fromRawValue(-1));
    for (int raw = 0; raw < 8; ++raw) {
        ASSERT_TRUE(ResizeHandle::fromRawValue(raw));
        EXPECT_EQ(ResizeHandle::fromRawValue(raw)->rawValue(), raw);
        EXPECT_EQ(ResizeHandle::allCases()[raw].rawValue(), raw);
    }
}

TEST(ResizeHandle, PointsAndCursorsFollowTheYUpTable) {
    const Rect r(10, 20, 100, 40);
    struct Case {
        ResizeHandle handle;
        Point point;
        Qt::CursorShape cursor;
    };
    // Opposite handles share a cursor, as topLeft and bottomRight do; edge handles sit at
    // midpoints, so top has x = 10 + 100 / 2 = 60.
    const Case cases[] = {
        {ResizeHandle::topLeft, {10, 60}, Qt::SizeFDiagCursor},     {ResizeHandle::top, {60, 60}, Qt::SizeVerCursor},
        {ResizeHandle::topRight, {110, 60}, Qt::SizeBDiagCursor},   {ResizeHandle::right, {110, 40}, Qt::SizeHorCursor},
        {ResizeHandle::bottomRight, {110, 20}, Qt::SizeFDiagCursor}, {ResizeHandle::bottom, {60, 20}, Qt::SizeVerCursor},
        {ResizeHandle::bottomLeft, {10, 20}, Qt::SizeBDiagCursor},  {ResizeHandle::left, {10, 40}, Qt::SizeHorCursor},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.handle.point(r), c.point) << c.handle.rawValue();
        EXPECT_EQ(c.handle.cursor(), c.cursor) << c.handle.rawValue();
    }
}
