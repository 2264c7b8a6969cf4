// Runs on the virtual desktop of `make test`: two monitors, the right one at twice the density.
#include "Platform/AudioCapture.h"
#include "Platform/ScreenSpace.h"
#include "Platform/ScreenStream.h"
#include "Platform/WindowStates.h"
#include "Support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QPainter>
#include <QProcess>
#include <QScreen>
#include <QTest>
#include <QWidget>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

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

// Calls `stop` on `threads` threads at once; how many of the calls threw.
int failedStops(const std::function<void()>& stop, int threads) {
    std::atomic<int> waiting{threads}, failed{0};
    std::vector<std::thread> stoppers;
    for (int i = 0; i < threads; ++i)
        stoppers.emplace_back([&] {
            for (--waiting; waiting > 0;) std::this_thread::yield();
            try {
                stop();
            } catch (const std::exception&) {
                ++failed;
            }
        });
    for (std::thread& stopper : stoppers) stopper.join();
    return failed;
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

// A recording that ends while it is torn down stops its capture from several threads at once: each call
// returns once capture has ended, and nothing is handed on after it.
TEST(Desktop, CaptureStoppedFromSeveralThreadsAtOnceEndsOnce) {
    ASSERT_TRUE(test::hasDisplay()) << "needs the virtual desktop of make test";
    const bool sound = qEnvironmentVariableIsSet("PULSE_SERVER");
    ScreenStream::Options options;
    options.monitor = QGuiApplication::primaryScreen()->name();
    options.source = QRectF(0, 0, 320, 200);
    options.output = QSize(320, 200);
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        std::atomic<int> frames{0}, buffers{0};
        ScreenStream stream(options, [&](ScreenStream::Frame&&) { ++frames; }, {});
        AudioCapture audio(AudioCapture::Source::systemAudio, [&](AudioCapture::Buffer&&) { ++buffers; });
        QString error;
        ASSERT_TRUE(stream.start(&error)) << error.toStdString();
        if (sound) {
            ASSERT_TRUE(audio.start(&error)) << error.toStdString();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_EQ(failedStops([&] { stream.stop(); }, 4), 0);
        EXPECT_EQ(failedStops([&] { audio.stop(); }, 4), 0);
        const int handed = frames + buffers;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(frames + buffers, handed) << "handed on after stop returned";
    }
    // A handler may stop its own stream while another thread is stopping it and waits for that thread.
    std::atomic<bool> framed{false};
    std::unique_ptr<ScreenStream> stream;
    stream = std::make_unique<ScreenStream>(options, [&](ScreenStream::Frame&&) {
        if (framed.exchange(true)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        stream->stop();
    }, ScreenStream::ErrorHandler{});
    QString error;
    ASSERT_TRUE(stream->start(&error)) << error.toStdString();
    while (!framed) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stream->stop();
}
