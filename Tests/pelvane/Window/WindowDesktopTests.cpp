// Real windows of another client on the test desktop: two monitors side by side on one 3840 × 1080 X
// screen (the primary on the left), the right one shown by Qt at 2×, managed by openbox.
#include "Capture/Image/WindowCapture.h"
#include "Capture/Image/WindowPicker.h"
#include "Capture/Image/WindowPickerWindow.h"
#include "Models/AppError.h"
#include "Models/AppEvents.h"
#include "Models/AppSettings.h"
#include "Platform/KeyTable.h"
#include "Platform/ScreenSpace.h"
#include "Platform/UserDefaults.h"
#include "Platform/WindowList.h"
#include "Support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QWidget>

using namespace pelvane;
using Target = WindowPicker::Target;

namespace {

// openbox's decorations around every test window: left, right, top (title bar), bottom.
struct Extents {
    int left = 0, right = 0, top = 0, bottom = 0;
};

// Reads the text after the first equals sign, so a reply ending in "= 1, 1, 24, 1" becomes left 1,
// right 1, top 24, bottom 1. A reply without exactly four values gives all zeros, which
// allListed() takes to mean that the window is not framed yet.
Extents extentsOf(uint32_t window) {
    QProcess xprop;
    xprop.start("xprop", {"-id", QString::number(window), "_NET_FRAME_EXTENTS"});
    xprop.waitForFinished();
    const QString out = QString::fromUtf8(xprop.readAllStandardOutput());
    const QStringList values = out.section('=', 1).split(',', Qt::SkipEmptyParts);
    if (values.size() != 4) return {};
    return {values[0].trimmed().toInt(), values[1].trimmed().toInt(), values[2].trimmed().toInt(), values[3].trimmed().toInt()};
}

// Blocks until the tool has exited. By then the input has been sent, but Qt has not necessarily
// handled it, so tests wait for the effect afterwards.
void xdotool(const QStringList& args) {
    QProcess p;
    p.start("xdotool", args);
    p.waitForFinished();
}

// The windows of the fixture program, each "Class,x,y,width,height,RRGGBB[,argb]".
class Fixture {
public:
    explicit Fixture(const QStringList& windows) {
        process_.start(WINDOW_FIXTURE, windows);
        EXPECT_TRUE(process_.waitForStarted());
        EXPECT_TRUE(process_.waitForReadyRead(30000));
        // The program answers with a single line whose first word is skipped; the window ids
        // follow it. Tests rely on them being in the order of the arguments, so ids[0] belongs to
        // the first description.
        const QStringList ready = QString::fromUtf8(process_.readLine()).trimmed().split(' ');
        for (qsizetype i = 1; i < ready.size(); ++i) ids.push_back(ready[i].toUInt());
        EXPECT_EQ(ids.size(), size_t(windows.size()));
        // Wait until the window manager has framed and listed them all.
        EXPECT_TRUE(QTest::qWaitFor([&] { return allListed(); }, 30000)) << "windows never listed";
    }
    // Closing the input lets the program end by itself; after three seconds it is killed, so its
    // windows do not linger into the next test.
    ~Fixture() {
        process_.closeWriteChannel();
        if (!process_.waitForFinished(3000)) process_.kill();
    }

    // Sends one line and waits for the reply, which is drained so that it does not mix with the
    // reply to a later command. The number in a command such as "raise 0" is the window's position
    // in the constructor's list.
    void command(const QString& line) {
        process_.write(line.toUtf8() + '\n');
        EXPECT_TRUE(process_.waitForReadyRead(3000));
        process_.readAll();
        QTest::qWait(150);  // the window manager's turn
    }

    // Returns a copy, which stays valid when the caller replaces its list of targets.
    static std::optional<Target> find(const std::vector<Target>& targets, uint32_t id) {
        for (const Target& t : targets)
            if (t.windowID == id) return t;
        return std::nullopt;
    }
    // A smaller index is nearer the front. The -1 for a missing window is below every real index,
    // so comparing two positions only makes sense when both windows are present.
    static qsizetype indexOf(const std::vector<Target>& targets, uint32_t id) {
        for (size_t i = 0; i < targets.size(); ++i)
            if (targets[i].windowID == id) return qsizetype(i);
        return -1;
    }

