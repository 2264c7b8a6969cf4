// Which windows can be picked and where they are, over fake server answers.
#include "Capture/Image/WindowGeometry.h"
#include "Capture/Image/WindowPicker.h"
#include "Platform/WindowList.h"

#include <gtest/gtest.h>

#include <QFile>
#include <unistd.h>

using namespace pelvane;

namespace {

// A baseline that the filter keeps while desktop 0 is current. Ids set the other values: window 1
// has pid 501 and class "App1", so no pid matches the own pids used below.
WindowProperties window(uint32_t id, QRect frame = QRect(0, 0, 300, 200)) {
    WindowProperties p;
    p.id = id;
    p.pid = 500 + id;
    p.className = QStringLiteral("App%1").arg(id);
    p.frame = frame;
    p.desktop = 0;
    return p;
}

}  // namespace

// Ids rise from back to front, so the expected list runs downwards. Each dropped window differs
// from the baseline in one property, which ties a failure to one rule.
TEST(WindowListFilter, KeepsPickableWindowsFrontToBack) {
    const uint32_t ownPid = 42;
    std::vector<WindowProperties> backToFront;
    auto add = [&](uint32_t id, auto change) {
        WindowProperties p = window(id);
        change(p);
        backToFront.push_back(p);
    };
    add(1, [](WindowProperties&) {});                                          // kept
    add(2, [](WindowProperties& p) { p.types = {"DOCK"}; });
    add(3, [](WindowProperties& p) { p.types = {"DESKTOP"}; });
    add(4, [&](WindowProperties& p) { p.pid = ownPid; });
    add(5, [](WindowProperties& p) { p.hidden = true; });
    add(6, [](WindowProperties& p) { p.viewable = false; });
    add(7, [](WindowProperties& p) { p.opacity = 0; });
    // About half of the full 0xffffffff; a window is dropped for opacity 0, not for being
    // translucent.
    add(8, [](WindowProperties& p) { p.opacity = 0x7fffffff; });               // kept: partly opaque
    add(9, [](WindowProperties& p) { p.desktop = 1; });
    add(10, [](WindowProperties& p) { p.desktop = 0xFFFFFFFF; });              // kept: on every desktop
    add(11, [](WindowProperties& p) { p.types = {"_KDE_NET_WM_WINDOW_TYPE_OVERRIDE", "DIALOG"}; });  // kept
    add(12, [](WindowProperties& p) { p.types = {"NOTIFICATION"}; });
    // A missing pid must not count as the caller's own.
    add(13, [](WindowProperties& p) { p.types = {"UTILITY"}; p.pid.reset(); });  // kept: no pid
    add(14, [](WindowProperties& p) { p.types = {"TOOLTIP"}; });

    const std::vector<WindowEntry> kept = WindowList::filter(backToFront, ownPid, 0);
    std::vector<uint32_t> ids;
    for (const WindowEntry& e : kept) ids.push_back(e.id);
    EXPECT_EQ(ids, (std::vector<uint32_t>{13, 11, 10, 8, 1}));
    // The last entry is the backmost window, id 1, with its class as its name.
    EXPECT_EQ(kept.back().appName, "App1");
    EXPECT_EQ(kept.back().frame, QRect(0, 0, 300, 200));

    // Without a current desktop every desktop counts.
    EXPECT_EQ(WindowList::filter({window(20), [] { auto p = window(21); p.desktop = 3; return p; }()}, ownPid,
                                 std::nullopt).size(), 2u);
}

// An empty class falls back to the name of the process with that pid. With no pid either, the name
// is empty but the window is still kept.
TEST(WindowListFilter, NamesFallBackToTheProcessThenToNothing) {
    QFile comm("/proc/self/comm");
    ASSERT_TRUE(comm.open(QIODevice::ReadOnly));
    // The kernel ends comm with a newline, which trimmed() removes.
    const QString self = QString::fromUtf8(comm.readAll()).trimmed();

    WindowProperties classless = window(1);
    classless.className.clear();
    classless.pid = uint32_t(getpid());
    WindowProperties anonymous = window(2);
    anonymous.className.clear();
    anonymous.pid.reset();
    // The own pid is given as 1, because the first window carries this test's real pid and would
    // otherwise be dropped as its own.
    const std::vector<WindowEntry> kept = WindowList::filter({classless, anonymous}, 1, 0);
    ASSERT_EQ(kept.size(), 2u);
    // The order is reversed, so the first window passed in is at index 1.
    EXPECT_EQ(kept[1].appName, self);
    EXPECT_EQ(kept[0].appName, "");
}

// Two monitors as on the test desktop: the primary on the left at 1×, the right one shown by Qt at 2×.
TEST(WindowPickerCandidates, FramesBecomeGlobalPointsAndSmallWindowsDrop) {
    // Each monitor pairs its pixel rectangle with its rectangle in points and its scale: 1920
    // pixels on the right one span 960 points.
    const WindowGeometry geometry({{QRect(0, 0, 1920, 1080), QRectF(0, 0, 1920, 1080), 1},
                                   {QRect(1920, 0, 1920, 1080), QRectF(1920, 0, 960, 540), 2}},
                                  ScreenSpace(QRectF(0, 0, 1920, 1080)));
    // The limit is 40 points a side, not pixels. 39 pixels at 1× is too narrow and 40 just fits;
    // at 2×, 80 pixels make 40 points and pass, while 79 make 39.5 and drop.
    const std::vector<WindowEntry> entries = {
        {1, "Left", QRect(100, 100, 302, 226)},
        {2, "Right", QRect(2200, 100, 402, 326)},
        {3, "Narrow", QRect(10, 10, 39, 300)},
        {4, "Square", QRect(10, 10, 40, 40)},
        {5, "RightSquare", QRect(2000, 10, 80, 80)},
        {6, "RightShort", QRect(2000, 10, 300, 79)},
    };
    const std::vector<WindowPicker::Target> targets = WindowPicker::candidates(entries, geometry);
    ASSERT_EQ(targets.size(), 4u);
    // Y counts upwards from the bottom of the primary: the lower edge is at 100 + 226 = 326 from
    // the top, so y is 1080 - 326 = 754.
    EXPECT_EQ(targets[0], (WindowPicker::Target{1, "Left", Rect(100, 1080 - 326, 302, 226)}));
    // Offsets within the right monitor are halved: x is 1920 + (2200 - 1920) / 2 = 2060, the top
    // is 100 / 2 = 50, and the size is 201 by 163.
    EXPECT_EQ(targets[1], (WindowPicker::Target{2, "Right", Rect(2060, 1080 - 50 - 163, 201, 163)}));
    EXPECT_EQ(targets[2].windowID, 4u);
    EXPECT_EQ(targets[3], (WindowPicker::Target{5, "RightSquare", Rect(1960, 1080 - 5 - 40, 40, 40)}));
    EXPECT_EQ(geometry.scale(QRect(2200, 100, 402, 326)), 2);
    // A window across both monitors belongs to the one holding its centre.
    EXPECT_EQ(geometry.scale(QRect(1800, 100, 400, 300)), 2);
    // This centre is at x 1700 + 200 = 1900, left of the border at 1920; the window before it has
    // its centre at 2000, right of it.
    EXPECT_EQ(geometry.scale(QRect(1700, 100, 400, 300)), 1);
}
