/*
 * Checks how DockPresence counts open windows and switches its policy, and how HostedWindow keeps
 * a window's frame over closing, reopening and a change of monitor. The DockTest fixture resets
 * the shared DockPresence state around each test and records the policies reported to its sink.
 * The switch back comes a turn of the event loop later, so the counting tests call turn() before
 * they look for it. The frame tests move real windows, read their place back from the X server and
 * poll, because the window manager answers in its own time.
 */
#include "Halvor/DockPresence.h"
#include "Halvor/HostedWindow.h"

#include <gtest/gtest.h>

#include "Platform/UserDefaults.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLabel>
#include <QProcess>
#include <QScreen>
#include <QStandardPaths>
#include <QTest>

#include <functional>

using namespace halvor;

// gtest finds PrintTo through the argument's namespace, so it stands in the global one, where
// QRect lives. A failure then reads like 300,200 200x100.
void PrintTo(const QRect& r, std::ostream* os) { *os << r.x() << "," << r.y() << " " << r.width() << "x" << r.height(); }

namespace {

void turn() { QCoreApplication::processEvents(); }

class DockTest : public ::testing::Test {
protected:
    // Policies in the order the sink received them, so a test can tell a brief switch from none.
    std::vector<DockPresence::Policy> changes;
    void SetUp() override {
        DockPresence::reset();
        // The sink captures this fixture and must not be called once the fixture is gone.
        DockPresence::policySink = [this](DockPresence::Policy p) { changes.push_back(p); };
    }
    void TearDown() override { DockPresence::reset(); }
};

}  // namespace

TEST_F(DockTest, CountsOpenWindowsAndSwitchesBackOneTurnLater) {
    using P = DockPresence::Policy;
    DockPresence::windowOpened();
    DockPresence::windowOpened();
    DockPresence::windowClosed();
    turn();
    // Two opens and one close leave a count of 1, so the turn brings no switch.
    EXPECT_EQ(DockPresence::policy(), P::regular);
    DockPresence::windowClosed();
    EXPECT_EQ(DockPresence::policy(), P::regular);  // not inside the close itself
    turn();
    EXPECT_EQ(DockPresence::policy(), P::accessory);
    DockPresence::windowClosed();  // a surplus close stays at zero
    turn();
    EXPECT_EQ(DockPresence::openCount(), 0);
    // The second open and the surplus close add no entry: only a change of policy is reported.
    EXPECT_EQ(changes, (std::vector<P>{P::regular, P::accessory}));
}

TEST_F(DockTest, CloseAndOpenInOneTurnNeverBecomesAccessory) {
    DockPresence::windowOpened();
    DockPresence::windowClosed();
    DockPresence::windowOpened();
    // The close took the count to 0 and the open brought it back to 1 before the put-off switch
    // could run, so regular remains the only entry.
    turn();
    EXPECT_EQ(changes, std::vector<DockPresence::Policy>{DockPresence::Policy::regular});
    // While this returns true, the policy stays regular even with no window open.
    DockPresence::keepsDock = [] { return true; };
    DockPresence::windowClosed();
    turn();
    EXPECT_EQ(DockPresence::policy(), DockPresence::Policy::regular);
}

TEST_F(DockTest, HostedWindowsCountOnceInAnyOrder) {
    int built = 0;
    auto make = [&] {
        ++built;
        return new QLabel("content");
    };
    HostedWindow a(QSize(300, 200), "test.a", true, false, make);
    HostedWindow b(QSize(300, 200), "test.b", false, true, make);
    a.close();  // before the first show: nothing
    a.show();
    a.show();  // a visible window is not counted again
    b.show();
    EXPECT_EQ(DockPresence::openCount(), 2);
    a.window()->hide();  // hidden, not closed: showing it again does not count it twice
    a.show();
    EXPECT_EQ(DockPresence::openCount(), 2);
    a.close();
    EXPECT_FALSE(a.isVisible());
    EXPECT_EQ(DockPresence::openCount(), 1);
    b.close();
    EXPECT_EQ(DockPresence::openCount(), 0);
    a.show();  // rebuilt from the factory
    // One build for the first show of a, one for b and one for a after its close; hiding and
    // showing again built nothing.
    EXPECT_EQ(built, 3);
    a.close();
    EXPECT_EQ(DockPresence::openCount(), 0);
}

