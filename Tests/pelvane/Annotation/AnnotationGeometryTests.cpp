#include "Annotation/Annotation.h"
#include "Annotation/TextLook.h"

#include <gtest/gtest.h>

#include <QTextLayout>

#include <cmath>

using namespace pelvane;

namespace {

const QColor red = QColor::fromRgbF(1, 0, 0);

void expectNear(Point a, Point b, double eps = 1e-6) {
    EXPECT_NEAR(a.x, b.x, eps);
    EXPECT_NEAR(a.y, b.y, eps);
}

}  // namespace

TEST(AnnotationGeometry, BendHandleKeepsOrDropsTheBendAtThreePoints) {
    const Annotation line = Annotation::line({0, 0}, {100, 0}, red, 3);
    EXPECT_FALSE(line.movingPointHandle(1, {50, 2.9}).shaft()->bend);
    const Annotation bent = line.movingPointHandle(1, {50, 3});
    ASSERT_TRUE(bent.shaft()->bend);
    EXPECT_EQ(*bent.shaft()->bend, (Point{50, 3}));
    EXPECT_EQ(Annotation::controlPoint({0, 0}, {100, 0}, {50, 3}), (Point{50, 6}));
    // The curve passes through the bend at its middle, its highest point.
    EXPECT_NEAR(bent.path().boundingRect().bottom(), 3, 1e-9);
    EXPECT_EQ(bent.path().elementAt(1).type, QPainterPath::CurveToElement);

    // Coincident ends drop any bend; the end handles move the ends.
    const Annotation dot = Annotation::line({5, 5}, {5, 5}, red, 3, Point{9, 9});
    EXPECT_FALSE(dot.movingPointHandle(1, {50, 50}).shaft()->bend);
    EXPECT_EQ(line.movingPointHandle(0, {1, 2}).shaft()->from, (Point{1, 2}));
    EXPECT_EQ(line.movingPointHandle(2, {1, 2}).shaft()->to, (Point{1, 2}));
    EXPECT_EQ(Annotation::rect({0, 0, 9, 9}, red, 2).movingPointHandle(0, {1, 1}), Annotation::rect({0, 0, 9, 9}, red, 2));
}

TEST(AnnotationGeometry, ArrowBarbsAreMaxOfFourWidthsAndTwelveAtSixSeventhsPi) {
    for (auto [width, length] : {std::pair{2.0, 12.0}, {5.0, 20.0}}) {
        const auto [b1, b2] = Annotation::arrowBarbs({0, 0}, {100, 0}, width);
        EXPECT_NEAR(std::hypot(b1.x - 100, b1.y), length, 1e-9);
        EXPECT_NEAR(std::hypot(b2.x - 100, b2.y), length, 1e-9);
        // Both open backwards, mirrored about the shaft.
        EXPECT_NEAR(b1.x, 100 - length * 0.9009688679024191, 1e-9);
        EXPECT_NEAR(b1.y, -b2.y, 1e-9);
        EXPECT_NEAR(std::abs(b1.y), length * 0.4338837391175581, 1e-9);
    }
    // A curved arrow's head follows the control point, not the start.
    const Annotation curved = Annotation::arrow({0, 0}, {100, 0}, red, 2, Point{50, 50});
    const QPainterPath path = curved.path();
    const Point c = Annotation::controlPoint({0, 0}, {100, 0}, {50, 50});
    const auto [e1, e2] = Annotation::arrowBarbs(c, {100, 0}, 2);
    const int n = path.elementCount();
    expectNear({path.elementAt(n - 3).x, path.elementAt(n - 3).y}, e1);
    expectNear({path.elementAt(n - 1).x, path.elementAt(n - 1).y}, e2);
}

