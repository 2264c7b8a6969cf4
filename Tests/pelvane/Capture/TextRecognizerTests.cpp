// Text and barcode recognition on images the tests render themselves.
#include "Await.h"
#include "Capture/Text/TextRecognizer.h"
#include "Models/Error.h"

#include <gtest/gtest.h>

#define ZX_USE_UTF8
#include <ZXing/BitMatrix.h>
#include <ZXing/CharacterSet.h>
#include <ZXing/MultiFormatWriter.h>

#include <QDir>
#include <QFont>
#include <QPainter>
#include <QTemporaryDir>

using namespace pelvane;
using test::await;

namespace {

// Draws text lines and codes into images, runs them through TextRecognizer and compares the text
// and code that come back. Two helpers build the input images and a third waits for the future and
// unwraps its result. The missing-data and thread tests call TextRecognizer::recognize themselves,
// because they need the future: one to see it throw, the other to sample the process while it
// runs. The language test needs no image and checks only how names are chosen and mapped.
QImage rendered(const QStringList& lines, int pixelSize, bool dark) {
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(pixelSize);
    const int lineHeight = pixelSize * 2;
    // One line height is left over below the last baseline: two lines at 20 px give a 360 by 120
    // image with baselines at 40 and 80.
    QImage image(pixelSize * 18, lineHeight * (int(lines.size()) + 1), QImage::Format_RGB32);
    image.fill(dark ? QColor(30, 30, 34) : QColor(250, 250, 250));
    QPainter painter(&image);
    painter.setFont(font);
    painter.setPen(dark ? QColor(235, 235, 235) : QColor(20, 20, 20));
    for (int i = 0; i < lines.size(); ++i) painter.drawText(pixelSize, lineHeight * (i + 1), lines[i]);
    return image;
}

QImage barcode(ZXing::BarcodeFormat format, const std::string& payload, int width, int height) {
    const ZXing::BitMatrix matrix = ZXing::MultiFormatWriter(format).setMargin(8).encode(payload, width, height);
    // Sized from the matrix rather than from the requested width and height, so the loops stay in
    // range whatever size the encoder returns.
    QImage image(matrix.width(), matrix.height(), QImage::Format_RGB32);
    for (int y = 0; y < matrix.height(); ++y)
        for (int x = 0; x < matrix.width(); ++x) image.setPixel(x, y, matrix.get(x, y) ? 0xff000000u : 0xffffffffu);
    return image;
}

TextRecognizer::Result recognize(const QImage& image, const QString& dataPath = QString()) {
    // result() rethrows an exception held by the future, so a failed recognition fails the test
    // instead of passing for an empty result.
    return await(TextRecognizer::recognize(image, dataPath)).result();
}

}  // namespace

TEST(RecognitionLanguages, PicksOneSupportedEntryPerPreferredLanguage) {
    const QStringList supported{"en-US", "en-GB", "fr-FR", "de-DE", "de-CH"};
    // "de-CH" takes "de-DE" and "en-GB" takes "en-US", each being listed earlier than the exact
    // entry; "xx" fits nothing and adds nothing.
    EXPECT_EQ(TextRecognizer::recognitionLanguages(supported, {"de-CH", "en-GB", "xx"}),
              QStringList({"de-DE", "en-US"}))
        << "the first entry that fits, even when a later one fits better";
    EXPECT_EQ(TextRecognizer::recognitionLanguages(QStringList{"en-US", "de-DE", "fr-FR"}, {"de-CH", "en-GB", "xx"}),
              QStringList({"de-DE", "en-US"}))
        << "the first entry of the base language, and no second en-US";
    EXPECT_EQ(TextRecognizer::recognitionLanguages(supported, {"ja-JP", "xx"}), QStringList({"en-US"}));
    // Without a list of supported languages the preferences are ignored and English alone remains.
    EXPECT_EQ(TextRecognizer::recognitionLanguages(std::nullopt, {"de-DE", "fr-FR"}), QStringList({"en-US"}));
    // Both preferences lead to "fr-FR", which is entered once; "en-US" follows although nobody
    // asked for it.
    EXPECT_EQ(TextRecognizer::recognitionLanguages(QStringList{"fr-FR", "fr-CA", "en-US"}, {"fr", "fr-CA"}),
              QStringList({"fr-FR", "en-US"}));
    // "en-US" is appended even when the supported list lacks it.
    EXPECT_EQ(TextRecognizer::recognitionLanguages(QStringList{"fr-CA", "fr-FR"}, {"fr-FR"}),
              QStringList({"fr-CA", "en-US"}))
        << "an earlier regional entry wins over the exact one";
    EXPECT_EQ(TextRecognizer::identifier("chi_sim"), "zh-Hans");
    EXPECT_EQ(TextRecognizer::dataName("de-DE"), "deu");
    // "osd" is Tesseract's orientation and script data, not a language, so it has no identifier.
    EXPECT_EQ(TextRecognizer::identifier("osd"), std::nullopt);
}