namespace {

// Where the X server has the window's client area, in root coordinates.
QRect clientOnScreen(const QWidget* window) {
    // Asks a separate program, so the answer is the server's and not Qt's own record of the
    // window. Values are root pixels, which differ from Qt's points on a 2x monitor.
    QProcess info;
    info.start("xwininfo", {"-id", QString::number(window->winId())});
    // The null rectangle matches no expected place, so a polling caller simply tries again.
    if (!info.waitForFinished(10000)) return {};
    int values[4] = {};
    const char* labels[] = {"Absolute upper-left X:", "Absolute upper-left Y:", "Width:", "Height:"};
    // Each label is matched at the start of the trimmed line and the number read after its colon,
    // so "Width: 420" gives 420. A label that never appears leaves its value 0.
    for (const QByteArray& line : info.readAllStandardOutput().split('\n'))
        for (int i = 0; i < 4; ++i)
            if (line.trimmed().startsWith(labels[i])) values[i] = line.mid(line.indexOf(':') + 1).trimmed().toInt();
    return QRect(values[0], values[1], values[2], values[3]);
}

// Shows the window and waits until the window manager has framed and placed it.
QWidget* showFramed(HostedWindow& hosted) {
    hosted.show();
    QWidget* window = hosted.window();
    // Null means the window was not exposed within 10 seconds; callers must check for it.
    if (!QTest::qWaitForWindowExposed(window, 10000)) return nullptr;
    // Until the frame is on, the outer and inner top left corners are the same point. The wait
    // ends after about 5 seconds even if they still are, so a test that depends on the frame has
    // to check it.
    for (int i = 0; i < 100 && window->frameGeometry().topLeft() == window->geometry().topLeft(); ++i)
        QTest::qWait(50);
    return window;
}

}  // namespace