TEST(AnnotationGeometry, RectCornerRadiusAndBounds) {
    // A 3-wide rectangle rounds with radius 1.5; the path's extent stays the frame.
    EXPECT_EQ(Annotation::rect({0, 0, 3, 10}, red, 2).path().boundingRect(), QRectF(0, 0, 3, 10));
    const QPainterPath big = Annotation::rect({0, 0, 100, 100}, red, 2).path();
    EXPECT_FALSE(big.contains(QPointF(0.2, 0.2)));  // rounded corner
    EXPECT_TRUE(big.contains(QPointF(1, 1)));
    EXPECT_EQ(Annotation::rect({10, 10, 100, 50}, red, 6).boundingRect(), Rect(7, 7, 106, 56));
    // A line's bounds ignore the arrow head: arrow and line share bounds.
    const Rect lineBounds = Annotation::line({0, 0}, {100, 0}, red, 2).boundingRect();
    EXPECT_EQ(Annotation::arrow({0, 0}, {100, 0}, red, 2).boundingRect(), lineBounds);
    EXPECT_NEAR(lineBounds.minY(), -2, 1e-6);
    EXPECT_NEAR(lineBounds.maxX(), 102, 1e-6);
}

TEST(AnnotationGeometry, HitTestTable) {
    const Annotation rect = Annotation::rect({0, 0, 200, 200}, red, 4);       // band 8
    const Annotation narrow = Annotation::rect({0, 0, 10, 200}, red, 4);      // no inner rectangle
    const Annotation ellipse = Annotation::ellipse({0, 0, 200, 100}, red, 4);
    const Annotation pencil = Annotation::pencil({{0, 0}, {100, 0}}, red, 2);  // hit width 12
    const Annotation line = Annotation::line({0, 0}, {100, 0}, red, 2);        // hit width 14
    const Annotation bubble = Annotation::sequence(1, {50, 50}, red, 14);
    const Annotation mosaic = Annotation::mosaic({0, 0, 50, 50}, 16);
    struct Case {
        const char* name;
        const Annotation& a;
        Point p;
        bool hit;
    };
    const Case cases[] = {
        {"rect middle", rect, {100, 100}, false},   {"rect outline", rect, {2, 100}, true},
        {"rect outside band", rect, {-9, 100}, false}, {"rect band min edge", rect, {-8, 100}, true},
        {"narrow middle", narrow, {5, 100}, true},    {"ellipse centre", ellipse, {100, 50}, false},
        {"ellipse edge", ellipse, {1, 50}, true},     {"ellipse corner", ellipse, {-5, -5}, false},
        {"pencil near", pencil, {50, 5.9}, true},     {"pencil far", pencil, {50, 6.5}, false},
        {"line near", line, {50, 6.9}, true},         {"line far", line, {50, 7.5}, false},
        {"bubble inside", bubble, {60, 50}, true},    {"bubble rim", bubble, {64, 50}, true},
        {"bubble outside", bubble, {64.1, 50}, false}, {"mosaic inside", mosaic, {25, 25}, true},
        {"mosaic max edge", mosaic, {50, 25}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(c.a.hitTest(c.p), c.hit) << c.name;
}

TEST(AnnotationGeometry, TranslatedMovesEveryPointAndKeepsTheRest) {
    const Point d{5, -3};
    EXPECT_EQ(Annotation::line({0, 0}, {10, 0}, red, 2, Point{5, 5}).translated(d),
              Annotation::line({5, -3}, {15, -3}, red, 2, Point{10, 2}));
    EXPECT_EQ(Annotation::mosaic({1, 1, 9, 9}, 16).translated(d), Annotation::mosaic({6, -2, 9, 9}, 16));
    EXPECT_EQ(Annotation::sequence(3, {0, 0}, red, 14).translated(d), Annotation::sequence(3, {5, -3}, red, 14));
    EXPECT_EQ(Annotation::pencil({{0, 0}, {1, 1}}, red, 2).translated(d), Annotation::pencil({{5, -3}, {6, -2}}, red, 2));
}

TEST(AnnotationGeometry, ResizedMapsProportionallyAndClamps) {
    EXPECT_EQ(Annotation::rect({0, 0, 10, 10}, red, 2).resized({5, 5, 50, 20}), Annotation::rect({5, 5, 50, 20}, red, 2));

    const Annotation text = Annotation::text("Hello", {10, 100}, TextOptions{20, TextStyle::plain, {}}, red);
    const Annotation tiny = text.resized({0, 0, 4, 1});
    EXPECT_EQ(tiny.as<Annotation::Text>()->options.size, 8);
    EXPECT_EQ(tiny.as<Annotation::Text>()->origin, (Point{0, 1}));  // the top-left corner stays top-left
    const Rect b = text.boundingRect();
    const Annotation doubled = text.resized({b.minX(), b.minY(), b.width() * 2, b.height() * 2});
    EXPECT_DOUBLE_EQ(doubled.as<Annotation::Text>()->options.size, 40);
    // Wrapped lines keep their breaks: the width they wrap at grows with the size.
    const Annotation wrapped = Annotation::text("Hello there", {10, 100}, TextOptions{20, TextStyle::plain, {}}, red, 60);
    const Rect w = wrapped.boundingRect();
    const Annotation grown = wrapped.resized({w.minX(), w.minY(), w.width() * 2, w.height() * 2});
    EXPECT_DOUBLE_EQ(*grown.as<Annotation::Text>()->wrapWidth, 120);
    EXPECT_NEAR(grown.boundingRect().height(), 2 * w.height(), 2);
    EXPECT_GT(w.height(), b.height()) << "two lines";

    const Annotation bubble = Annotation::sequence(1, {50, 50}, red, 14);
    EXPECT_EQ(bubble.resized({0, 0, 2, 2}).as<Annotation::Sequence>()->radius, 6);
    EXPECT_DOUBLE_EQ(bubble.resized({0, 0, 56, 80}).as<Annotation::Sequence>()->radius, 28);
    EXPECT_EQ(bubble.resized({0, 0, 56, 80}).as<Annotation::Sequence>()->center, (Point{28, 40}));

    // Lines map their three points from the stroke bounds; ellipses and mosaics take the rectangle.
    const Annotation line = Annotation::arrow({0, 0}, {100, 0}, red, 2, Point{50, 10});
    const Rect o = line.boundingRect();
    const Annotation stretched = line.resized({o.minX(), o.minY(), o.width() * 2, o.height()});
    EXPECT_NEAR(stretched.shaft()->to.x, o.minX() + (100 - o.minX()) * 2, 1e-9);
    EXPECT_NEAR(stretched.shaft()->bend->x, o.minX() + (50 - o.minX()) * 2, 1e-9);
    EXPECT_EQ(stretched.kind(), Annotation::Kind::arrow);
    EXPECT_EQ(Annotation::ellipse({0, 0, 9, 9}, red, 2).resized({1, 2, 3, 4}), Annotation::ellipse({1, 2, 3, 4}, red, 2));
    EXPECT_EQ(Annotation::mosaic({0, 0, 9, 9}, 16).resized({1, 2, 3, 4}), Annotation::mosaic({1, 2, 3, 4}, 16));

    // A vertical pencil stroke: its bounds are the stroke outline (at least 4 wide), so the shared x sits
    // at the middle of the bounds and lands in the middle of the new rectangle.
    const Annotation vertical = Annotation::pencil({{10, 0}, {10, 50}}, red, 2);
    const Annotation moved = vertical.resized({100, 0, 40, 50});
    for (const Point& p : moved.stroke()->points) EXPECT_NEAR(p.x, 120, 1e-6);
}

TEST(AnnotationGeometry, PointHandlesAndRecolor) {
    const Annotation line = Annotation::line({0, 0}, {100, 20}, red, 2);
    EXPECT_EQ(*line.pointHandles(), (std::vector<Point>{{0, 0}, {50, 10}, {100, 20}}));
    EXPECT_FALSE(Annotation::rect({0, 0, 9, 9}, red, 2).pointHandles());

    const QColor blue = QColor::fromRgbF(0, 0, 1);
    EXPECT_EQ(Annotation::mosaic({0, 0, 9, 9}, 16).recolored(blue), Annotation::mosaic({0, 0, 9, 9}, 16));
    const Annotation hl = Annotation::highlight({{0, 0}, {9, 9}}, Annotation::highlightYellow(), 18).recolored(blue);
    EXPECT_EQ(hl.stroke()->color, QColor::fromRgbF(0, 0, 1, 0.5f));
    EXPECT_EQ(line.recolored(blue).strokeColor(), blue);
    EXPECT_EQ(Annotation::mosaic({0, 0, 9, 9}, 16).strokeColor(), QColor::fromRgbF(1, 1, 1, 0.6f));
}

TEST(TextLook, MarginsCeilRadiusAndContrast) {
    EXPECT_EQ(TextLook::padAndCeil({100.3, 23.2}, TextOptions{20, TextStyle::plain, {}}), (Size{105, 26}));
    const auto outline = TextLook::margins(TextStyle::outline, 20);
    EXPECT_DOUBLE_EQ(outline.horizontal, 2.4);
    EXPECT_DOUBLE_EQ(outline.vertical, 2);
    const auto background = TextLook::margins(TextStyle::background, 20);
    EXPECT_DOUBLE_EQ(background.horizontal, 7);
    EXPECT_DOUBLE_EQ(background.vertical, 2.8);
    EXPECT_DOUBLE_EQ(TextLook::backgroundRadius(64, 100), 17.92);
    EXPECT_DOUBLE_EQ(TextLook::backgroundRadius(64, 10), 5);

    EXPECT_EQ(TextLook::contrast(QColor::fromRgbF(1, 1, 0)), QColor(Qt::black));
    EXPECT_EQ(TextLook::contrast(QColor::fromRgbF(1, 0, 0)), QColor(Qt::white));
    EXPECT_EQ(TextLook::contrast(QColor::fromRgbF(0, 0, 1)), QColor(Qt::white));
    EXPECT_EQ(TextLook::contrast(QColor()), QColor(Qt::white));
}

TEST(TextLook, UnknownFamilyFallsBackLikeTheSystemFontAndSizesArePixels) {
    const TextOptions system{20, TextStyle::plain, {}};
    const TextOptions missing{20, TextStyle::plain, TextFont::family("No Such Family 1234")};
    EXPECT_EQ(TextLook::resolvedFont(missing), TextLook::resolvedFont(system));
    EXPECT_EQ(TextLook::boxSize("Hello", missing), TextLook::boxSize("Hello", system));
    EXPECT_EQ(TextLook::resolvedFont(system).pixelSize(), 20);
    // Fractional sizes scale from the nearest whole pixel size.
    EXPECT_NEAR(TextLook::measure("Hello", TextOptions{20.4, TextStyle::plain, {}}).width,
                TextLook::measure("Hello", system).width * 20.4 / 20, 1e-9);
}

// Lines wrap between words at the width, a word longer than a line inside it; each line adds a line spacing.
TEST(TextLook, LinesWrapBetweenWordsAtTheWidth) {
    const TextOptions options{20, TextStyle::plain, {}};
    const QString words = QStringLiteral("The quick brown fox jumps over the lazy dog");
    const Size line = TextLook::measure(words, options);
    const double spacing = TextLook::measure("Ag", options).height;
    EXPECT_DOUBLE_EQ(line.height, spacing);
    EXPECT_EQ(TextLook::measure(words, options, line.width + 1), line) << "a line that fits stays one";

    const double wrap = line.width / 2.5;
    const Size wrapped = TextLook::measure(words, options, wrap);
    EXPECT_LE(wrapped.width, wrap);
    QTextLayout layout(words);
    TextLook::layOut(layout, options, wrap);
    ASSERT_GE(layout.lineCount(), 3);
    EXPECT_DOUBLE_EQ(wrapped.height, layout.lineCount() * spacing);
    for (int i = 1; i < layout.lineCount(); ++i)
        EXPECT_EQ(words[layout.lineAt(i).textStart() - 1], ' ') << "line " << i << " starts inside a word";

    const Size word = TextLook::measure(QString(40, 'W'), options, 100);
    EXPECT_LE(word.width, 100);
    EXPECT_GE(word.height, 3 * spacing);
    EXPECT_EQ(TextLook::boxSize(words, options, wrap), TextLook::padAndCeil(wrapped, options));
}

TEST(TextOptions, EqualityHashingAndStyleRawValues) {
    const TextOptions a{20, TextStyle::plain, TextFont::family("DejaVu Sans")};
    TextOptions b = a;
    EXPECT_EQ(a, b);
    b.font = TextFont::family("DejaVu Serif");
    EXPECT_NE(a, b);
    EXPECT_NE(TextFont::family("system"), TextFont(TextFont::Design::system));
    EXPECT_EQ(qHash(TextFont::family("x")), qHash(TextFont::family("x")));
    EXPECT_NE(qHash(TextFont(TextFont::Design::system)), qHash(TextFont(TextFont::Design::mono)));
    EXPECT_FALSE(fromRaw<TextStyle>(u"Plain"));
    EXPECT_EQ(fromRaw<TextStyle>(u"outline"), TextStyle::outline);
}