    std::vector<uint32_t> ids;

private:
    // A window counts once it is both in the list and has a title bar. The id is compared first,
    // so xprop is started only for matching entries and not for every window on the desktop.
    bool allListed() {
        WindowList list;
        const std::vector<WindowEntry> entries = list.onScreen(0);
        for (uint32_t id : ids) {
            bool framed = false;
            for (const WindowEntry& e : entries) framed = framed || (e.id == id && extentsOf(id).top > 0);
            if (!framed) return false;
        }
        return true;
    }

    QProcess process_;
};

WindowCapture::Result grabWindow(uint32_t id, WindowCapture::Options options) {
    QFuture<WindowCapture::Result> future = WindowCapture::capture(id, options);
    // The wait keeps the event loop running while the capture is in progress. If the capture
    // failed, result() below rethrows its exception into the calling test.
    EXPECT_TRUE(QTest::qWaitFor([&] { return future.isFinished(); }, 60000));
    return future.result();
}

// No background, no padding and no shadow: the result is the window's own pixels, decorations
// included.
const WindowCapture::Options bare{std::nullopt, 0, false};

class WindowDesktop : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no fixture program is
    // started without a display.
    void SetUp() override { ASSERT_TRUE(test::hasDisplay()) << "needs the virtual desktop of make test"; }
};

}  // namespace

TEST_F(WindowDesktop, ListsOtherWindowsFrontToBackInGlobalPoints) {
    // Red and Green overlap from (250, 150) on, and Blue starts beyond x = 1920, on the right
    // monitor. Narrow and Square differ by one pixel in width to sit on either side of the size
    // limit; their sizes count on decorations that add 2 pixels across and 25 down.
    Fixture fixture({"Red,100,100,300,200,ff0000", "Green,250,150,300,200,00ff00", "Blue,2200,100,400,300,0000ff",
                     "Narrow,800,600,37,15,808080", "Square,900,600,38,15,808080"});
    const uint32_t red = fixture.ids[0], green = fixture.ids[1], blue = fixture.ids[2];
    // One of this process's own windows is never offered.
    QWidget own;
    // Shown and exposed before listing, so its absence from the targets comes from its owner and
    // not from being hidden.
    own.setGeometry(700, 300, 200, 200);
    own.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&own));

    std::vector<Target> targets = WindowPicker::onScreenWindows();
    // Checked fatally because the optionals are dereferenced further down.
    ASSERT_TRUE(Fixture::find(targets, red) && Fixture::find(targets, green) && Fixture::find(targets, blue));
    EXPECT_LT(Fixture::indexOf(targets, green), Fixture::indexOf(targets, red)) << "mapped later, so in front";
    EXPECT_FALSE(Fixture::find(targets, uint32_t(own.winId())));
    for (const Target& t : targets) EXPECT_NE(t.appName, "trayer") << "the dock is no candidate";
    // 39 × 40 pixels at 1× is too small; 40 × 40 is enough.
    EXPECT_FALSE(Fixture::find(targets, fixture.ids[3]));
    ASSERT_TRUE(Fixture::find(targets, fixture.ids[4]));
    EXPECT_EQ(Fixture::find(targets, fixture.ids[4])->frame.size, (Size{40, 40}));

    // Frames include the decorations; y grows upwards from the primary's bottom edge.
    const Extents e = extentsOf(red);
    // The fixture position is the outer corner of the frame, so only the size grows. With
    // decorations of 2 by 25 pixels the frame is 302 × 225, and its bottom edge lies at 1080 - 100
    // - 225 = 755.
    const int frameWidth = 300 + e.left + e.right, frameHeight = 200 + e.top + e.bottom;
    EXPECT_EQ(*Fixture::find(targets, red), (Target{red, "Red", Rect(100, 1080 - 100 - frameHeight, frameWidth, frameHeight)}));
    // On the right monitor a point is two pixels.
    const Target right = *Fixture::find(targets, blue);
    // Blue starts 280 pixels into the right monitor, which is 140 points, so x is 2060. A frame
    // 325 pixels high is 162.5 points, which puts the bottom edge at 1080 - 50 - 162.5 = 867.5.
    // The extents measured on Red serve here too, as both windows have the same decorations.
    const int blueWidth = 400 + e.left + e.right, blueHeight = 300 + e.top + e.bottom;
    EXPECT_EQ(right.frame, Rect(1920 + 280 / 2.0, 1080 - 50 - blueHeight / 2.0, blueWidth / 2.0, blueHeight / 2.0));
    EXPECT_EQ(right.appName, "Blue");

    fixture.command("raise 0");
    // The list is a snapshot, so the new stacking order shows only after asking again.
    targets = WindowPicker::onScreenWindows();
    EXPECT_LT(Fixture::indexOf(targets, red), Fixture::indexOf(targets, green));

    // A minimised window is not on screen.
    xdotool({"windowminimize", "--sync", QString::number(green)});
    EXPECT_TRUE(QTest::qWaitFor([&] { return !Fixture::find(WindowPicker::onScreenWindows(), green); }, 30000));
    EXPECT_TRUE(Fixture::find(WindowPicker::onScreenWindows(), red));
}