// Under the test desktop's window manager, which draws a title bar and borders.
TEST_F(DockTest, FramesStayPutOverShowAndCloseCycles) {
    if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "needs the virtual desktop of make test";
    const struct {
        const char* name;
        bool resizable;
        QRect moveTo;  // client area the user leaves the window at
    } cases[] = {
        {"test.fixed", false, QRect(300, 200, 200, 100)},
        {"test.resizable", true, QRect(260, 180, 420, 260)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HostedWindow hosted(QSize(200, 100), c.name, c.resizable, false, [] { return new QLabel("x"); });
        QWidget* window = showFramed(hosted);
        ASSERT_TRUE(window);
        ASSERT_NE(window->frameGeometry().topLeft(), window->geometry().topLeft()) << "the window was not framed";
        // The fixed window keeps its size; its target has the same 200 by 100 it was made with.
        if (c.resizable) window->resize(c.moveTo.size());
        // move() places the frame's corner, while the target is the client area, so the border and
        // title bar are taken off first. With a 5 pixel border and a 25 pixel title bar, a target
        // of 300,200 becomes move(295, 175).
        window->move(c.moveTo.topLeft() - (window->geometry().topLeft() - window->pos()));
        for (int i = 0; i < 200 && clientOnScreen(window) != c.moveTo; ++i) QTest::qWait(50);
        ASSERT_EQ(clientOnScreen(window), c.moveTo) << "the window manager did not move the window";
        hosted.close();

        // Several cycles make a small error add up: mistaking the frame's corner for the client's
        // would shift the window by a title bar each time.
        for (int cycle = 0; cycle < 4; ++cycle) {
            SCOPED_TRACE(cycle);
            // Closing discards the window and showing builds a new one, so the pointer is fetched
            // again in each cycle.
            window = showFramed(hosted);
            ASSERT_TRUE(window);
            EXPECT_EQ(clientOnScreen(window), c.moveTo);
            EXPECT_EQ(window->geometry(), c.moveTo);
            hosted.close();
        }
    }
    // Kept in the one settings store, not in a file of its own.
    EXPECT_EQ(pelvane::UserDefaults::standard().string("windowFrame.test.fixed"), QString("300 200 200 100"));
    EXPECT_FALSE(QFileInfo::exists(QStandardPaths::writableLocation(QStandardPaths::ConfigLocation) + "/pelvane/windows.conf"));
}

namespace {

// Failure is not reported here; it shows in the caller's next check, when the expected effect does
// not come.
void xdotool(const QStringList& args) {
    QProcess tool;
    tool.start("xdotool", args);
    tool.waitForFinished(10000);
}

// Polls for about 10 seconds, with one last look at the end. qWait runs the event loop, without
// which Qt would not learn of the moves and sizes awaited.
bool waitFor(const std::function<bool()>& done) {
    for (int i = 0; i < 200; ++i) {
        if (done()) return true;
        QTest::qWait(50);
    }
    return done();
}

// Null when no screen has that name, which the tests take as the sign to skip.
QScreen* screenNamed(const char* name) {
    for (QScreen* screen : QGuiApplication::screens())
        if (screen->name() == name) return screen;
    return nullptr;
}

}  // namespace

// The test desktop: LEFT at 1x (root pixels 0..1920), RIGHT at 2x (root pixels 1920..3840).
TEST_F(DockTest, AWindowKeepsItsSizeInPointsAndItsMinimumOnEitherMonitor) {
    if (!screenNamed("LEFT") || !screenNamed("RIGHT")) GTEST_SKIP() << "needs the two monitors of the test desktop";
    HostedWindow hosted(QSize(300, 200), "test.scale", true, false, [] { return new QLabel("x"); });
    QWidget* window = showFramed(hosted);
    ASSERT_TRUE(window);
    window->resize(400, 300);
    // Equal numbers in points and root pixels hold only at 1x, so this also shows that the window
    // starts on the LEFT monitor.
    ASSERT_TRUE(waitFor([&] { return clientOnScreen(window).size() == QSize(400, 300); }));
    const QString id = QString::number(window->winId());

    const struct {
        const char* to;
        QPoint rootTopLeft;
        // The same 400 by 300 points in root pixels: doubled on RIGHT, unchanged on LEFT. Going
        // right and then back covers both directions of the scale change.
        QSize pixels;
    } moves[] = {{"RIGHT", {2200, 100}, {800, 600}}, {"LEFT", {300, 120}, {400, 300}}};
    for (const auto& move : moves) {
        SCOPED_TRACE(move.to);
        xdotool({"windowmove", id, QString::number(move.rootTopLeft.x()), QString::number(move.rootTopLeft.y())});
        ASSERT_TRUE(waitFor([&] { return window->screen() == screenNamed(move.to); }));
        EXPECT_TRUE(waitFor([&] { return clientOnScreen(window).size() == move.pixels; })) << clientOnScreen(window).size().width();
        EXPECT_TRUE(waitFor([&] { return window->size() == QSize(400, 300); })) << window->width() << "x" << window->height();
        // A user's drag of the border stops at the minimum, in points of this monitor.
        xdotool({"windowsize", id, "100", "80"});
        QTest::qWait(300);
        EXPECT_TRUE(waitFor([&] { return window->size() == QSize(300, 200); })) << window->width() << "x" << window->height();
        // Back to the common size, which the next move expects to find unchanged.
        window->resize(400, 300);
        ASSERT_TRUE(waitFor([&] { return clientOnScreen(window).size() == move.pixels; }));
    }
    hosted.close();
}

// A frame saved larger than the screen it comes back on (the 540-point-high 2x monitor) is brought inside it.
TEST_F(DockTest, ARestoredFrameFitsTheScreenItOpensOn) {
    QScreen* right = screenNamed("RIGHT");
    if (!right || !screenNamed("LEFT")) GTEST_SKIP() << "needs the two monitors of the test desktop";
    // Stored as x, y, width and height, before the window exists, so that its first show finds it.
    // At x 2000 it lies on RIGHT, and 580 is more than that screen's 540 points.
    pelvane::UserDefaults::standard().setString("windowFrame.test.restore", "2000 40 780 580");
    HostedWindow hosted(QSize(780, 580), "test.restore", true, false, [] { return new QLabel("x"); });
    QWidget* window = showFramed(hosted);
    ASSERT_TRUE(window);
    EXPECT_EQ(window->screen(), right);
    const QRect available = right->availableGeometry();
    // The frame with its title bar has to fit, not just the client area.
    EXPECT_TRUE(waitFor([&] { return available.contains(window->frameGeometry()); }))
        << available.height() << " " << window->frameGeometry().height();
    // In root pixels: inside the monitor's 1080 rows.
    const QRect root = clientOnScreen(window);
    EXPECT_GE(root.top(), 0);
    // QRect::bottom() is the last row inside, top + height - 1, so a monitor of 1080 rows ends at
    // 1079.
    EXPECT_LE(root.bottom(), 1079);
    EXPECT_GE(root.left(), 1920);
    hosted.close();
}
