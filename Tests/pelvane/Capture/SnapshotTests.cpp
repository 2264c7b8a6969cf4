// Display snapshots on the virtual desktop: two monitors side by side on one 3840 × 1080 X screen, the
// right one shown by Qt at 2×.
#include "Await.h"
#include "Capture/Shared/CaptureService.h"
#include "Capture/Shared/ImageEncoder.h"
#include "Capture/Shared/RegionCompositor.h"
#include "Models/AppError.h"
#include "Platform/DisplayGrabber.h"
#include "Platform/ScreenSpace.h"
#include "Support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QtConcurrent>
#include <QGuiApplication>
#include <QPainter>
#include <QScreen>
#include <QTest>
#include <QWidget>

using namespace pelvane;
using test::await;

namespace {

// A window painted in two halves, left and right, placed above everything without the window manager.
class Swatch : public QWidget {
public:
    Swatch(QRect geometry, QColor left, QColor right) : left_(left), right_(right) {
        setWindowFlags(Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::X11BypassWindowManagerHint);
        setGeometry(geometry);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(0, 0, width() / 2, height(), left_);
        painter.fillRect(width() / 2, 0, width() - width() / 2, height(), right_);
    }

private:
    QColor left_, right_;
};

bool near(QColor a, QColor b, int tolerance = 6) {
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

QScreen* screenNamed(const QString& name) {
    for (QScreen* screen : QGuiApplication::screens())
        if (screen->name() == name) return screen;
    return nullptr;
}

class SnapshotTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(test::hasDisplay()) << "needs the virtual desktop of make test";
        left = screenNamed("LEFT");
        right = screenNamed("RIGHT");
        ASSERT_TRUE(left && right) << "the test desktop's monitors are LEFT and RIGHT";
    }

    void show(Swatch& swatch) {
        swatch.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&swatch));
    }

    QScreen* left = nullptr;
    QScreen* right = nullptr;
};

const QColor red(230, 20, 30), green(20, 210, 60), blue(30, 50, 240), yellow(240, 220, 20);

}  // namespace

TEST_F(SnapshotTest, MonitorsAreTheScreensQtShows) {
    DisplayGrabber grabber;
    ASSERT_TRUE(grabber.isConnected());
    EXPECT_TRUE(grabber.hasSharedMemory());
    const auto monitors = grabber.monitors();
    ASSERT_EQ(monitors.size(), 2u);
    for (const XMonitor& m : monitors) {
        QScreen* screen = screenNamed(m.name);
        ASSERT_TRUE(screen) << m.name.toStdString();
        EXPECT_EQ(CaptureService::displayID(screen), m.id);
        // Pixels per point: the X pixels of the monitor over Qt's logical size of its screen.
        EXPECT_EQ(m.rect.size(), screen->geometry().size() * screen->devicePixelRatio());
    }
    EXPECT_EQ(grabber.monitor(CaptureService::displayID(right))->rect, QRect(1920, 0, 1920, 1080));
}

TEST_F(SnapshotTest, EachDisplaysSnapshotHoldsItsWindowAtTheRightPixels) {
    Swatch onLeft(QRect(300, 200, 120, 80), red, green);
    // On the right screen Qt's points are two pixels each: 100 × 60 points from (2020, 150).
    Swatch onRight(QRect(2020, 150, 100, 60), blue, yellow);
    show(onLeft);
    show(onRight);
    QTest::qWait(100);

    CaptureService service;
    const ScreenSnapshot l = await(service.snapshot(left, false)).result();
    const ScreenSnapshot r = await(service.snapshot(right, true)).result();

    EXPECT_EQ(l.scale, 1);
    EXPECT_EQ(l.frame, Rect(0, 0, 1920, 1080));
    EXPECT_EQ(l.image.size(), QSize(1920, 1080));
    EXPECT_TRUE(near(l.image.pixelColor(305, 205), red));
    EXPECT_TRUE(near(l.image.pixelColor(414, 274), green));
    EXPECT_FALSE(near(l.image.pixelColor(298, 198), red));

    EXPECT_EQ(r.scale, 2);
    EXPECT_EQ(r.frame, Rect(1920, 540, 960, 540)) << "y up from the bottom of the primary display";
    EXPECT_EQ(r.image.size(), QSize(1920, 1080));
    // (2020, 150) points is 100 points into the screen: pixel (200, 300) of its snapshot.
    EXPECT_TRUE(near(r.image.pixelColor(202, 302), blue));
    EXPECT_TRUE(near(r.image.pixelColor(397, 417), yellow));
    EXPECT_FALSE(near(r.image.pixelColor(197, 297), blue));

    // The window's rectangle in global points cuts its own pixels back out of the snapshot.
    const Rect window = ScreenSpace::current().fromQt(QRectF(2020, 150, 100, 60));
    const auto cut = RegionCompositor::compose(window, {l, r});
    EXPECT_EQ(cut.scale, 2);
    EXPECT_EQ(cut.image.size(), QSize(200, 120));
    EXPECT_TRUE(near(cut.image.pixelColor(1, 1), blue));
    EXPECT_TRUE(near(cut.image.pixelColor(198, 118), yellow));
}

