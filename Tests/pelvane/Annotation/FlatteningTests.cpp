#include "Annotation/AnnotationRenderer.h"
#include "Annotation/PixellationCache.h"
#include "Annotation/TextLook.h"

#include <gtest/gtest.h>

#include <QColorSpace>
#include <QFontMetricsF>
#include <QPainterPath>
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
        for (const QString& string : {QStringLiteral("Hig 42"), QString::fromUtf8("a😀❤️🚀b"), QString::fromUtf8("שלום 😀")})
        for (TextStyle style : allCases<TextStyle>())
        for (const std::optional<double> wrap : {std::optional<double>(), std::optional<double>(52)}) {
            const TextOptions options{24, style, {}};
            const Annotation text = Annotation::text(string, {30, 20}, options, blue, wrap);
            const Size box = TextLook::boxSize(string, options, wrap);
            const QImage out = flattenOrFail(image, {text}, scale);
            int changed = 0;
            double bottom = 0;
            for (int y = 0; y < 110 * scale; ++y)
                for (int x = 0; x < out.width(); ++x) {
                    if (out.pixel(x, y) == image.pixel(x, y)) continue;
                    ++changed;
                    const double px = (x + 0.5) / scale, py = (y + 0.5) / scale;
                    bottom = std::max(bottom, py);
                    ASSERT_TRUE(px >= 30 && px <= 30 + box.width && py >= 20 && py <= 20 + box.height)
                        << string.toStdString() << " " << rawValue(style).toStdString() << " scale " << scale
                        << " wrap " << wrap.value_or(0) << " pixel " << x << "," << y;
                }
            EXPECT_GT(changed, 50) << string.toStdString() << " " << rawValue(style).toStdString();
            // Wrapped, the lines below the first are drawn too.
            const double lines = std::round(TextLook::measure(string, options, wrap).height / TextLook::measure("Ag", options).height);
            EXPECT_GT(bottom, 20 + box.height - TextLook::measure("Ag", options).height)
                << string.toStdString() << " " << rawValue(style).toStdString() << " in " << lines << " lines";
            if (wrap) {
                EXPECT_GE(lines, 2) << string.toStdString();
            }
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

// Emoji keep their own colours in every style at 1x and 2x, and the letters beside them the text's: a
// monochrome emoji would be drawn in the text colour like a letter.
TEST(Flattening, EmojiKeepTheirColoursAndLettersTheTextColour) {
    const QString string = QString::fromUtf8("a😀❤️🚀b");
    struct Span {
        const char* name;
        qsizetype from, to;  // UTF-16 units of the string
        bool colour;
    };
    const std::vector<Span> spans = {{"a", 0, 1, false}, {"😀", 1, 3, true}, {"❤️", 3, 5, true}, {"🚀", 5, 7, true},
                                     {"b", 7, 8, false}};
    // Not a blend of the blue text, its white contrast colour and the white image.
    const auto foreign = [](QRgb p) { return std::abs(qRed(p) - qGreen(p)) > 40 || qBlue(p) < 180; };
    for (double scale : {1.0, 2.0}) {
        const QImage image = whiteImage(scale);
        for (TextStyle style : allCases<TextStyle>()) {
            const TextOptions options{24, style, {}};
            const Point origin{20, 20};
            const QImage out = flattenOrFail(image, {Annotation::text(string, origin, options, blue)}, scale);
            const double left = origin.x + TextLook::margins(style, options.size).horizontal;
            const double height = TextLook::boxSize(string, options).height;
            for (const Span& span : spans) {
                const double x0 = left + TextLook::measure(string.left(span.from), options).width;
                const double x1 = left + TextLook::measure(string.left(span.to), options).width;
                int count = 0;
                for (int y = int(origin.y * scale); y < int((origin.y + height) * scale); ++y)
                    for (int x = int(std::ceil(x0 * scale)); x < int(x1 * scale); ++x) count += foreign(out.pixel(x, y));
                if (span.colour)
                    EXPECT_GT(count, 30 * scale * scale) << span.name << " " << rawValue(style).toStdString() << " scale " << scale;
                else
                    EXPECT_EQ(count, 0) << span.name << " " << rawValue(style).toStdString() << " scale " << scale;
            }
        }
    }
}

namespace {

// The recipe drawn the plain way: one painter over a whole copy of the capture, every mosaic cut from one
// pixellation of the whole image at the coarsest block.
QImage referenceFlatten(const QImage& image, const std::vector<Annotation>& list, double scale) {
    QImage canvas = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    double block = -1;
    for (const Annotation& a : list)
        if (const auto* m = a.as<Annotation::Mosaic>()) block = std::max(block, m->blockSize);
    const QImage pixellated = block > 0 ? *AnnotationRenderer::pixellate(image, block * scale) : QImage();
    QPainter painter(&canvas);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.scale(scale, scale);
    const auto pen = [](const QColor& color, double width, Qt::PenCapStyle cap) {
        QPen p(TextLook::drawableColor(color), width);
        p.setCapStyle(cap);
        p.setJoinStyle(Qt::RoundJoin);
        return p;
    };
    for (const Annotation& a : list) {
        switch (a.kind()) {
        case Annotation::Kind::pencil:
        case Annotation::Kind::line:
        case Annotation::Kind::arrow:
        case Annotation::Kind::rect:
        case Annotation::Kind::ellipse: {
            painter.strokePath(a.path(), pen(a.strokeColor(), a.lineWidth(), Qt::RoundCap));
            break;
        }
        case Annotation::Kind::highlight:
            painter.save();
            painter.setCompositionMode(QPainter::CompositionMode_Multiply);
            painter.strokePath(a.path(), pen(a.strokeColor(), a.stroke()->width, Qt::FlatCap));
            painter.restore();
            break;
        case Annotation::Kind::mosaic: {
            const Rect f = a.as<Annotation::Mosaic>()->frame.standardized();
            painter.save();
            QPainterPath clip;
            clip.addRect(QRectF(f.origin.x, f.origin.y, f.size.width, f.size.height));
            painter.setClipPath(clip);
            painter.setTransform(QTransform());
            painter.drawImage(0, 0, pixellated);
            painter.restore();
            break;
        }
        case Annotation::Kind::sequence: {
            const auto& q = *a.as<Annotation::Sequence>();
            painter.save();
            painter.setBrush(TextLook::drawableColor(q.color));
            painter.setPen(QPen(Qt::white, 1.5));
            painter.drawEllipse(QPointF(q.center.x, q.center.y), q.radius, q.radius);
            const double size = q.radius * 1.1;
            const QFont font = TextLook::boldSystemFont(size);
            const QFontMetricsF metrics(font);
            const QString number = QString::number(q.number);
            painter.translate(q.center.x, q.center.y);
            painter.scale(TextLook::fontScale(size), TextLook::fontScale(size));
            painter.setFont(font);
            painter.setPen(Qt::white);
            painter.drawText(QPointF(-metrics.horizontalAdvance(number) / 2, metrics.height() / 2 - metrics.descent()), number);
            painter.restore();
            break;
        }
        case Annotation::Kind::text: {
            const auto& t = *a.as<Annotation::Text>();
            TextLook::draw(painter, t.string, t.options, t.color, Rect(t.origin, TextLook::boxSize(t.string, t.options)));
            break;
        }
        }
    }
    return canvas;
}

}  // namespace

// Overlapping drawings of every kind, mosaics on all four edges of the image and half outside it, over a
// capture tall enough to be drawn in several bands: pixel for pixel what the plain recipe gives.
TEST(Flattening, MatchesThePlainRecipeWithOverlapsAndMosaicsAtTheEdges) {
    const QColor green = QColor::fromRgbF(0.1, 0.8, 0.3);
    std::vector<Annotation> list;
    for (int i = 0; i < 12; ++i) {
        const double x = 7.25 + i * 23.5, y = 11.5 + i * 46.75;
        list.push_back(Annotation::rect({x, y, 120.5, 70.25}, red, 5));
        list.push_back(Annotation::highlight({{x - 30, y + 20}, {x + 200, y + 35}}, Annotation::highlightYellow(), 18));
        list.push_back(Annotation::ellipse({x + 40, y - 30, 90, 110}, blue, 3.5));
        list.push_back(Annotation::pencil({{x, y + 60}, {x + 30, y + 20}, {x + 70, y + 90}, {x + 5, y + 100}}, green, 6));
        list.push_back(Annotation::arrow({x + 150, y}, {x + 20, y + 80}, red, 5));
        list.push_back(Annotation::line({x, y + 40}, {x + 160, y + 10}, blue, 3, Point{x + 90, y + 70}));
        if (i % 3 == 0) list.push_back(Annotation::mosaic({x + 60, y + 10, 70, 55}, 8 + i));
        list.push_back(Annotation::text("Edge Hig", {x + 10, y + 25}, TextOptions{18.5, allCases<TextStyle>()[size_t(i) % 3], {}}, green));
        list.push_back(Annotation::sequence(i + 1, {x + 100, y + 50}, blue, 14));
    }
    for (const Rect& r : {Rect{-20, 100, 60, 80}, Rect{300, 200, 80, 90}, Rect{50, -15, 90, 40}, Rect{150, 520, 70, 50},
                          Rect{-10, -10, 40, 40}, Rect{320, 530, 50, 40}})
        list.push_back(Annotation::mosaic(r, 12));
    list.push_back(Annotation::rect({0, 90, 80, 100}, red, 8));  // over a mosaic on the left edge

    const double scale = 2;
    const QImage base = gradientImage(700, 1100);
    for (QImage::Format format : {QImage::Format_ARGB32_Premultiplied, QImage::Format_RGB32}) {
        const QImage image = base.convertToFormat(format);
        const QImage out = flattenOrFail(image, list, scale);
        const QImage expected = referenceFlatten(image, list, scale);
        ASSERT_EQ(out.size(), expected.size());
        int wrong = 0, firstX = -1, firstY = -1;
        for (int y = 0; y < out.height(); ++y)
            for (int x = 0; x < out.width(); ++x)
                if (out.pixel(x, y) != expected.pixel(x, y) && wrong++ == 0) firstX = x, firstY = y;
        EXPECT_EQ(wrong, 0) << "format " << format << ", first at " << firstX << "," << firstY;
    }
}

// Annotations are drawn side by side where they cannot overlap. A bubble's number outgrows its disc from four
// digits on, and a stroke over those digits alone still lands on top of them.
TEST(Flattening, WhatOverlapsOnlyABubblesLongNumberIsStillDrawnAfterIt) {
    std::vector<Annotation> list;
    for (int i = 0; i < 40; ++i) {
        const double y = 30 + i * 28;
        list.push_back(Annotation::sequence(10000000 + i, {80, y}, blue, 12));
        list.push_back(Annotation::rect({102, y - 4, 18, 8}, red, 3));
    }
    const QImage image = gradientImage(400, 2400);  // 200 × 1200 points at 2×
    for (int attempt = 0; attempt < 3; ++attempt) {
        const QImage out = flattenOrFail(image, list, 2);
        const QImage expected = referenceFlatten(image, list, 2);
        int wrong = 0;
        for (int y = 0; y < out.height(); ++y)
            for (int x = 0; x < out.width(); ++x) wrong += out.pixel(x, y) != expected.pixel(x, y);
        EXPECT_EQ(wrong, 0) << "attempt " << attempt;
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
