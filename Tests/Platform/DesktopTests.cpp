// Runs on the virtual desktop of `make test`: two monitors, the right one at twice the density.
#include "Platform/ScreenSpace.h"
#include "Platform/WindowStates.h"
#include "Support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QPainter>
#include <QProcess>
#include <QScreen>
#include <QTest>
#include <QWidget>

using namespace pelvane;

namespace {

// A window's property as xprop prints it ("" when unset).
QString property(const QWidget& window, const char* name) {
    QProcess xprop;
    xprop.start("xprop", {"-id", QString::number(window.winId()), name});
    xprop.waitForFinished(10000);
    const QString out = QString::fromUtf8(xprop.readAllStandardOutput()).trimmed();
    return out.contains(" = ") ? out.section(" = ", 1) : QString();
}

bool auxiliary(const QWidget& window) {
    const QString states = property(window, "_NET_WM_STATE");
    return states.contains("_NET_WM_STATE_SKIP_TASKBAR") && states.contains("_NET_WM_STATE_SKIP_PAGER") &&
           property(window, "_NET_WM_DESKTOP") == "4294967295";
}

}  // namespace

TEST(Desktop, TwoMonitorsTheRightOneAtDoubleDensity) {
    ASSERT_TRUE(test::hasDisplay()) << "needs the virtual desktop of make test";
    const auto displays = ScreenSpace::current().displays();
    ASSERT_EQ(displays.size(), 2u);
    EXPECT_EQ(displays[0].scale, 1.0);
    EXPECT_EQ(displays[1].scale, 2.0);
    EXPECT_EQ(displays[0].frame.height(), 1080);
}

TEST(Desktop, AWindowIsShownAndGrabbedBack) {
    ASSERT_TRUE(test::hasDisplay()) << "needs the virtual desktop of make test";
    QWidget window;
    window.setWindowFlags(Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    window.setGeometry(100, 100, 200, 120);
    window.setAutoFillBackground(true);
    QPalette palette = window.palette();
    palette.setColor(QPalette::Window, QColor(10, 200, 30));
    window.setPalette(palette);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QTest::qWait(200);

    QScreen* screen = QGuiApplication::primaryScreen();
    const QImage grabbed = screen->grabWindow(0, 150, 150, 20, 20).toImage();
    ASSERT_FALSE(grabbed.isNull());
    EXPECT_EQ(grabbed.pixelColor(10, 10), QColor(10, 200, 30));
}

// On every desktop and out of the taskbar and pager, whether asked for before the window is mapped or after.
TEST(Desktop, AuxiliaryWindowStates) {
    ASSERT_TRUE(test::hasDisplay()) << "needs the virtual desktop of make test";
    QWidget before, after;
    for (QWidget* window : {&before, &after}) {
        window->setWindowFlags(Qt::Tool | Qt::FramelessWindowHint);
        window->setGeometry(100, 100, 200, 120);
    }
    ASSERT_TRUE(WindowStates::setAuxiliary(uint32_t(before.winId())));
    before.show();
    after.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&before));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&after));
    EXPECT_TRUE(QTest::qWaitFor([&] { return auxiliary(before); }, 10000)) << property(before, "_NET_WM_STATE").toStdString();
    EXPECT_FALSE(auxiliary(after));
    ASSERT_TRUE(WindowStates::setAuxiliary(uint32_t(after.winId())));
    EXPECT_TRUE(QTest::qWaitFor([&] { return auxiliary(after); }, 10000)) << property(after, "_NET_WM_STATE").toStdString();
    EXPECT_FALSE(WindowStates::setAuxiliary(0));
}