TEST_F(SnapshotTest, ARectangleAcrossBothDisplaysIsStitchedAtTwoX) {
    Swatch onLeft(QRect(1800, 100, 120, 80), red, green);
    Swatch onRight(QRect(1920, 100, 100, 80), blue, yellow);
    show(onLeft);
    show(onRight);
    QTest::qWait(100);

    CaptureService service;
    const std::vector<ScreenSnapshot> snapshots{await(service.snapshot(left, false)).result(),
                                                await(service.snapshot(right, false)).result()};
    // Qt (1880, 110)-(1960, 170): 40 points on each display.
    const Rect across = ScreenSpace::current().fromQt(QRectF(1880, 110, 80, 60));
    const auto stitched = RegionCompositor::compose(across, snapshots);
    EXPECT_EQ(stitched.scale, 2);
    EXPECT_EQ(stitched.image.size(), QSize(160, 120));
    EXPECT_TRUE(near(stitched.image.pixelColor(40, 60), green)) << "the 1× half, upscaled";
    EXPECT_TRUE(near(stitched.image.pixelColor(4, 4), green));
    EXPECT_TRUE(near(stitched.image.pixelColor(120, 60), blue)) << "the 2× half";
    EXPECT_EQ(stitched.image.pixelColor(120, 60).alpha(), 255);
}

TEST_F(SnapshotTest, SharedMemoryAndPlainGetImageAgree) {
    Swatch swatch(QRect(600, 400, 64, 64), yellow, blue);
    show(swatch);
    // A translucent window draws with a 32-bit visual of its own, the screen's pixels read the same both ways.
    Swatch glass(QRect(640, 430, 40, 30), QColor(255, 0, 0, 128), QColor(0, 255, 0, 60));
    glass.setAttribute(Qt::WA_TranslucentBackground);
    show(glass);
    QTest::qWait(100);
    DisplayGrabber grabber;
    const QRect area(580, 380, 120, 100);
    QString error;
    const QImage shm = grabber.grab(area, DisplayGrabber::Method::sharedMemory, &error);
    const QImage plain = grabber.grab(area, DisplayGrabber::Method::getImage, &error);
    ASSERT_FALSE(shm.isNull()) << error.toStdString();
    ASSERT_FALSE(plain.isNull()) << error.toStdString();
    EXPECT_EQ(shm, plain);
    EXPECT_TRUE(near(shm.pixelColor(25, 25), yellow));
    EXPECT_EQ(shm.pixel(0, 0) >> 24, 0xffu) << "opaque";
    EXPECT_TRUE(grabber.grab(QRect(5000, 0, 10, 10), DisplayGrabber::Method::getImage, &error).isNull());
}

