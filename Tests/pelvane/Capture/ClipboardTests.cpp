// The clipboard of the virtual desktop, read back by a second process as any other application would.
#include "Await.h"
#include "Capture/Shared/OutputService.h"
#include "Platform/UserDefaults.h"
#include "Support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>
#include <QProcess>
#include <QTemporaryDir>
#include <QUrl>

#include <cstdio>

using namespace pelvane;
using test::await;

namespace {

// Runs this test program again as the peer below and returns what it read off the clipboard. The
// event loop keeps running meanwhile, since this process must answer the peer's requests.
QStringList readByPeer() {
    QProcess peer;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("PELVANE_CLIPBOARD_PEER", "1");
    peer.setProcessEnvironment(env);
    peer.start(QCoreApplication::applicationFilePath(), {"--gtest_filter=ClipboardPeer.*"});
    EXPECT_TRUE(QTest::qWaitFor([&] { return peer.state() == QProcess::NotRunning; }, 60000));
    const QByteArray output = peer.readAllStandardOutput();
    // A peer that skipped its test, or a filter that matched nothing, reports 0 passed tests and
    // so fails here too. The failure doesn't stop the function: whatever lines came back are still
    // returned.
    if (!output.contains("[  PASSED  ] 1 test"))
        ADD_FAILURE() << output.toStdString() << peer.readAllStandardError().toStdString();
    QStringList lines;
    // Drops the test framework's own output and the five-character prefix, so "peer url
    // /tmp/a.png" becomes "url /tmp/a.png".
    for (const QString& line : QString::fromUtf8(output).split('\n'))
        if (line.startsWith("peer ")) lines << line.mid(5);
    return lines;
}

// A digest of the pixels, the same for any encoding that keeps them exactly.
QByteArray pixelHash(const QImage& image) {
    // One common format makes an RGB32 source and its decoded copy comparable. At four bytes a
    // pixel the rows have no padding, so only pixels enter the hash.
    const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
    return QCryptographicHash::hash(QByteArrayView(argb.constBits(), argb.sizeInBytes()), QCryptographicHash::Md5)
        .toHex();
}

// A pattern no encoding can flatten: a gradient under coloured bands.
QImage bands(int width, int height) {
    QImage image(width, height, QImage::Format_RGB32);
    // The masks wrap each channel at 256: at x = 300, y = 100 the red is 44, the green 300 & 255 =
    // 44 and the blue 328 & 255 = 72.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) image.setPixel(x, y, qRgb(x & 255, (y * 3) & 255, (x ^ y) & 255));
    return image;
}

}  // namespace

// Not a test of its own: the process that readByPeer starts.
TEST(ClipboardPeer, PrintsTheClipboard) {
    // Only readByPeer sets this variable, so an ordinary run of the whole program skips this test.
    if (qEnvironmentVariableIsEmpty("PELVANE_CLIPBOARD_PEER")) GTEST_SKIP() << "runs as the peer of the clipboard tests";
    const QMimeData* data = QGuiApplication::clipboard()->mimeData();
    ASSERT_TRUE(data);
    // Sorted to give a stable order. This line is printed before the other peer lines, which is
    // why the tests look for formats in seen[0].
    QStringList formats = data->formats();
    formats.sort();
    std::printf("peer formats %s\n", qPrintable(formats.join(' ')));
    for (const QUrl& url : data->urls()) std::printf("peer url %s\n", qPrintable(url.toLocalFile()));
    for (const char* type : {"image/png", "image/tiff"}) {
        // A form that is absent or can't be decoded gives a null image and prints as 0x0, which
        // matches no expected entry.
        const QImage image = QImage::fromData(data->data(type));
        std::printf("peer %s %dx%d %s\n", type, image.width(), image.height(), pixelHash(image).constData());
    }
    // Printed as a C string, so it stops at the first zero byte; the GIF test writes plain text
    // bytes for this reason.
    std::printf("peer gif %s\n", data->data("image/gif").constData());
    std::fflush(stdout);
}

class ClipboardTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(test::hasDisplay()) << "needs the virtual desktop of make test";
        store = std::make_unique<UserDefaults>(dir.filePath("settings.json"));
        settings = std::make_unique<AppSettings>(*store, dir.filePath("autostart.desktop"));
        OutputService::Collaborators c;
        // Saved captures go below the temporary directory, so a run leaves nothing in the user's
        // own folders. The second member is a callback with nothing to do here.
        c.saveFolder = [this] { return AppSettings::SaveDirectoryAccess{dir.filePath("Shots"), [] {}}; };
        c.notify = [this](const QString& title, const QString&, double, const QString&) { notices << title; };
        service = std::make_unique<OutputService>(*settings, c);
    }

    // Members are destroyed in reverse order: service goes before settings, settings before store,
    // and the directory with their files after all three.
    QTemporaryDir dir;
    std::unique_ptr<UserDefaults> store;
    std::unique_ptr<AppSettings> settings;
    std::unique_ptr<OutputService> service;
    QStringList notices;
};