TEST_F(WindowDesktop, CapturesTheWholeWindowEvenWhereCoveredOrOffScreen) {
    Fixture fixture({"Red,100,100,300,200,ff0000", "Green,250,150,300,200,00ff00"});
    const uint32_t red = fixture.ids[0];
    const Extents e = extentsOf(red);
    // Expected size of every capture in this test: client area plus decorations, however much of
    // the window is visible.
    const QSize frame(300 + e.left + e.right, 200 + e.top + e.bottom);

    WindowCapture::Result result = grabWindow(red, bare);
    EXPECT_EQ(result.scale, 1);
    ASSERT_EQ(result.image.size(), frame);
    EXPECT_EQ(result.image.pixelColor(e.left + 10, e.top + 10), QColor(255, 0, 0));
    // Green covers the red window's lower right part on screen.
    EXPECT_EQ(result.image.pixelColor(e.left + 290, e.top + 190), QColor(255, 0, 0));
    EXPECT_NE(result.image.pixelColor(e.left, 2), QColor(255, 0, 0)) << "the title bar is part of the window";

    // Mostly beyond the left edge of the screen.
    fixture.command("move 0 -250 100");
    // With its left edge at -250, about 50 columns of the frame remain on screen. The point
    // checked below lies near x = -230, outside the screen, and must still be red.
    result = grabWindow(red, bare);
    ASSERT_EQ(result.image.size(), frame);
    EXPECT_EQ(result.image.pixelColor(e.left + 20, e.top + 100), QColor(255, 0, 0));
}

TEST_F(WindowDesktop, WindowOnTheDoubleDensityMonitorGetsScaledPadding) {
    Fixture fixture({"Blue,2200,100,400,300,0000ff"});
    const Extents e = extentsOf(fixture.ids[0]);
    const QSize frame(400 + e.left + e.right, 300 + e.top + e.bottom);
    const WindowCapture::Result result = grabWindow(fixture.ids[0], {QColor(255, 255, 255), 20, true});
    EXPECT_EQ(result.scale, 2);
    // The window keeps its physical pixels while the padding is given in points: 20 points at 2×
    // are 40 pixels a side, 80 in each direction.
    ASSERT_EQ(result.image.size(), frame + QSize(80, 80));
    EXPECT_EQ(result.image.pixelColor(0, 0), QColor(255, 255, 255));
    EXPECT_EQ(result.image.pixelColor(40 + e.left + 200, 40 + e.top + 150), QColor(0, 0, 255));
    // The shadow darkens the background under the window, not above it.
    EXPECT_LT(result.image.pixelColor(40 + frame.width() / 2, 40 + frame.height() + 10).red(), 250);
    EXPECT_EQ(result.image.pixelColor(40 + frame.width() / 2, 2), QColor(255, 255, 255));
}

TEST_F(WindowDesktop, TransparentPartsOfAnArgbWindowStayTransparent) {
    Fixture fixture({"Glass,500,100,200,150,00ff00,argb"});
    const Extents e = extentsOf(fixture.ids[0]);
    const WindowCapture::Result bareResult = grabWindow(fixture.ids[0], bare);
    ASSERT_EQ(bareResult.image.size(), QSize(200 + e.left + e.right, 150 + e.top + e.bottom));
    EXPECT_EQ(bareResult.image.pixelColor(e.left + 100, e.top + 75), QColor(0, 255, 0));
    // Four pixels in from the left edge this window is clear, while its middle is opaque green.
    // The same point is read again below on a red background, where it must take the full
    // background colour even with no padding.
    EXPECT_EQ(bareResult.image.pixelColor(e.left + 4, e.top + 70).alpha(), 0);

    const WindowCapture::Result onRed = grabWindow(fixture.ids[0], {QColor(255, 0, 0), 0, false});
    EXPECT_EQ(onRed.image.pixelColor(e.left + 4, e.top + 70), QColor(255, 0, 0));
}