// Shared-memory images wrap their segment: a segment is reused once its image is gone, never while it is
// held, and an image outlives the grabber that made it.
TEST_F(SnapshotTest, SharedMemoryImagesKeepTheirSegmentAndOutliveTheGrabber) {
    Swatch swatch(QRect(100, 100, 200, 100), red, blue);
    show(swatch);
    QTest::qWait(100);
    QImage kept;
    {
        DisplayGrabber grabber;
        const QRect monitor = grabber.monitor(CaptureService::displayID(left))->rect;
        QImage first = grabber.grab(monitor);
        const QImage second = grabber.grab(monitor);
        ASSERT_EQ(grabber.segmentCount(), 2u);
        EXPECT_NE(first.constBits(), second.constBits());
        first = QImage();
        const QImage third = grabber.grab(monitor);
        EXPECT_EQ(grabber.segmentCount(), 2u) << "the first segment came back";
        EXPECT_EQ(grabber.releaseFreeSegments(), 0u) << "both are held";
        kept = third;
        // Every pixel opaque, also in the bands the other threads made so.
        for (int y = 0; y < kept.height(); y += 97)
            for (int x = 0; x < kept.width(); x += 89) ASSERT_EQ(kept.constScanLine(y)[4 * x + 3], 0xff) << x << "," << y;
    }
    swatch.hide();
    QTest::qWait(100);
    EXPECT_TRUE(near(kept.pixelColor(110, 150), red)) << "the frozen pixels stay after the grabber is gone";
    EXPECT_TRUE(near(kept.pixelColor(290, 150), blue));
}

// After a capture one free segment stays for the next grab, which reuses it; the rest go back to the
// system, and all of them with the service.
TEST_F(SnapshotTest, AFinishedCaptureKeepsOneSegmentForTheNext) {
    const auto segments = [] {
        QFile maps("/proc/self/maps");
        return maps.open(QIODevice::ReadOnly) ? maps.readAll().count("SYSV") : -1;
    };
    const auto before = segments();
    const uint32_t id = CaptureService::displayID(left);
    {
        CaptureService service;
        {
            const QImage first = await(service.captureDisplay(id)).result();
            const QImage second = await(service.captureDisplay(id)).result();
            EXPECT_EQ(first.size(), QSize(1920, 1080));
            EXPECT_NE(first.constBits(), second.constBits());
            EXPECT_EQ(segments(), before + 2);
        }
        // The futures' last copies of the images may go a moment later, on the pool's threads.
        EXPECT_TRUE(QTest::qWaitFor(
            [&] {
                service.releaseBuffers();
                return segments() == before + 1;
            },
            5000));
        const QImage again = await(service.captureDisplay(id)).result();
        EXPECT_EQ(segments(), before + 1) << "the kept segment is reused";
    }
    EXPECT_TRUE(QTest::qWaitFor([&] { return segments() == before; }, 5000));
}

// What the saves of finished captures used on the pool's threads goes back to the system: glibc would
// otherwise keep those buffers in the threads' arenas, where even malloc_trim leaves them.
TEST(CaptureMemory, BuffersOfFinishedSavesGoBack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's allocator replaces glibc's and keeps freed blocks in quarantine";
#endif
    const auto residentKiB = [] {
        QFile status("/proc/self/status");
        if (!status.open(QIODevice::ReadOnly)) return -1L;
        for (const QByteArray& line : status.readAll().split('\n'))
            if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').front().toLong();
        return -1L;
    };
    CaptureService service;
    QImage screen(3840, 2160, QImage::Format_RGB32);
    for (int y = 0; y < screen.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(screen.scanLine(y));
        for (int x = 0; x < screen.width(); ++x) line[x] = qRgb((x * 7) ^ y, (y * 3) & 255, (x + y) & 255);
    }
    const long before = residentKiB();
    for (int i = 0; i < 4; ++i) {
        // A composed copy and its encoding, made and dropped on the pool as a save does.
        QFuture<qsizetype> saved = QtConcurrent::run([&screen] {
            const QImage composed = screen.copy();
            const auto png = ImageEncoder::png(composed);
            return png ? png->size() : qsizetype(0);
        });
        EXPECT_GT(await(saved).result(), 0);
    }
    service.releaseBuffers();
    QTest::qWait(500);
    EXPECT_LT(residentKiB() - before, 16 * 1024) << "KiB still held";
}

TEST_F(SnapshotTest, AnUnknownDisplayIsACaptureFailure) {
    CaptureService service;
    auto future = await(service.captureDisplay(0xfffffff0u));
    try {
        future.waitForFinished();
        FAIL();
    } catch (const AppError& error) {
        EXPECT_EQ(error.kind(), AppError::Kind::captureFailed);
        EXPECT_EQ(error.localizedDescription(), "Capture failed: display grab failed (the X server returned no image)");
    }
}
