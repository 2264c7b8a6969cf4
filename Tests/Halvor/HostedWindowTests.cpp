#include "Halvor/DockPresence.h"
#include "Halvor/HostedWindow.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLabel>
#include <QSettings>
#include <QTest>

using namespace halvor;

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

TEST_F(DockTest, FramesAreRestored) {
    {
        HostedWindow fixed(QSize(200, 100), "test.fixed", false, false, [] { return new QLabel("x"); });
        fixed.show();
        fixed.window()->move(120, 140);
        QTest::qWait(50);
        fixed.close();
    }
    HostedWindow again(QSize(200, 100), "test.fixed", false, false, [] { return new QLabel("x"); });
    again.show();
    EXPECT_EQ(again.window()->pos(), QPoint(120, 140));
    EXPECT_EQ(again.window()->size(), QSize(200, 100));
    again.close();
}