TEST_F(WindowDesktop, ClosedWindowFailsWithTheUserFacingText) {
    Fixture fixture({"Red,100,100,300,200,ff0000"});
    fixture.command("close 0");
    // A window that was just closed and an id that belongs to no window must end in the same
    // error.
    for (uint32_t id : {fixture.ids[0], uint32_t(0x7ffffff0)}) {
        QFuture<WindowCapture::Result> future = WindowCapture::capture(id, bare);
        ASSERT_TRUE(QTest::qWaitFor([&] { return future.isFinished(); }, 60000));
        try {
            // The failure travels inside the future and is thrown only here, so the next line runs
            // only when a capture wrongly succeeded.
            future.result();
            ADD_FAILURE() << "captured a closed window";
        } catch (const AppError& error) {
            EXPECT_EQ(error.kind(), AppError::Kind::captureFailed);
            ASSERT_TRUE(error.underlying());
            // The cause is held by base type; the cast confirms the concrete type before its
            // domain, code and text are compared.
            const auto* system = dynamic_cast<const SystemError*>(error.underlying());
            ASSERT_TRUE(system);
            EXPECT_EQ(system->domain(), "pelvane");
            EXPECT_EQ(system->code(), -110);
            EXPECT_EQ(system->localizedDescription(), "That window closed before it could be captured.");
        }
    }
}

class PickerDesktop : public WindowDesktop {
protected:
    // Built in order of dependence: the settings use the store and the picker uses the settings.
    // The members are declared in the same order, so they are destroyed in reverse and none
    // outlives what it refers to.
    void SetUp() override {
        WindowDesktop::SetUp();
        store = std::make_unique<UserDefaults>(dir.filePath("settings.json"));
        settings = std::make_unique<AppSettings>(*store, dir.filePath("autostart.desktop"));
        picker = std::make_unique<WindowPicker>(*settings);
        QObject::connect(&AppEvents::shared(), &AppEvents::overlayDidPresent, [this] { ++presented; });
        QObject::connect(&AppEvents::shared(), &AppEvents::overlayDidDismiss, [this] { ++dismissed; });
    }

    // Begins a pick and records its outcome in the members. It returns once each panel is exposed,
    // so that pointer and key events sent afterwards have a window to land on.
    void start() {
        calls = 0;
        picker->pick([this](std::optional<Target> target, uint64_t flags) {
            ++calls;
            picked = target;
            pickedFlags = flags;
            // Evaluated inside the callback, because the panels must be gone before the caller
            // hears of the choice, not some time after.
            panelsGoneFirst = picker->windows().empty();
            // A QPointer becomes null when its panel is deleted, so deleted and hidden panels both
            // count as gone.
            for (const auto& panel : panels) panelsGoneFirst = panelsGoneFirst && (!panel || !panel->isVisible());
        });
        panels.clear();
        for (WindowPickerWindow* w : picker->windows()) panels.emplace_back(w);
        for (WindowPickerWindow* w : picker->windows()) ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
    }

    QTemporaryDir dir;
    std::unique_ptr<UserDefaults> store;
    std::unique_ptr<AppSettings> settings;
    std::unique_ptr<WindowPicker> picker;
    std::vector<QPointer<WindowPickerWindow>> panels;
    // start() resets calls for each pick, whereas presented and dismissed add up over the whole
    // test.
    int calls = 0, presented = 0, dismissed = 0;
    std::optional<Target> picked;
    // Starts at a value the tests do not expect, so a zero later proves that the callback wrote
    // it.
    uint64_t pickedFlags = 99;
    bool panelsGoneFirst = false;
};