TEST(TextRecognizer, ReadsRenderedLinesInSizesAndBothModes) {
    const QStringList lines{"Hello pelvane 123", "Second line 456"};
    for (const int size : {13, 20, 32}) {
        for (const bool dark : {false, true}) {
            const auto result = recognize(rendered(lines, size, dark));
            EXPECT_EQ(result.text, lines.join('\n')) << size << "px, dark " << dark;
            EXPECT_EQ(result.code, std::nullopt);
        }
    }
}

TEST(TextRecognizer, ReadsAQrCodeAndTextTogether) {
    QImage image(700, 320, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    // The code ends at about x = 260 and the text starts at 320, so the two do not touch.
    painter.drawImage(20, 20, barcode(ZXing::BarcodeFormat::QRCode, "https://example.com/pelvane?x=1", 240, 240));
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(24);
    painter.setFont(font);
    painter.setPen(Qt::black);
    painter.drawText(320, 150, QStringLiteral("Scan me please"));
    painter.end();
    const auto result = recognize(image);
    EXPECT_EQ(result.code, "https://example.com/pelvane?x=1");
    EXPECT_EQ(result.text, "Scan me please") << "the code's modules are no text";
}

TEST(TextRecognizer, ReadsAnEan13Code) {
    // The thirteenth digit is the check digit: the first twelve, weighted 1 and 3 in turn, add up
    // to 89, and 1 makes it 90.
    const auto result = recognize(barcode(ZXing::BarcodeFormat::EAN13, "4006381333931", 400, 160));
    EXPECT_EQ(result.code, "4006381333931");
}

TEST(TextRecognizer, ACodeWithoutTextIsPassedOverForOneWithText) {
    // Built from a list of characters because the first byte is zero, where a C string would end.
    const std::string bytes{'\x00', '\x9f', '\xff', '\x01', '\x80', '\xfe', '\x02', '\x7f'};
    // Encoded here and not through barcode(), which has no way to set the binary character set.
    const ZXing::BitMatrix matrix =
        ZXing::MultiFormatWriter(ZXing::BarcodeFormat::QRCode).setEncoding(ZXing::CharacterSet::BINARY).setMargin(8).encode(bytes, 200, 200);
    QImage binary(matrix.width(), matrix.height(), QImage::Format_RGB32);
    for (int y = 0; y < matrix.height(); ++y)
        for (int x = 0; x < matrix.width(); ++x) binary.setPixel(x, y, matrix.get(x, y) ? 0xff000000u : 0xffffffffu);
    QImage image(480, 240, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.drawImage(10, 20, binary);
    painter.drawImage(260, 20, barcode(ZXing::BarcodeFormat::QRCode, "second code", 200, 200));
    painter.end();
    EXPECT_EQ(recognize(binary).code, std::nullopt) << "binary content has no string form";
    EXPECT_EQ(recognize(image).code, "second code");
}

TEST(TextRecognizer, ABlankImageIsNoErrorAndGivesNothing) {
    QImage blank(400, 200, QImage::Format_RGB32);
    blank.fill(QColor(240, 240, 240));
    EXPECT_EQ(recognize(blank), TextRecognizer::Result{});
    // A null image, which has no pixels at all, must give the same empty result as a blank one.
    EXPECT_EQ(recognize(QImage()), TextRecognizer::Result{});
}

TEST(TextRecognizer, MissingLanguageDataIsAnError) {
    QTemporaryDir empty;
    auto future = await(TextRecognizer::recognize(rendered({"Hello"}, 20, false), empty.path()));
    EXPECT_THROW(future.waitForFinished(), SystemError);
}

// Tesseract's OpenMP workers spin for the cores of a busy machine: recognition stays on its one thread.
TEST(TextRecognizer, RunsOnOneThreadWithoutOpenMpWorkers) {
    // Linux keeps one directory per thread of the process here, so the count of entries is the
    // count of threads.
    const auto threads = [] { return QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(); };
    const QImage image = rendered({"Hello pelvane 123", "Second line 456", "Third line 789"}, 20, false);
    const auto before = threads();
    auto most = before;
    QFuture<TextRecognizer::Result> future = TextRecognizer::recognize(image);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            // Sampled at each poll while recognition runs, keeping the highest count seen.
            most = std::max(most, threads());
            return future.isFinished();
        },
        120000));
    most = std::max(most, threads());
    EXPECT_EQ(future.result().text, "Hello pelvane 123\nSecond line 456\nThird line 789");
    // An upper bound and not an equality: a pool worker left from an earlier test is already
    // counted in before.
    EXPECT_LE(most, before + 1) << "the thread pool's one worker is all that may be new";
}
