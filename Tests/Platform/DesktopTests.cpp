// Runs on the virtual desktop of `make test`: two monitors, the right one at twice the density.
#include "Platform/ScreenSpace.h"
#include "Support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QPainter>
#include <QScreen>
#include <QTest>
#include <QWidget>

using namespace pelvane;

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