TEST_F(PickerDesktop, HoverAndClickPickTheFrontWindowWithTheModifiers) {
    Fixture fixture({"Red,100,100,300,200,ff0000", "Green,250,150,300,200,00ff00"});
    // Parked below Red, whose frame ends near y = 325, so nothing is under the pointer when the
    // pick starts.
    xdotool({"mousemove", "150", "400"});
    start();
    EXPECT_EQ(picker->windows().size(), QGuiApplication::screens().size());
    EXPECT_EQ(presented, 1);

    // Where the two overlap, the one in front wins.
    xdotool({"mousemove", "350", "250"});
    // The point (350, 250) lies in both frames, while (150, 150) further down lies only in Red's.
    ASSERT_TRUE(QTest::qWaitFor([&] { return picker->hovered() && picker->hovered()->windowID == fixture.ids[1]; }, 30000));
    EXPECT_EQ(picker->pointerScreen(), QGuiApplication::primaryScreen());
    xdotool({"mousemove", "150", "150"});
    ASSERT_TRUE(QTest::qWaitFor([&] { return picker->hovered() && picker->hovered()->windowID == fixture.ids[0]; }, 30000));

    // One run holds Shift, clicks and releases, so the key is down when the button event arrives.
    xdotool({"keydown", "shift", "click", "1", "keyup", "shift"});
    ASSERT_TRUE(QTest::qWaitFor([&] { return calls == 1; }, 30000));
    ASSERT_TRUE(picked);
    EXPECT_EQ(picked->windowID, fixture.ids[0]);
    EXPECT_EQ(picked->appName, "Red");
    // Only the bits within the mask are compared here; the click without Shift below must give a
    // plain zero.
    EXPECT_EQ(pickedFlags & KeyTable::shortcutMask, KeyTable::shiftFlag);
    EXPECT_TRUE(panelsGoneFirst);
    EXPECT_EQ(dismissed, 1);

    // Without Shift the flags are empty; the callback runs once.
    start();
    xdotool({"mousemove", "350", "250", "click", "1"});
    ASSERT_TRUE(QTest::qWaitFor([&] { return calls == 1; }, 30000));
    EXPECT_EQ(picked->windowID, fixture.ids[1]);
    EXPECT_EQ(pickedFlags, 0u);
    // Finishing again after the pick has ended must do nothing, so the count stays at 1.
    picker->finish(std::nullopt, 0);
    EXPECT_EQ(calls, 1);
}

TEST_F(PickerDesktop, OnlyThePrimaryButtonPicks) {
    Fixture fixture({"Red,100,100,300,200,ff0000"});
    xdotool({"mousemove", "150", "400"});
    start();
    xdotool({"mousemove", "200", "200"});
    ASSERT_TRUE(QTest::qWaitFor([&] { return picker->hovered() && picker->hovered()->windowID == fixture.ids[0]; }, 3000));
    // Right, middle, and a wheel step over the hovered window.
    for (const char* button : {"3", "2", "4"}) xdotool({"click", button});
    // That nothing happens cannot be awaited by a condition, so a fixed pause gives a wrong pick
    // time to arrive.
    QTest::qWait(300);
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(picker->isPicking());

    // The primary click then shows that the ignored buttons left the picker working.
    xdotool({"click", "1"});
    ASSERT_TRUE(QTest::qWaitFor([&] { return calls == 1; }, 3000));
    ASSERT_TRUE(picked);
    EXPECT_EQ(picked->windowID, fixture.ids[0]);
}

TEST_F(PickerDesktop, ClickOnNothingGoesOnAndEscapeCancels) {
    Fixture fixture({"Red,100,100,300,200,ff0000"});
    xdotool({"mousemove", "1200", "900"});
    start();
    xdotool({"click", "1"});
    QTest::qWait(300);
    EXPECT_EQ(calls, 0);
    EXPECT_FALSE(picker->hovered());
    EXPECT_TRUE(picker->isPicking());

    // The global Escape hot key.
    emit AppEvents::shared().overlayEscape();
    // No wait is needed: the callback has already run when the emit returns.
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(picked);
    EXPECT_EQ(pickedFlags, 0u);
    EXPECT_TRUE(panelsGoneFirst);

    // Escape typed on the keyboard reaches the panel that has focus.
    start();
    xdotool({"mousemove", "1200", "900"});
    QTest::qWait(100);
    xdotool({"key", "Escape"});
    ASSERT_TRUE(QTest::qWaitFor([&] { return calls == 1; }, 30000));
    EXPECT_FALSE(picked);
    // Both picks were cancelled, and each presentation must still be matched by a dismissal.
    EXPECT_EQ(presented, dismissed);
}

