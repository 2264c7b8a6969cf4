/*
 * Checks the parsers that turn colon-separated launch values into recording, window and
 * notification requests, and the formatting of numbers as text. Malformed recording and notify
 * values give nullopt, while window values fall back to defaults field by field.
 */
#include "App/LaunchHooks.h"
#include "Platform/NumberText.h"

#include <gtest/gtest.h>

using namespace pelvane;
using namespace pelvane::LaunchHooks;

TEST(LaunchHooks, RecordingValues) {
    using K = RecordingTest::Kind;
    EXPECT_EQ(parseRecordingTest("video:0,0,400,300:3"), (RecordingTest{K::video, Rect(0, 0, 400, 300), 3}));
    // The field that is not a number is dropped before counting, so 10,x,20,30,40 still leaves the
    // four numbers of a rectangle.
    EXPECT_EQ(parseRecordingTest("gif:10,x,20,30,40:1.5"), (RecordingTest{K::gif, Rect(10, 20, 30, 40), 1.5}));
    for (const char* bad : {"video:0,0,400:3", "mp4:0,0,400,300:3", "video:0,0,400,300", "video:0,0,400,300:x",
                            "video:0,0,400,300:nan", "video:0,0,400,300:inf", "video:0,0,400,300:-1", ""}) {
        EXPECT_EQ(parseRecordingTest(bad), std::nullopt) << bad;
    }
}

TEST(LaunchHooks, WindowValues) {
    EXPECT_EQ(parseWindowTest("0"), (WindowTest{0, Rgb{1, 1, 1}, 48, true}));
    EXPECT_EQ(parseWindowTest("0:transparent:0:0"), (WindowTest{0, std::nullopt, 0, false}));
    EXPECT_EQ(parseWindowTest("77:#FF0000:12.5:1"), (WindowTest{77, Rgb{1, 0, 0}, 12.5, true}));
    // A negative or NaN padding falls back to 48, whereas an explicit 0, as above, is kept.
    EXPECT_EQ(parseWindowTest("x:nothex:-5:0").padding, 48);
    EXPECT_EQ(parseWindowTest("1::nan").padding, 48);
    EXPECT_EQ(parseWindowTest("-3").windowID, 0u);
}

TEST(LaunchHooks, NotifyValues) {
    const auto error = parseNotify("error:folder");
    ASSERT_TRUE(error && std::holds_alternative<NotifyError>(*error));
    EXPECT_EQ(std::get<NotifyError>(*error).name, "folder");
    const auto click = parseNotify("click:cloud");
    ASSERT_TRUE(click && std::holds_alternative<NotifyClick>(*click));
    EXPECT_EQ(parseNotify("click"), std::nullopt);
    // A click takes exactly one name: neither a missing nor an extra part is accepted.
    EXPECT_EQ(parseNotify("click:a:b"), std::nullopt);
}

TEST(LaunchHooks, NumberTexts) {
    // A whole number keeps its ".0".
    EXPECT_EQ(shortestDecimal(2.0), "2.0");
    EXPECT_EQ(shortestDecimal(0.4166666666666667), "0.4166666666666667");
    EXPECT_EQ(shortestDecimal(3.25), "3.25");
    EXPECT_EQ(fixed2(1.5), "1.50");
}
