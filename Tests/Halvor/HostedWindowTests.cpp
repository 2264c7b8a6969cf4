#include "Halvor/DockPresence.h"
#include "Halvor/HostedWindow.h"

#include <gtest/gtest.h>

#include "Platform/UserDefaults.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLabel>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>

using namespace halvor;

void PrintTo(const QRect& r, std::ostream* os) { *os << r.x() << "," << r.y() << " " << r.width() << "x" << r.height(); }

namespace {

void turn() { QCoreApplication::processEvents(); }

class DockTest : public ::testing::Test {
protected:
    std::vector<DockPresence::Policy> changes;
    void SetUp() override {
        DockPresence::reset();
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
    EXPECT_EQ(DockPresence::policy(), P::regular);
    DockPresence::windowClosed();
    EXPECT_EQ(DockPresence::policy(), P::regular);  // not inside the close itself
    turn();
    EXPECT_EQ(DockPresence::policy(), P::accessory);
    DockPresence::windowClosed();  // a surplus close stays at zero
    turn();
    EXPECT_EQ(DockPresence::openCount(), 0);
    EXPECT_EQ(changes, (std::vector<P>{P::regular, P::accessory}));
}

TEST_F(DockTest, CloseAndOpenInOneTurnNeverBecomesAccessory) {
    DockPresence::windowOpened();
    DockPresence::windowClosed();
    DockPresence::windowOpened();
    turn();
    EXPECT_EQ(changes, std::vector<DockPresence::Policy>{DockPresence::Policy::regular});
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
    EXPECT_EQ(built, 3);
    a.close();
    EXPECT_EQ(DockPresence::openCount(), 0);
}

namespace {

// Where the X server has the window's client area, in root coordinates.
QRect clientOnScreen(const QWidget* window) {
    QProcess info;
    info.start("xwininfo", {"-id", QString::number(window->winId())});
    if (!info.waitForFinished(10000)) return {};
    int values[4] = {};
    const char* labels[] = {"Absolute upper-left X:", "Absolute upper-left Y:", "Width:", "Height:"};
    for (const QByteArray& line : info.readAllStandardOutput().split('\n'))
        for (int i = 0; i < 4; ++i)
            if (line.trimmed().startsWith(labels[i])) values[i] = line.mid(line.indexOf(':') + 1).trimmed().toInt();
    return QRect(values[0], values[1], values[2], values[3]);
}

// Shows the window and waits until the window manager has framed and placed it.
QWidget* showFramed(HostedWindow& hosted) {
    hosted.show();
    QWidget* window = hosted.window();
    if (!QTest::qWaitForWindowExposed(window, 10000)) return nullptr;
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
        if (c.resizable) window->resize(c.moveTo.size());
        window->move(c.moveTo.topLeft() - (window->geometry().topLeft() - window->pos()));
        for (int i = 0; i < 200 && clientOnScreen(window) != c.moveTo; ++i) QTest::qWait(50);
        ASSERT_EQ(clientOnScreen(window), c.moveTo) << "the window manager did not move the window";
        hosted.close();

        for (int cycle = 0; cycle < 4; ++cycle) {
            SCOPED_TRACE(cycle);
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
