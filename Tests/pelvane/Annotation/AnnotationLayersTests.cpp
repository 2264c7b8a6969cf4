// The live drawing's display list, checked without a screen: items per kind, mosaic crops, handles, the
// read-out's place and fade, and what the items paint.
#include "Annotation/AnnotationLayers.h"

#include <gtest/gtest.h>

#include <QPainter>

using namespace pelvane;

namespace {

const QColor red = QColor::fromRgbF(1, 0, 0);

// 100 x 100 points at 2x: red in the top half of the rows, blue in the bottom half.
QImage halves() {
    QImage image(200, 200, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::blue);
    QPainter(&image).fillRect(0, 0, 200, 100, Qt::red);
    return image;
}

struct FakeClock {
    double now = 100;
    AnnotationLayers::Clock clock() {
        return [this] { return now; };
    }
};

}  // namespace

TEST(AnnotationLayers, EachKindBuildsItsItemsInOrder) {
    AnnotationLayers layers(halves(), Rect(0, 0, 100, 100), 2);
    layers.renderAnnotations({});
    EXPECT_TRUE(layers.annotationItems().empty());

    const std::vector<Annotation> all{
        Annotation::pencil({{1, 1}, {5, 5}}, red, 3),
        Annotation::highlight({{1, 1}, {5, 5}}, red, 3),
        Annotation::line({1, 1}, {9, 9}, red, 3),
        Annotation::arrow({1, 1}, {9, 9}, red, 3),
        Annotation::rect(Rect(10, 10, 20, 20), red, 3),
        Annotation::ellipse(Rect(10, 10, 20, 20), red, 3),
        Annotation::text("Hi", {20, 80}, TextOptions{}, red),
        Annotation::sequence(7, {50, 50}, red, 14),
        Annotation::mosaic(Rect(10, 10, 30, 30), 8),
        Annotation::mosaic(Rect(300, 300, 30, 30), 8),  // outside the image: nothing
    };
    layers.renderAnnotations(all);
    using Kind = AnnotationLayers::Item::Kind;
    const auto& items = layers.annotationItems();
    ASSERT_EQ(items.size(), 10u);
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(items[i].kind, Kind::shape) << i;
    EXPECT_FALSE(items[0].multiply);
    EXPECT_TRUE(items[1].multiply);
    EXPECT_EQ(items[1].cap, Qt::FlatCap);
    EXPECT_EQ(items[0].cap, Qt::RoundCap);
    // The text box hangs down from its origin, the top-left corner (y up).
    EXPECT_EQ(items[6].kind, Kind::text);
    EXPECT_EQ(items[6].frame.minX(), 20);
    EXPECT_EQ(items[6].frame.maxY(), 80);
    // A bubble is its circle, then its number centred on it.
    EXPECT_EQ(items[7].kind, Kind::shape);
    EXPECT_EQ(items[7].fill, red);
    EXPECT_EQ(items[8].kind, Kind::number);
    EXPECT_EQ(items[8].string, "7");
    EXPECT_NEAR(items[8].frame.midX(), 50, 1e-9);
    EXPECT_NEAR(items[8].frame.midY(), 50, 1e-9);
    EXPECT_EQ(items[9].kind, Kind::image);

    layers.renderAnnotations({Annotation::rect(Rect(10, 10, 20, 20), red, 3)});
    EXPECT_EQ(layers.annotationItems().size(), 1u) << "a new list replaces the old one";
}

