/*
 * Follows the icon set from names to pixels: enum cases are looked up by raw name, cache keys and
 * SVG text are compared character by character, and rendered images are judged by their alpha
 * values. Rendering tests go through image(), which hands back shared pixel data for repeated
 * arguments, while decodeLucideDocument() is called directly to reach the failure path. Positions
 * are written in points and multiplied by the image's device pixel ratio before a pixel is read.
 */
#include "Platform/NumberText.h"
#include "Widgets/Lucide.h"

#include <gtest/gtest.h>

#include <QSet>

using namespace pelvane;

namespace {

// Each comparison adds 0 or 1, so an alpha of exactly 128 is not counted and a null image gives 0.
int opaquePixels(const QImage& image) {
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) count += qAlpha(image.pixel(x, y)) > 128;
    return count;
}

TEST(LucideTest, NamesAreExact) {
    // The same count is expected of the distinct drawings below, so a new icon changes both
    // numbers.
    EXPECT_EQ(allCases<Lucide>().size(), 37u);
    EXPECT_EQ(fromRaw<Lucide>(u"scanText"), Lucide::scanText);
    EXPECT_EQ(fromRaw<Lucide>(u"scantext"), std::nullopt);
    EXPECT_EQ(fromRaw<Lucide>(u"scan-text"), std::nullopt);
    EXPECT_EQ(rawValue(Lucide::messageWarning), "messageWarning");
}

TEST(LucideTest, KeysAndDocument) {
    EXPECT_EQ(lucideCacheKey(Lucide::scan, 15, 1.75), "scan-15.0-1.75");
    EXPECT_EQ(lucideCacheKey(Lucide::chevronDown, 10, 2.5), "chevronDown-10.0-2.5");
    EXPECT_EQ(shortestDecimal(0.1), "0.1");
    EXPECT_EQ(lucideDocument(Lucide::minus, 15, 1.75),
              R"(<svg xmlns="http://www.w3.org/2000/svg" width="15.0" height="15.0" viewBox="0 0 24 24" fill="none" )"
              R"(stroke="black" stroke-width="1.75" stroke-linecap="round" stroke-linejoin="round">)"
              R"(<path d="M5 12h14"/></svg>)");
    EXPECT_EQ(lucideFragment(Lucide::square), R"(<rect x="3" y="3" width="18" height="18" rx="2"/>)");
    EXPECT_EQ(lucideFragment(Lucide::circle), R"(<circle cx="12" cy="12" r="9"/>)");
}

TEST(LucideTest, CacheGivesTheSameImageForTheSameArguments) {
    const QImage a = image(Lucide::scan, 15, 1.75);
    // QImage::cacheKey() identifies the pixel data, so equal keys show a shared image, not merely
    // a similar one.
    EXPECT_EQ(image(Lucide::scan, 15, 1.75).cacheKey(), a.cacheKey());
    EXPECT_NE(image(Lucide::scan, 15, 2).cacheKey(), a.cacheKey());
    EXPECT_NE(image(Lucide::scan, 16, 1.75).cacheKey(), a.cacheKey());
}

TEST(LucideTest, EveryIconDrawsItsOwnNonEmptyOutline) {
    QSet<QByteArray> drawings;
    for (Lucide icon : allCases<Lucide>()) {
        SCOPED_TRACE(rawValue(icon).toStdString());
        const QImage made = image(icon, 24, 2);
        EXPECT_EQ(made.deviceIndependentSize(), QSizeF(24, 24));
        EXPECT_GT(opaquePixels(made), 10);
        // The bytes are copied, so they outlive the image; the set drops repeats, and two
        // identical icons would leave 36.
        drawings.insert(QByteArray(reinterpret_cast<const char*>(made.constBits()), made.sizeInBytes()));
    }
    EXPECT_EQ(drawings.size(), 37) << "no two icons draw the same";
}

TEST(LucideTest, StrokeWidthScalesTheLines) {
    // On the 24-unit view box, 48 points double the strokes to 2 and 6 points.
    const int thin = opaquePixels(image(Lucide::line, 48, 1));
    const int thick = opaquePixels(image(Lucide::line, 48, 3));
    EXPECT_GT(thick, thin * 2);
}

TEST(LucideTest, MosaicFillsTwoCellsSquareStaysHollow) {
    const QImage mosaic = image(Lucide::mosaic, 24, 2);
    auto alphaAt = [](const QImage& img, double x, double y) {
        const double scale = img.devicePixelRatio();
        return qAlpha(img.pixel(int(x * scale), int(y * scale)));
    };
    // At 24 points one view box unit is one point.
    EXPECT_EQ(alphaAt(mosaic, 7.5, 7.5), 255);
    EXPECT_EQ(alphaAt(mosaic, 16.5, 16.5), 255);
    EXPECT_EQ(alphaAt(mosaic, 16.5, 7.5), 0);
    EXPECT_EQ(alphaAt(image(Lucide::square, 24, 2), 12, 12), 0);
}

TEST(LucideTest, DecodeFailureStillGivesTheSize) {
    const QImage broken = decodeLucideDocument("<svg", 15);
    EXPECT_EQ(broken.deviceIndependentSize(), QSizeF(15, 15));
    EXPECT_EQ(opaquePixels(broken), 0);
    EXPECT_TRUE(decodeLucideDocument("<svg/>", -3).isNull());
}

TEST(LucideTest, TintKeepsTheShape) {
    const QImage mask = image(Lucide::plus, 24, 2);
    const QImage red = tinted(mask, Qt::red);
    const double scale = mask.devicePixelRatio();
    const QColor centre = red.pixelColor(int(12 * scale), int(12 * scale));
    EXPECT_EQ(centre.red(), 255);
    EXPECT_EQ(centre.green(), 0);
    EXPECT_EQ(qAlpha(red.pixel(0, 0)), 0);
}

}  // namespace
