// The status item in the test desktop's real tray host.
#include "pelvane/Support/ShellFakes.h"
#include "Support/TestEnvironment.h"
#include "UI/MenuBarController.h"

#include <gtest/gtest.h>

#include <QMenu>
#include <QProcess>
#include <QTest>

using namespace pelvane;
using namespace pelvane::test;

namespace {

// A menu controller over fakes that record what the menu asks for.
struct FakedMenu {
    CallLog log;
    TempSettings temp;
    FakeCoordinator coordinator{log};
    MenuBarController controller{coordinator, temp.settings, fakeNeighbours(log, std::make_shared<FakeHistory>(log)),
                                 [](const QString&, double, double) { return QIcon(); }};
};

}  // namespace

TEST(TrayDesktop, TheMenuOpensFromTheIconInTheTray) {
    ASSERT_TRUE(hasDisplay()) << "needs the virtual desktop of make test";
    ASSERT_TRUE(QSystemTrayIcon::isSystemTrayAvailable());
    FakedMenu faked;
    MenuBarController& controller = faked.controller;
    QRect icon;
    for (int i = 0; i < 50 && icon.isEmpty(); ++i) {
        QTest::qWait(100);
        icon = controller.statusItem().geometry();
    }
    ASSERT_FALSE(icon.isEmpty()) << "the icon never appeared in the tray";

    const QPoint centre = icon.center();
    QProcess::execute("xdotool", {"mousemove", QString::number(centre.x()), QString::number(centre.y()), "click", "1"});
    for (int i = 0; i < 30 && !controller.menu()->isVisible(); ++i) QTest::qWait(100);
    EXPECT_TRUE(controller.menu()->isVisible());
    controller.menu()->hide();
}

// The open menu holds the keyboard: its own key equivalents act, as shown beside their items.
TEST(TrayDesktop, TheMenuAnswersItsOwnKeysWhileOpen) {
    ASSERT_TRUE(hasDisplay()) << "needs the virtual desktop of make test";
    FakedMenu faked;
    CallLog& log = faked.log;
    MenuBarController& controller = faked.controller;
    controller.quitApplication = [&log] { log.add("quit"); };
    const struct {
        const char* keys;
        QString call;
    } cases[] = {{"ctrl+comma", "showSettings(-)"}, {"ctrl+q", "quit"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keys);
        log.calls.clear();
        controller.menu()->popup(QPoint(400, 300));
        ASSERT_TRUE(QTest::qWaitForWindowExposed(controller.menu(), 10000));
        // The menu takes the keyboard once the X server has mapped it: a press before that goes elsewhere.
        for (int attempt = 0; attempt < 20 && log.calls.isEmpty() && controller.menu()->isVisible(); ++attempt) {
            QProcess::execute("xdotool", {"key", c.keys});
            for (int i = 0; i < 20 && log.calls.isEmpty(); ++i) QTest::qWait(50);
        }
        EXPECT_EQ(log.calls, QStringList{c.call});
        EXPECT_FALSE(controller.menu()->isVisible());
        controller.menu()->hide();
    }
}

// At the right edge of a screen the submenus open to the left; "Capture After Delay", a submenu of a
// submenu, goes on to the left too instead of covering the main menu.
TEST(TrayDesktop, ASubmenuOfASubmenuLeavesTheMainMenuUncovered) {
    ASSERT_TRUE(hasDisplay()) << "needs the virtual desktop of make test";
    FakedMenu faked;
    MenuBarController& controller = faked.controller;
    QMenu* menu = controller.menu();
    // The bottom right of the 1x screen, as a tray there opens it.
    menu->popup(QPoint(1915, 1075));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(menu, 10000));
    const auto hover = [](const QMenu* owner, const QString& title) {
        for (QAction* action : owner->actions()) {
            if (action->text() != title) continue;
            const QPoint at = owner->mapToGlobal(owner->actionGeometry(action).center());
            xdotool({"mousemove", QString::number(at.x()), QString::number(at.y())});
            return action->menu();
        }
        return static_cast<QMenu*>(nullptr);
    };
    QMenu* screenshot = hover(menu, "Screenshot");
    ASSERT_TRUE(screenshot);
    ASSERT_TRUE(QTest::qWaitFor([&] { return screenshot->isVisible(); }, 10000));
    QTest::qWait(200);
    QMenu* delay = hover(screenshot, "Capture After Delay");
    ASSERT_EQ(delay, controller.delayMenu());
    ASSERT_TRUE(QTest::qWaitFor([&] { return delay->isVisible(); }, 10000));
    QTest::qWait(200);
    EXPECT_FALSE(delay->geometry().intersects(menu->geometry()))
        << "the delay menu covers the main menu: " << delay->geometry().x() << "," << delay->geometry().y();
    EXPECT_FALSE(delay->geometry().intersects(screenshot->geometry().adjusted(4, 0, -4, 0)));
    menu->hide();
}
