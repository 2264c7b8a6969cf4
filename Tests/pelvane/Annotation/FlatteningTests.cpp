#include "Capture/Image/AnnotationRenderer.h"
#include "Capture/Image/PixellationCache.h"
#include "Capture/Image/TextLook.h"

#include <gtest/gtest.h>

#include <QColorSpace>
#include <QPainter>
#include <algorithm>
#include <cmath>

using namespace pelvane;

namespace {

const QColor red = QColor::fromRgbF(1, 0, 0);
const QColor blue = QColor::fromRgbF(0, 0, 1);

// White, with a black bar at the bottom left so multiply blending can be seen.
QImage whiteImage(double scale, int widthPt = 240, int heightPt = 160) {
    QImage image(int(widthPt * scale), int(heightPt * scale), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::white);
    QPainter p(&image);
    p.fillRect(QRectF(0, 120 * scale, 120 * scale, 40 * scale), Qt::black);
    return image;
}

// Every pixel different from its neighbours: red follows x, green follows y.
QImage gradientImage(int w, int h) {
    QImage image(w, h, QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) image.setPixel(x, y, qRgb(x % 256, y % 256, (x * 7 + y * 3) % 256));
    return image;
}

QColor at(const QImage& image, double x, double y, double scale) {
    return image.pixelColor(int(std::floor(x * scale)), int(std::floor(y * scale)));
}

bool near(const QColor& a, const QColor& b, int tolerance = 6) {
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

// The source's average over a pixel rectangle, as the pixellation computes it.
QColor average(const QImage& image, int x0, int y0, int w, int h) {
    uint64_t r = 0, g = 0, b = 0;
    for (int y = y0; y < y0 + h; ++y)
        for (int x = x0; x < x0 + w; ++x) {
            const QRgb p = image.pixel(x, y);
            r += qRed(p), g += qGreen(p), b += qBlue(p);
        }
    const uint64_t n = uint64_t(w) * h;
    return QColor(int((r + n / 2) / n), int((g + n / 2) / n), int((b + n / 2) / n));
}

QImage flattenOrFail(const QImage& image, const std::vector<Annotation>& list, double scale) {
    const auto out = AnnotationRenderer::flatten(image, list, scale);
    EXPECT_TRUE(out);
    return out ? *out : QImage();
}

}  // namespace

TEST(Flattening, EmptyListGivesTheSameImageAndSizeNeverChanges) {
    const QImage image = whiteImage(1);
    const auto same = AnnotationRenderer::flatten(image, {}, 2);
    ASSERT_TRUE(same);
    EXPECT_EQ(same->cacheKey(), image.cacheKey());
    for (double scale : {1.0, 1.5, 2.0, 3.0}) {
        const QImage out = flattenOrFail(image, {Annotation::rect({10, 10, 50, 50}, red, 3)}, scale);
        EXPECT_EQ(out.size(), image.size()) << scale;
    }
    // A capture that carries a device pixel ratio is still copied pixel for pixel.
    QImage hiDpi = whiteImage(2);
    hiDpi.setDevicePixelRatio(2);
    const QImage out = flattenOrFail(hiDpi, {Annotation::rect({10, 10, 20, 20}, red, 3)}, 2);
    EXPECT_EQ(out.pixel(out.width() - 1, out.height() - 1), hiDpi.pixel(hiDpi.width() - 1, hiDpi.height() - 1));
    EXPECT_EQ(out.devicePixelRatio(), 2);
    EXPECT_TRUE(out.colorSpace().isValid());
}

TEST(Flattening, EachKindDrawsItsStrokeAndLeavesTheRestAtScaleOneAndTwo) {
    struct Case {
        const char* name;
        Annotation annotation;
        Point inside;
        QColor expected;
        Point outside;
    };
    const std::vector<Case> cases = {
        {"pencil", Annotation::pencil({{10, 10}, {60, 10}, {60, 40}}, red, 6), {35, 10}, red, {35, 20}},
        {"line", Annotation::line({10, 60}, {90, 60}, blue, 6), {50, 60}, blue, {50, 70}},
        {"arrow barb", Annotation::arrow({100, 20}, {200, 20}, red, 5), {186, 15}, red, {150, 30}},
        {"rect edge", Annotation::rect({100, 40, 60, 40}, blue, 6), {130, 40}, blue, {130, 60}},
        {"ellipse edge", Annotation::ellipse({170, 40, 60, 40}, red, 6), {170, 60}, red, {200, 60}},
        {"bubble", Annotation::sequence(7, {200, 120}, blue, 14), {189, 120}, blue, {180, 100}},
        {"highlight over white", Annotation::highlight({{140, 100}, {170, 100}}, Annotation::highlightYellow(), 18),
         {155, 100}, QColor(255, 235, 133), {155, 115}},
        {"highlight over black", Annotation::highlight({{10, 140}, {60, 140}}, Annotation::highlightYellow(), 18),
         {35, 140}, QColor(Qt::black), {35, 100}},
    };
    for (double scale : {1.0, 2.0}) {
        const QImage image = whiteImage(scale);
        for (const Case& c : cases) {
            const QImage out = flattenOrFail(image, {c.annotation}, scale);
            EXPECT_TRUE(near(at(out, c.inside.x, c.inside.y, scale), c.expected, 8))
                << c.name << " scale " << scale << " got " << at(out, c.inside.x, c.inside.y, scale).name().toStdString();
            EXPECT_EQ(at(out, c.outside.x, c.outside.y, scale), at(image, c.outside.x, c.outside.y, scale))
                << c.name << " scale " << scale;
        }
    }
}

TEST(Flattening, HighlightEndsAreFlatAndPencilEndsRound) {
    const QImage image = whiteImage(2);
    const QImage out = flattenOrFail(image,
                                     {Annotation::highlight({{40, 30}, {100, 30}}, Annotation::highlightYellow(), 18),
                                      Annotation::pencil({{40, 80}, {100, 80}}, red, 18)},
                                     2);
    EXPECT_EQ(at(out, 36, 30, 2), QColor(Qt::white));  // butt cap: nothing before the first point
    EXPECT_TRUE(near(at(out, 36, 80, 2), red));        // round cap: 9 points of cap
}

TEST(Flattening, MosaicsShareTheCoarsestBlockAndShowTheirOwnArea) {
    // 480 × 320 pixels: the centre lies on a 40-pixel grid line, so blocks start at multiples of 40.
    const QImage image = gradientImage(480, 320);
    const QImage out = flattenOrFail(
        image, {Annotation::mosaic({0, 0, 80, 80}, 8), Annotation::mosaic({120, 80, 80, 60}, 20)}, 2);
    for (auto [bx, by] : {std::pair{0, 0}, {40, 40}, {240, 160}, {280, 240}}) {
        const QColor expected = average(image, bx, by, 40, 40);
        for (auto [dx, dy] : {std::pair{0, 0}, {39, 0}, {0, 39}, {39, 39}, {17, 23}})
            EXPECT_EQ(out.pixelColor(bx + dx, by + dy), expected) << bx << "," << by << " +" << dx << "," << dy;
    }
    // Outside every mosaic the capture is untouched.
    EXPECT_EQ(out.pixel(300, 20), image.pixel(300, 20));
    EXPECT_EQ(out.pixel(160, 170), image.pixel(160, 170));
}

// Each mosaic shows exactly the whole-image pixellation inside its frame, whatever format the capture
// has (one display's RGB32, the stitched RGBA), also where the frame leaves the image.
TEST(Flattening, MosaicsMatchTheWholeImagePixellationInEveryFormat) {
    const QImage base = gradientImage(300, 200);
    const std::vector<Annotation> list = {Annotation::mosaic({37, 21, 50, 40}, 7), Annotation::mosaic({120, -10, 60, 40}, 5),
                                          Annotation::mosaic({130, 80, 40, 40}, 3)};
    const QImage reference = *AnnotationRenderer::pixellate(base, 14);
    const QRect inside[] = {QRect(74, 42, 100, 80), QRect(240, 0, 60, 60), QRect(260, 160, 40, 40)};
    for (QImage::Format format : {QImage::Format_ARGB32_Premultiplied, QImage::Format_RGB32,
                                  QImage::Format_RGBA8888_Premultiplied}) {
        const QImage out = flattenOrFail(base.convertToFormat(format), list, 2);
        int wrong = 0;
        for (int y = 0; y < base.height(); ++y)
            for (int x = 0; x < base.width(); ++x) {
                const bool mosaic = std::any_of(std::begin(inside), std::end(inside),
                                                [&](const QRect& r) { return r.contains(x, y); });
                if (out.pixel(x, y) != (mosaic ? reference : base).pixel(x, y)) ++wrong;
            }
        EXPECT_EQ(wrong, 0) << "format " << format;
    }
}

TEST(Flattening, MosaicHidesEarlierDrawingsOnlyAndBlocksNeverGoBelowTwoPixels) {
    const QImage image = whiteImage(1);
    const Annotation rect = Annotation::rect({20, 20, 100, 60}, red, 6);
    const Annotation mosaic = Annotation::mosaic({10, 10, 60, 40}, 16);
    const QImage hidden = flattenOrFail(image, {rect, mosaic}, 1);
    EXPECT_EQ(at(hidden, 40, 20, 1), QColor(Qt::white));  // the stroke under the mosaic is gone
    EXPECT_TRUE(near(at(hidden, 100, 20, 1), red));       // outside the mosaic it stays
    const QImage shown = flattenOrFail(image, {mosaic, rect}, 1);
    EXPECT_TRUE(near(at(shown, 40, 20, 1), red));

    QImage checker(8, 8, QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) checker.setPixel(x, y, (x + y) % 2 ? qRgb(0, 0, 0) : qRgb(255, 255, 255));
    const auto pixellated = AnnotationRenderer::pixellate(checker, 0.5);
    ASSERT_TRUE(pixellated);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) EXPECT_EQ(qRed(pixellated->pixel(x, y)), 128) << x << "," << y;
}