TEST_F(PickerDesktop, SecondPickCancelsTheFirstAndTheHintFollowsTheSetting) {
    Fixture fixture({"Red,100,100,300,200,ff0000"});
    int firstCalls = 0;
    // Begins with a target in it, so finding it empty later proves that the first callback was
    // given none.
    std::optional<Target> firstTarget = Target{};
    picker->pick([&](std::optional<Target> target, uint64_t) {
        ++firstCalls;
        firstTarget = target;
    });
    // Calls pick() while the first one is still open. The first callback must have run by the time
    // this returns, and the panel count checked below shows that the old panels were replaced and
    // not added to.
    start();
    EXPECT_EQ(firstCalls, 1);
    EXPECT_FALSE(firstTarget);
    EXPECT_EQ(picker->windows().size(), QGuiApplication::screens().size());

    EXPECT_EQ(picker->hintText(), "Click a window   ·   Hold Shift for a transparent background   ·   Esc to cancel");
    // Changed while the pick is open: the hint is built from the current setting, and Shift offers
    // the opposite of it.
    settings->setWindowTransparent(true);
    EXPECT_EQ(picker->hintText(), "Click a window   ·   Hold Shift for the colour background   ·   Esc to cancel");

    // The hint follows the pointer to the other screen.
    xdotool({"mousemove", "2500", "500"});
    ASSERT_TRUE(QTest::qWaitFor([&] { return picker->pointerScreen() && picker->pointerScreen() != QGuiApplication::primaryScreen(); }, 30000));
    picker->finish(std::nullopt, 0);
    EXPECT_EQ(calls, 1);
}

// The hovered window is labelled once, on its own screen: the other screen's panel looks as it does with
// nothing hovered, where before it showed the label pushed against its edge.
TEST_F(PickerDesktop, TheLabelShowsOnlyOnTheWindowsScreen) {
    Fixture fixture({"Red,100,100,300,200,ff0000"});
    xdotool({"mousemove", "1200", "900"});
    start();
    WindowPickerWindow *left = nullptr, *right = nullptr;
    // The conditional chooses which of the two pointers is assigned, so with a single screen right
    // stays null and the test is skipped.
    for (WindowPickerWindow* panel : picker->windows())
        (panel->pickerScreen() == QGuiApplication::primaryScreen() ? left : right) = panel;
    if (!left || !right) GTEST_SKIP() << "needs the two monitors of the test desktop";
    // The reference picture is taken only once the pointer is known to be on the left screen;
    // otherwise the right panel could still be showing the hint, and the later comparison would
    // fail for that reason.
    ASSERT_TRUE(QTest::qWaitFor([&] { return picker->pointerScreen() == left->pickerScreen(); }, 30000));
    ASSERT_FALSE(picker->hovered());
    const QImage rightUnhovered = right->grab().toImage();

    xdotool({"mousemove", "200", "200"});
    ASSERT_TRUE(QTest::qWaitFor([&] { return picker->hovered() && picker->hovered()->windowID == fixture.ids[0]; }, 30000));
    EXPECT_EQ(right->grab().toImage(), rightUnhovered) << "the label shows on the other screen";

    // On the window's own screen the pill sits over the window, 12 points above its bottom edge.
    const Target& red = *picker->hovered();
    // The frame is in global points with y upwards. toQt() turns it to Qt's downward y, and
    // subtracting the panel's origin makes it local to the panel, so bottom() - 12 is a position
    // above the lower edge.
    const QRectF local = ScreenSpace::current().toQt(red.frame).translated(-QPointF(left->geometry().topLeft()));
    const QString label = QStringLiteral("Red · %1 × %2").arg(int(red.frame.width())).arg(int(red.frame.height()));
    const QRect pill = left->pillRect(label, local.center().x(), local.bottom() - 12);
    const QImage shown = left->grab().toImage();
    // Six pixels in from the pill's left end at mid height. The primary monitor is at 1×, so panel
    // coordinates index the grabbed image directly.
    const QColor inside = shown.pixelColor(pill.left() + 6, pill.center().y());
    EXPECT_LT(inside.red(), 130) << "no dark pill over the red window: " << qPrintable(inside.name());
    EXPECT_LT(inside.green(), 40);
    picker->finish(std::nullopt, 0);
}