TEST(AnnotationLayers, MosaicCropFlipsRowsKeepsToTheImageAndCachesPerBlock) {
    AnnotationLayers layers(halves(), Rect(0, 0, 100, 100), 2);
    // The top half of the view (y up) is the first rows of the image: red.
    auto top = layers.mosaicCrop(Rect(0, 50, 100, 50), 4);
    ASSERT_TRUE(top);
    EXPECT_EQ(top->first.size(), QSize(200, 100));
    EXPECT_EQ(top->first.pixelColor(100, 20), QColor(Qt::red));
    auto bottom = layers.mosaicCrop(Rect(0, 0, 100, 40), 4);
    ASSERT_TRUE(bottom);
    EXPECT_EQ(bottom->first.pixelColor(100, 60), QColor(Qt::blue));

    // Half outside: only the part over the image, and that part is the frame.
    layers.renderAnnotations({Annotation::mosaic(Rect(-50, 60, 100, 20), 4)});
    ASSERT_EQ(layers.annotationItems().size(), 1u);
    EXPECT_EQ(layers.annotationItems()[0].frame, Rect(0, 60, 50, 20));
    EXPECT_EQ(layers.annotationItems()[0].image.size(), QSize(100, 40));

    // Two mosaics of one block size pixellate once; another size adds a copy.
    EXPECT_EQ(layers.pixellatedCount(), 1u);
    layers.renderAnnotations({Annotation::mosaic(Rect(0, 0, 10, 10), 4), Annotation::mosaic(Rect(20, 20, 10, 10), 4)});
    EXPECT_EQ(layers.pixellatedCount(), 1u);
    layers.renderAnnotations({Annotation::mosaic(Rect(0, 0, 10, 10), 9)});
    EXPECT_EQ(layers.pixellatedCount(), 2u);

    // The live preview goes when dragged off the image and comes back.
    layers.renderMosaicPreview(Rect(10, 10, 20, 20), 4);
    ASSERT_TRUE(layers.mosaicPreview());
    layers.renderMosaicPreview(Rect(200, 10, 20, 20), 4);
    EXPECT_FALSE(layers.mosaicPreview());
    layers.renderMosaicPreview(Rect(90, 10, 20, 20), 4);
    ASSERT_TRUE(layers.mosaicPreview());
    EXPECT_EQ(layers.mosaicPreview()->frame, Rect(90, 10, 10, 20));
    layers.renderMosaicPreview(std::nullopt, 4);
    EXPECT_FALSE(layers.mosaicPreview());
}

TEST(AnnotationLayers, HandlesFollowTheSelectionAndThePoints) {
    AnnotationLayers layers(halves(), Rect(0, 0, 100, 100), 2);
    layers.renderAnnotationSelection(Rect(10, 20, 0, 0));
    EXPECT_FALSE(layers.selectionOutline().hidden);
    EXPECT_EQ(layers.selectionOutline().path.boundingRect(), QRectF(6, 16, 8, 8)) << "grown by 4 on every side";
    for (const auto& handle : layers.annotationHandles()) {
        EXPECT_FALSE(handle.hidden);
        EXPECT_EQ(handle.path.boundingRect(), QRectF(6, 16, 8, 8));
    }
    layers.renderAnnotationSelection(Rect(10, 20, 40, 30));
    EXPECT_EQ(layers.annotationHandles()[0].path.boundingRect().center(), QPointF(10, 50)) << "topLeft is maxY";
    EXPECT_EQ(layers.annotationHandles()[4].path.boundingRect().center(), QPointF(50, 20));
    layers.renderAnnotationSelection(std::nullopt);
    EXPECT_TRUE(layers.selectionOutline().hidden);
    for (const auto& handle : layers.annotationHandles()) EXPECT_TRUE(handle.hidden);

    layers.renderPointHandles(std::vector<Point>{{1, 2}, {3, 4}});
    EXPECT_FALSE(layers.pointHandles()[0].hidden);
    EXPECT_FALSE(layers.pointHandles()[1].hidden);
    EXPECT_TRUE(layers.pointHandles()[2].hidden);
    EXPECT_EQ(layers.pointHandles()[1].path.boundingRect(), QRectF(-2, -1, 10, 10));
    layers.renderPointHandles(std::nullopt);
    for (const auto& handle : layers.pointHandles()) EXPECT_TRUE(handle.hidden);
}