TEST(Flattening, FailureGivesNothingRatherThanTheUnredactedImage) {
    const QImage image = whiteImage(1);
    const std::vector<Annotation> list = {Annotation::mosaic({10, 10, 60, 40}, 16)};
    EXPECT_FALSE(AnnotationRenderer::flatten(image, list, 1, [](QSize, QImage::Format) { return QImage(); }));
    // The canvas can be made but the pixellated copy cannot.
    int calls = 0;
    const auto secondFails = [&calls](QSize size, QImage::Format format) {
        return ++calls == 1 ? QImage(size, format) : QImage();
    };
    EXPECT_FALSE(AnnotationRenderer::flatten(image, list, 1, secondFails));
    EXPECT_FALSE(AnnotationRenderer::flatten(QImage(), list, 1));
    EXPECT_FALSE(AnnotationRenderer::flatten(image, list, 0));
    EXPECT_EQ(AnnotationRenderer::flattenFailure().localizedDescription(),
              QStringLiteral("The annotations could not be drawn into the image."));
}

TEST(Flattening, TextStaysInsideItsMeasuredBoxAndBubbleNumbersAreCentred) {
    for (double scale : {1.0, 2.0}) {
        const QImage image = whiteImage(scale);
        for (TextStyle style : allCases<TextStyle>()) {
            const TextOptions options{24, style, {}};
            const Annotation text = Annotation::text("Hig 42", {30, 20}, options, blue);
            const Size box = TextLook::boxSize("Hig 42", options);
            const QImage out = flattenOrFail(image, {text}, scale);
            int changed = 0;
            for (int y = 0; y < 110 * scale; ++y)
                for (int x = 0; x < out.width(); ++x) {
                    if (out.pixel(x, y) == image.pixel(x, y)) continue;
                    ++changed;
                    const double px = (x + 0.5) / scale, py = (y + 0.5) / scale;
                    ASSERT_TRUE(px >= 30 && px <= 30 + box.width && py >= 20 && py <= 20 + box.height)
                        << rawValue(style).toStdString() << " scale " << scale << " pixel " << x << "," << y;
                }
            EXPECT_GT(changed, 50) << rawValue(style).toStdString();
        }

        // The white digit's pixels balance around the bubble's centre.
        const QImage out = flattenOrFail(image, {Annotation::sequence(8, {60, 60}, blue, 20)}, scale);
        double sx = 0, sy = 0;
        int n = 0;
        for (int y = int(45 * scale); y < int(75 * scale); ++y)
            for (int x = int(45 * scale); x < int(75 * scale); ++x) {
                const QColor c = out.pixelColor(x, y);
                if (std::hypot((x + 0.5) / scale - 60, (y + 0.5) / scale - 60) < 17 && c.red() > 128) {
                    sx += (x + 0.5) / scale, sy += (y + 0.5) / scale, ++n;
                }
            }
        ASSERT_GT(n, 0);
        EXPECT_NEAR(sx / n, 60, 1.5);
        EXPECT_NEAR(sy / n, 60, 2.0);
    }
}

TEST(PixellationCache, KeepsAFewBlockSizesAndForgetsThemWhenTheImageChanges) {
    const QImage image = gradientImage(64, 48);
    PixellationCache cache(2);
    ASSERT_TRUE(cache.image(image, 8));
    ASSERT_TRUE(cache.image(image, 16));
    ASSERT_TRUE(cache.image(image, 8));   // a hit, now the most recent
    ASSERT_TRUE(cache.image(image, 32));  // evicts 16
    EXPECT_EQ(cache.count(), 2u);
    EXPECT_EQ(*cache.image(image, 8), *AnnotationRenderer::pixellate(image, 8));

    const QImage other = gradientImage(32, 32);
    ASSERT_TRUE(cache.image(other, 8));
    EXPECT_EQ(cache.count(), 1u);
    EXPECT_FALSE(cache.image(QImage(), 8));
    EXPECT_EQ(cache.count(), 0u);
}
