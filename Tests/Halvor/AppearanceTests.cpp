#include "Halvor/Appearance.h"
#include "Halvor/Theme.h"
#include "Support/FakeSettingsPortal.h"
#include "Support/WaitUntil.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QMenu>
#include <QPalette>
#include <QSignalSpy>

using halvor::Appearance;
using pelvane::test::waitUntil;
namespace Theme = halvor::Theme;

// The scheme the desktop's portal gives at start and on a switch reaches the theme and the widgets'
// palette: a window or menu built before the switch follows it, and light brings back the palette it had.
TEST(Appearance, FollowsTheDesktopsSwitchWhileRunning) {
    pelvane::test::PrivateSessionBus bus;
    ASSERT_FALSE(bus.address.isEmpty());
    bus.becomeSessionBus();  // before the program's own session connection is first made
    pelvane::test::FakeSettingsPortal portal(bus.address, 1);
    ASSERT_TRUE(portal.isServing());
    const QPalette desktop = QApplication::palette();
    QMenu menu;  // built before the answer comes

    Appearance& appearance = Appearance::shared();
    ASSERT_TRUE(waitUntil([&] { return appearance.scheme() == Appearance::Scheme::dark; }, 10000)) << "read at start";
    const QColor darkWindow = Theme::resolve(Theme::Token::windowBg, Appearance::Scheme::dark);
    EXPECT_EQ(QApplication::palette().color(QPalette::Window), darkWindow);
    // A widget takes the application's palette when its event comes.
    EXPECT_TRUE(waitUntil([&] { return menu.palette().color(QPalette::Window) == darkWindow; }, 10000));
    EXPECT_EQ(menu.palette().color(QPalette::WindowText), Theme::resolve(Theme::Token::ink, Appearance::Scheme::dark));
    // The accent stays the desktop's.
    EXPECT_EQ(Theme::accent(), desktop.color(QPalette::Active, QPalette::Highlight));

    QSignalSpy changed(&appearance, &Appearance::changed);
    portal.set(2);
    EXPECT_TRUE(waitUntil([&] { return appearance.scheme() == Appearance::Scheme::light; }, 10000));
    EXPECT_GE(changed.count(), 1);
    EXPECT_NE(Theme::color(Theme::Token::windowBg), darkWindow);
    EXPECT_EQ(QApplication::palette(), desktop);
    EXPECT_TRUE(waitUntil([&] { return menu.palette().color(QPalette::Window) == desktop.color(QPalette::Window); }, 10000));

    portal.set(1);
    EXPECT_TRUE(waitUntil([&] { return appearance.scheme() == Appearance::Scheme::dark; }, 10000));
    EXPECT_TRUE(waitUntil([&] { return menu.palette().color(QPalette::Window) == darkWindow; }, 10000));
    // No preference: the desktop's own palette again, and the scheme read from it.
    portal.set(0);
    EXPECT_TRUE(waitUntil([&] { return QApplication::palette() == desktop; }, 10000));
    EXPECT_EQ(appearance.scheme(), Appearance::Scheme::light);
}