TEST(AnnotationLayers, ReadOutKeepsInsideItsBoundsAndFadesAfterTheLastRequest) {
    FakeClock time;
    AnnotationLayers layers(halves(), Rect(0, 0, 100, 100), 2, time.clock());
    EXPECT_EQ(layers.hudOpacity(), 0);

    // Near the right edge of a narrow canvas the right-hand limit wins; near the bottom it is lifted.
    layers.showHUD("Width 12", {95, -30}, Rect(0, 0, 60, 100));
    const Rect plate = layers.hud().plate;
    EXPECT_EQ(plate.maxX(), 60 - 8);
    EXPECT_LT(plate.minX(), 8);
    EXPECT_EQ(plate.minY(), 8);
    EXPECT_EQ(plate.height(), layers.hud().textFrame.height() + 12);
    layers.showHUD("Width 12", {200, 40}, Rect(0, 0, 400, 400));
    EXPECT_EQ(layers.hud().plate.minY(), 62) << "22 points above the pointer";
    EXPECT_EQ(layers.hud().plate.midX(), 200);

    EXPECT_EQ(layers.hudOpacity(), 1);
    time.now += 0.7;
    layers.showHUD("Width 13", {50, 40}, Rect(0, 0, 400, 400));  // postpones the fade
    time.now += 0.7;
    EXPECT_EQ(layers.hudOpacity(), 1);
    time.now += 0.3;
    EXPECT_NEAR(layers.hudOpacity(), 0.5, 1e-9);
    time.now += 0.5;
    EXPECT_EQ(layers.hudOpacity(), 0);
}

TEST(AnnotationLayers, PaintsInTheHostsPointsWithYUp) {
    AnnotationLayers layers(halves(), Rect(0, 0, 100, 100), 2);
    // A filled bubble near the bottom-left (y up) and a mosaic over the top-right.
    layers.renderAnnotations({Annotation::sequence(1, {20, 20}, QColor(0, 160, 0), 10),
                              Annotation::mosaic(Rect(60, 60, 40, 40), 4)});
    QImage out(100, 100, QImage::Format_ARGB32_Premultiplied);
    out.fill(Qt::white);
    QPainter painter(&out);
    painter.setTransform(QTransform(1, 0, 0, -1, 0, 100));  // y up, as the hosts set it
    layers.paintShapes(painter);
    painter.end();
    // The bubble shows at y = 100 - 20 in the widget; its number is white at the centre or near it.
    EXPECT_EQ(out.pixelColor(20 - 7, 80), QColor(0, 160, 0));
    EXPECT_EQ(out.pixelColor(20, 40), QColor(Qt::white)) << "nothing above the bubble";
    // The mosaic's pixels are the top rows of the image: red.
    EXPECT_EQ(out.pixelColor(80, 20), QColor(Qt::red));
    EXPECT_EQ(out.pixelColor(80, 60), QColor(Qt::white));
}

// Texts, the one being typed too, show only inside the clip, as the image they go into holds them; other drawings
// are not cut.
TEST(AnnotationLayers, TextsShowOnlyInsideTheirClip) {
    AnnotationLayers layers(halves(), Rect(0, 0, 100, 100), 2);
    const TextOptions big{40, TextStyle::background, {}};
    const QColor green(0, 160, 0);
    // Plates (y up) from (10, 90) and (60, 35) to past the right edge, each with a glyphless band 5.6 points deep
    // along its top; a rectangle's right edge at x = 95.
    layers.renderAnnotations({Annotation::text(QStringLiteral("WWWW"), {10, 90}, big, green),
                              Annotation::rect(Rect(5, 5, 90, 90), QColor(0, 0, 200), 2)});
    layers.renderTextBeingTyped(*Annotation::text(QStringLiteral("WWWW"), {60, 35}, big, green).as<Annotation::Text>());
    const auto paint = [&] {
        QImage out(100, 100, QImage::Format_ARGB32_Premultiplied);
        out.fill(Qt::white);
        QPainter painter(&out);
        painter.setTransform(QTransform(1, 0, 0, -1, 0, 100));
        layers.paintShapes(painter);
        return out;
    };
    const QImage whole = paint();
    EXPECT_EQ(whole.pixelColor(90, 100 - 87), green);
    EXPECT_EQ(whole.pixelColor(70, 100 - 32), green);
    layers.clipTexts(Rect(0, 40, 80, 60));
    const QImage clipped = paint();
    EXPECT_EQ(clipped.pixelColor(50, 100 - 87), green) << "inside";
    EXPECT_EQ(clipped.pixelColor(90, 100 - 87), QColor(Qt::white)) << "past the right edge";
    EXPECT_EQ(clipped.pixelColor(70, 100 - 32), QColor(Qt::white)) << "the text being typed, past the bottom edge";
    EXPECT_EQ(clipped.pixelColor(95, 50), QColor(0, 0, 200)) << "a rectangle is not cut";
}
