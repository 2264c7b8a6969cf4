/*
 * Checks the toast in two ways: its layout arithmetic alone, then real windows whose display time
 * and fade are stepped through with a hand-driven clock. No test sleeps; advancing the clock is
 * what brings a toast to its end. toast.panel() tells which window the toast currently holds,
 * while a QPointer taken from it tells whether that window was destroyed, so the timing tests look
 * at both.
 */
#include "pelvane/Support/Fakes.h"
#include "UI/HUDToast.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QTest>

using namespace pelvane;
using namespace pelvane::test;

namespace {

// The order of the labels found is not relied on: callers search the list for a text instead of
// indexing it.
QStringList labelTexts(QWidget* panel) {
    QStringList texts;
    for (const QLabel* label : panel->findChildren<QLabel*>()) texts << label->text();
    return texts;
}

TEST(ToastLayoutTest, ArithmeticInPoints) {
    const ToastLayout layout = ToastLayout::make({100, 16}, {60, 14}, Rect(0, 40, 1920, 1000));
    EXPECT_EQ(layout.textWidth, 100);
    // The wider text sets the width: 100 + 2 * 18 = 136, centred on 1920 / 2 = 960. The height is
    // 9 + 14 + 1 + 16 + 9 = 49, and the frame ends 24 short of the available area's far edge, 40 +
    // 1000 = 1040.
    EXPECT_EQ(layout.frame, Rect(960 - 68, 1040 - 49 - 24, 136, 49));
    // Both labels get the shared text width, so the body is 100 wide although it measured 60.
    EXPECT_EQ(layout.bodyFrame, Rect(18, 9, 100, 14));
    EXPECT_EQ(layout.titleFrame, Rect(18, 24, 100, 16));
    // The width is capped: a very long line gives 440 + 36.
    EXPECT_EQ(ToastLayout::make({5000, 16}, {60, 14}, Rect(0, 0, 1920, 1080)).frame.width(), 476);
    // Here the body is the wider text: 300 + 36 = 336.
    EXPECT_EQ(ToastLayout::make({10, 16}, {300, 14}, Rect(0, 0, 1920, 1080)).frame.width(), 336);
}

class ToastTest : public ::testing::Test {
protected:
    // Declared before the toast, so it exists when the toast receives it and is destroyed after
    // it.
    ManualClock clock;
    HUDToast toast{clock};
};

TEST_F(ToastTest, LongTitleIsElidedInTheMiddleAndTextIsNeverMarkup) {
    toast.show(QString(1000, 'a') + "<b>end</b>", "<i>body</i>", 2, nullptr);
    QWidget* panel = toast.panel();
    ASSERT_TRUE(panel);
    EXPECT_EQ(panel->width(), 476);
    const QList<QLabel*> labels = panel->findChildren<QLabel*>();
    ASSERT_EQ(labels.size(), 2);
    for (const QLabel* label : labels) EXPECT_EQ(label->textFormat(), Qt::PlainText);
    const QStringList texts = labelTexts(panel);
    EXPECT_TRUE(texts.contains("<i>body</i>"));
    // value(0) yields an empty string when no label was elided, so the next check fails instead of
    // reading out of range. Keeping both the leading letters and the closing tag shows that the
    // cut is in the middle.
    const QString title = texts.filter("…").value(0);
    EXPECT_TRUE(title.startsWith("aaa") && title.endsWith("</b>")) << title.toStdString();
}

// No compositing manager runs here: the toast is an opaque dark shape, not translucent black over black.
TEST_F(ToastTest, WithoutACompositorTheToastIsOpaqueAndRounded) {
    toast.show("Copied", "to the clipboard", 2, nullptr);
    QWidget* panel = toast.panel();
    ASSERT_TRUE(panel);
    const QImage image = panel->grab().toImage();
    // Three pixels in at half height lies within the 18 wide side padding, away from both the text
    // and the rounded corners, so this samples the plain fill.
    const QColor fill = image.pixelColor(3, image.height() / 2);
    EXPECT_EQ(fill.alpha(), 255);
    EXPECT_GT(fill.lightness(), 20) << "not black";
    EXPECT_LT(fill.lightness(), 80) << "still dark under its white text";
    EXPECT_FALSE(panel->mask().contains(QPoint(0, 0))) << "rounded corners";
}

TEST_F(ToastTest, WindowNeverTakesFocusAndPassesClicksWithoutHandler) {
    toast.show("t", "b", 2, nullptr);
    QWidget* panel = toast.panel();
    ASSERT_TRUE(panel);
    const Qt::WindowFlags flags = panel->windowFlags();
    // Qt's window types share bits with each other, so the type is masked out and compared whole;
    // testing a single flag could match another type.
    EXPECT_EQ(flags & Qt::WindowType_Mask, Qt::ToolTip);
    EXPECT_TRUE(flags & Qt::FramelessWindowHint);
    EXPECT_TRUE(flags & Qt::WindowStaysOnTopHint);
    EXPECT_TRUE(flags & Qt::WindowDoesNotAcceptFocus);
    EXPECT_TRUE(flags & Qt::WindowTransparentForInput);
    EXPECT_TRUE(panel->testAttribute(Qt::WA_ShowWithoutActivating));

    int clicks = 0;
    // Showing again replaces the window, so the flags are read from a fresh panel() below, not
    // from the earlier pointer.
    toast.show("t", "b", 2, [&] { ++clicks; });
    EXPECT_FALSE(toast.panel()->windowFlags() & Qt::WindowTransparentForInput);
}

TEST_F(ToastTest, ClickCallsOnceThenFadesOut) {
    int clicks = 0;
    // Ten seconds keeps the toast's own timeout out of the test: only the click can start the
    // fade.
    toast.show("t", "b", 10, [&] { ++clicks; });
    QPointer<QWidget> panel = toast.panel();
    QTest::mousePress(panel.data(), Qt::LeftButton);
    // The second press reaches the same window while it fades, and must not call the handler
    // again.
    QTest::mousePress(panel.data(), Qt::LeftButton);
    EXPECT_EQ(clicks, 1);
    EXPECT_TRUE(panel) << "still fading";
    clock.advance(HUDToast::fadeOutSeconds);
    EXPECT_FALSE(toast.panel());
    EXPECT_FALSE(panel);
}

TEST_F(ToastTest, DismissesAfterItsDurationWithAFade) {
    toast.show("t", "b", 2, nullptr);
    QPointer<QWidget> panel = toast.panel();
    // The fade starts at 2 seconds and the window goes at 2 + fadeOutSeconds; each step below
    // stops just before or exactly on one of these limits.
    clock.advance(1.99);
    EXPECT_EQ(toast.panel(), panel.data());
    clock.advance(0.01);
    EXPECT_EQ(toast.panel(), panel.data()) << "fading out";
    clock.advance(HUDToast::fadeOutSeconds - 0.01);
    EXPECT_TRUE(toast.panel());
    clock.advance(0.01);
    EXPECT_FALSE(toast.panel());
    EXPECT_FALSE(panel);
}

TEST_F(ToastTest, NewToastReplacesAtOnceAndKeepsItsOwnDuration) {
    toast.show("first", "b", 2, nullptr);
    QPointer<QWidget> first = toast.panel();
    clock.advance(0.1);
    toast.show("second", "b", 2, nullptr);
    QPointer<QWidget> second = toast.panel();
    EXPECT_NE(first.data(), second.data());
    // The old window may be deleted at once or only hidden until its deletion; both count as gone
    // from the screen.
    EXPECT_TRUE(!first || first->isHidden()) << "ordered out without a fade";
    // The clock stands at 0.1 + 1.95 = 2.05: the first toast would have ended at 2, the second
    // ends at 2.1.
    clock.advance(1.95);  // past the first toast's end
    EXPECT_EQ(toast.panel(), second.data());
    clock.advance(0.05 + HUDToast::fadeOutSeconds);
    EXPECT_FALSE(toast.panel());
}

TEST_F(ToastTest, ShowDuringFadeOutKeepsTheNewToast) {
    toast.show("first", "b", 2, nullptr);
    QPointer<QWidget> first = toast.panel();
    toast.dismiss();
    clock.advance(0.1);
    toast.show("second", "b", 3, nullptr);
    QWidget* second = toast.panel();
    // This passes the end of the first toast's fade, whose completion may destroy only its own
    // window and not clear the new one.
    clock.advance(HUDToast::fadeOutSeconds);
    EXPECT_FALSE(first);
    EXPECT_EQ(toast.panel(), second);
}

TEST_F(ToastTest, DismissWithNothingShownDoesNothing) {
    toast.dismiss();
    // Lets anything that dismiss() might have scheduled run before the check.
    clock.advance(1);
    EXPECT_FALSE(toast.panel());
}

}  // namespace