TEST_F(ClipboardTest, ACopiedCaptureCarriesItsFilePngAndTiff) {
    settings->setSaveCopies(true);
    const QImage image = bands(320, 200);
    // value() throws when the copy produced no file, so the test can't go on to compare against an
    // empty path.
    const QString file = await(service->copy(image)).result().value();
    EXPECT_EQ(notices, QStringList({"Copied to clipboard"}));

    const QStringList seen = readByPeer();
    SCOPED_TRACE(seen.join(" | ").toStdString());
    // Guards the seen[0] below, since a peer that failed early may return no lines.
    ASSERT_FALSE(seen.isEmpty());
    EXPECT_TRUE(seen[0].contains("text/uri-list")) << seen.join(" | ").toStdString();
    EXPECT_TRUE(seen[0].contains("image/png"));
    EXPECT_TRUE(seen[0].contains("image/tiff"));
    EXPECT_TRUE(seen.contains("url " + file));
    // The entry holds size and pixel hash together, so a scaled or lossy image fails as surely as
    // a missing one.
    EXPECT_TRUE(seen.contains("image/png 320x200 " + pixelHash(image)));
    EXPECT_TRUE(seen.contains("image/tiff 320x200 " + pixelHash(image)));
}

TEST_F(ClipboardTest, ASavedCapturePastesAsTheSameImageInEachForm) {
    const QImage image = bands(1280, 720);
    const QString file = await(service->handle(image, true)).result();
    EXPECT_EQ(notices, QStringList({"Screenshot saved"}));
    const QStringList seen = readByPeer();
    SCOPED_TRACE(seen.join(" | ").toStdString());
    EXPECT_TRUE(seen.contains("url " + file));
    EXPECT_TRUE(seen.contains("image/png 1280x720 " + pixelHash(image)));
    EXPECT_TRUE(seen.contains("image/tiff 1280x720 " + pixelHash(image)));
}

// The saved PNG stands in for the pixels: the capture's own buffer goes back once the save is done,
// while every form still pastes.
TEST_F(ClipboardTest, ASavedCaptureOnTheClipboardGivesItsBufferBack) {
    struct Buffer {
        std::vector<uchar> pixels;
        bool released = false;
    };
    const QImage pattern = bands(640, 360);
    // The pixels are copied into memory the test owns, while pattern keeps its own for the
    // comparisons at the end.
    Buffer buffer{std::vector<uchar>(pattern.constBits(), pattern.constBits() + pattern.sizeInBytes())};
    QString file;
    {
        // The image wraps the buffer without copying it. Copies of a QImage share the data, so the
        // callback runs only when the last of them is gone, including any held by the service or
        // the clipboard.
        const QImage image(buffer.pixels.data(), pattern.width(), pattern.height(), pattern.bytesPerLine(),
                           pattern.format(), [](void* info) { static_cast<Buffer*>(info)->released = true; }, &buffer);
        file = await(service->handle(image, false)).result();
    }
    EXPECT_FALSE(file.isEmpty());
    // The local image is gone by now, but another holder may let go a little after the future
    // finishes, hence the wait. Reading the clipboard only afterwards shows that the paste no
    // longer needs the buffer.
    EXPECT_TRUE(QTest::qWaitFor([&] { return buffer.released; }, 5000));
    const QStringList seen = readByPeer();
    SCOPED_TRACE(seen.join(" | ").toStdString());
    EXPECT_TRUE(seen.contains("image/png 640x360 " + pixelHash(pattern)));
    EXPECT_TRUE(seen.contains("image/tiff 640x360 " + pixelHash(pattern)));
}

TEST_F(ClipboardTest, ACopyWithoutAFileCarriesNoUrl) {
    settings->setSaveCopies(false);
    QImage image(64, 32, QImage::Format_RGB32);
    // A new QImage of a given size has undefined pixels, so it is filled before anything hashes
    // it.
    image.fill(Qt::red);
    // With saving of copies off the future still finishes with a result, but an empty one in place
    // of a path.
    EXPECT_EQ(await(service->copy(image)).result(), std::nullopt);
    const QStringList seen = readByPeer();
    SCOPED_TRACE(seen.join(" | ").toStdString());
    ASSERT_FALSE(seen.isEmpty());
    EXPECT_FALSE(seen[0].contains("text/uri-list")) << seen[0].toStdString();
    EXPECT_TRUE(seen.contains("image/png 64x32 " + pixelHash(image)));
}

TEST_F(ClipboardTest, ACopiedGifCarriesItsFileAndBytes) {
    const QString gif = dir.filePath("made.gif");
    QFile file(gif);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("GIF89a");
    // Closing writes the buffered bytes to disk before the service is given the path.
    file.close();
    EXPECT_TRUE(service->copyFile(gif, CaptureKind::gif));
    const QStringList seen = readByPeer();
    SCOPED_TRACE(seen.join(" | ").toStdString());
    EXPECT_TRUE(seen.contains("url " + gif));
    // These six bytes are no complete image, so the check is on the raw data and not on a decoded
    // picture.
    EXPECT_TRUE(seen.contains("gif GIF89a"));
}
