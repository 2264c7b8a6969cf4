// The status item in the test desktop's real tray host.
#include "ShellFakes.h"
#include "Support/TestEnvironment.h"
#include "UI/MenuBarController.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QTest>

using namespace pelvane;
using namespace pelvane::test;

TEST(TrayDesktop, TheMenuOpensFromTheIconInTheTray) {
    ASSERT_TRUE(hasDisplay()) << "needs the virtual desktop of make test";
    ASSERT_TRUE(QSystemTrayIcon::isSystemTrayAvailable());
    CallLog log;
    TempSettings temp;
    FakeCoordinator coordinator(log);
    MenuBarController controller(coordinator, temp.settings, fakeNeighbours(log, std::make_shared<FakeHistory>(log)),
                                 [](const QString&, double, double) { return QIcon(); });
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
    CallLog log;
    TempSettings temp;
    FakeCoordinator coordinator(log);
    MenuBarController controller(coordinator, temp.settings, fakeNeighbours(log, std::make_shared<FakeHistory>(log)),
                                 [](const QString&, double, double) { return QIcon(); });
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
