#include "GifOracle.h"

#include "GIFEncoding/GIFFrameEncoder.h"
#include "GIFEncoding/GIFWriter.h"
#include "GIFEncoding/LzwEncoder.h"
#include "GIFEncoding/PaletteQuantizer.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <tuple>

using namespace pelvane;
using namespace pelvane::test;

namespace {

// Writes one frame through the writer and decodes it again with giflib.
RgbaImage roundTrip(const RgbaImage& image)
{
    TempFolder folder;
    const std::string path = folder.file("frame.gif");
    GIFWriter writer(path, image.width, image.height, 1);
    EXPECT_TRUE(writer.add(std::make_shared<const RgbaImage>(image), 0.0));
    writer.finish(0.1);
    const DecodedGif gif = decodeWithGiflib(path);
    EXPECT_EQ(gif.canvases.size(), 1u);
    return gif.canvases.empty() ? RgbaImage() : gif.canvases[0];
}

double psnr(const RgbaImage& a, const RgbaImage& b)
{
    double sum = 0;
    size_t n = 0;
    for (size_t i = 0; i < a.pixels.size(); i += 4)
        for (int c = 0; c < 3; ++c, ++n) {
            const double d = double(a.pixels[i + size_t(c)]) - b.pixels[i + size_t(c)];
            sum += d * d;
        }
    return sum == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / (sum / double(n)));
}

// A photo-like picture: smooth gradients in all three channels, far more than 256 colours.
RgbaImage gradient(int width, int height)
{
    RgbaImage image(width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            uint8_t* p = image.row(y) + size_t(x) * 4;
            p[0] = uint8_t(x * 255 / (width - 1));
            p[1] = uint8_t(y * 255 / (height - 1));
            p[2] = uint8_t(128 + 100 * std::sin(x * 0.05 + y * 0.03));
            p[3] = 255;
        }
    return image;
}

}  // namespace

TEST(GIFEncoding, UpTo256ColoursRoundTripLosslessly)
{
    std::mt19937 random(7);
    for (int colours : {1, 2, 3, 5, 17, 200, 256}) {
        SCOPED_TRACE(colours);
        RgbaImage image = solid(97, 61, 255, 255, 255);
        std::vector<std::array<uint8_t, 3>> palette = {{255, 255, 255}};
        while (int(palette.size()) < colours)
            palette.push_back({uint8_t(random()), uint8_t(random()), uint8_t(random())});
        for (int y = 0; y < image.height; ++y)
            for (int x = 0; x < image.width; ++x) {
                // Runs of a colour like text and flat UI, with every colour present.
                const auto& c = palette[size_t((x / 3 + y * 7) % colours)];
                fill(image, {x, y, 1, 1}, c[0], c[1], c[2]);
            }
        const IndexedImage indexed = PaletteQuantizer::quantize(image.pixels.data(), image.width, image.height,
                                                                size_t(image.width) * 4);
        EXPECT_TRUE(indexed.exact);
        EXPECT_GE(indexed.palette.size(), 12u);
        const size_t entries = indexed.palette.size() / 3;
        EXPECT_EQ(entries & (entries - 1), 0u);
        EXPECT_EQ(roundTrip(image), image);
    }
}

TEST(GIFEncoding, ManyColoursStayClose)
{
    const RgbaImage image = gradient(320, 200);
    const IndexedImage indexed = PaletteQuantizer::quantize(image.pixels.data(), 320, 200, 320 * 4);
    EXPECT_FALSE(indexed.exact);
    EXPECT_EQ(indexed.palette.size(), 768u);
    const RgbaImage decoded = roundTrip(image);
    EXPECT_GT(psnr(image, decoded), 29.0);

    // Flat areas over a many-colour picture (a window, text, a control) keep their colours exactly.
    RgbaImage withFlat = image;
    const std::vector<std::pair<PixelRect, std::array<uint8_t, 3>>> flats = {
        {{0, 0, 40, 40}, {255, 255, 255}}, {{100, 50, 60, 8}, {12, 200, 77}}, {{200, 120, 30, 30}, {40, 40, 48}}};
    for (const auto& [area, c] : flats) fill(withFlat, area, c[0], c[1], c[2]);
    const RgbaImage decodedFlat = roundTrip(withFlat);
    for (const auto& [area, c] : flats) {
        const uint8_t* p = decodedFlat.row(area.y + 3) + size_t(area.x + 3) * 4;
        EXPECT_EQ((std::array<uint8_t, 3>{p[0], p[1], p[2]}), c);
    }
    EXPECT_GT(psnr(withFlat, decodedFlat), 29.0);
}

TEST(GIFEncoding, LzwDecodesAcrossCodeWidthsAndTableResets)
{
    struct Case {
        const char* name;
        int width, height;
        std::function<uint8_t(int, int)> colour;  // grey level
    };
    std::mt19937 random(3);
    std::vector<uint8_t> noise(512 * 300);
    for (auto& v : noise) v = uint8_t(random() % 256);
    const std::vector<Case> cases = {
        {"single pixel", 1, 1, [](int, int) { return uint8_t(9); }},
        {"one colour, long runs", 1000, 700, [](int, int) { return uint8_t(200); }},
        {"two colours", 255, 3, [](int x, int y) { return uint8_t((x + y) % 2 ? 255 : 0); }},
        {"random 256 colours fill the table again and again", 512, 300,
         [&](int x, int y) { return noise[size_t(y) * 512 + x]; }},
        // The table fills on the first rows and is kept, never cleared, for the rest.
        {"a repeating pattern", 1280, 720, [&](int x, int y) { return uint8_t(noise[size_t(y % 8) * 24 + x % 24] % 64); }},
        // Runs long enough to fill the table with strings of one colour, which is then kept over runs of it
        // and of another, between dots and a noisy patch.
        {"long runs of two colours, dots and noise", 4096, 4096, [&](int x, int y) {
             if (x >= 1000 && x < 1512 && y >= 1000 && y < 1300) return noise[size_t(y - 1000) * 512 + size_t(x - 1000)];
             if ((x * 7 + y * 13) % 99991 == 0) return uint8_t(77);
             return uint8_t(y < 2048 ? 200 : 30);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RgbaImage image(c.width, c.height);
        for (int y = 0; y < c.height; ++y)
            for (int x = 0; x < c.width; ++x) {
                const uint8_t v = c.colour(x, y);
                fill(image, {x, y, 1, 1}, v, v, v);
            }
        EXPECT_EQ(roundTrip(image), image);
    }
}

TEST(GIFEncoding, KeptTableMakesRepeatedContentSmall)
{
    // 24 × 8 tiles of 64 random colours: a table cleared whenever it fills needs about 117 KB for these.
    std::mt19937 random(5);
    std::vector<uint8_t> tile(24 * 8);
    for (auto& v : tile) v = uint8_t(random() % 64);
    std::vector<uint8_t> indices(size_t(1280) * 720);
    for (size_t i = 0; i < indices.size(); ++i) indices[i] = tile[(i / 1280 % 8) * 24 + i % 1280 % 24];
    std::vector<uint8_t> data;
    LzwEncoder::encode(indices.data(), indices.size(), 6, data);
    EXPECT_LT(data.size(), 80000u);
}

TEST(GIFEncoding, FrameEncoderRefusesBadInput)
{
    const RgbaImage image = solid(10, 10, 1, 2, 3);
    EXPECT_FALSE(GIFFrameEncoder::encode(image, {0, 0, 0, 5}));
    EXPECT_FALSE(GIFFrameEncoder::encode(image, {5, 5, 6, 1}));
    EXPECT_FALSE(GIFFrameEncoder::encode(image, {-1, 0, 2, 2}));
    RgbaImage broken = image;
    broken.pixels.pop_back();
    EXPECT_FALSE(GIFFrameEncoder::encode(broken, {0, 0, 2, 2}));
    const auto gif = GIFFrameEncoder::encode(image, {2, 3, 4, 5});
    ASSERT_TRUE(gif);
    // A plain one-frame stream: global table of 4 entries, descriptor at (0, 0) without a local table.
    EXPECT_EQ(std::vector<uint8_t>(gif->begin(), gif->begin() + 13),
              (std::vector<uint8_t>{'G', 'I', 'F', '8', '9', 'a', 4, 0, 5, 0, 0xF1, 0, 0}));
    EXPECT_EQ((*gif)[13 + 12], 0x2C);
    EXPECT_EQ((*gif)[13 + 12 + 9], 0x00);
    EXPECT_EQ(gif->back(), 0x3B);
}

TEST(GIFEncoding, LaterFramesKeepTheFirstFramesColoursWhereNothingChanged)
{
    // A first frame of many colours, then changes drawn with regions that also cover unchanged pixels:
    // those must look exactly as the first frame left them, and new flat colours must be exact.
    const RgbaImage first = gradient(320, 200);
    RgbaImage second = first;
    fill(second, {104, 104, 4, 4}, 255, 0, 0);  // region of few colours
    RgbaImage third = second;
    fill(third, {150, 40, 20, 20}, 0, 0, 255);  // region of many colours
    RgbaImage fourth(320, 200);                 // wholly different: reduced afresh
    for (int y = 0; y < 200; ++y)
        for (int x = 0; x < 320; ++x)
            fill(fourth, {x, y, 1, 1}, uint8_t(255 - x * 255 / 319), uint8_t(128 + 100 * std::cos(x * 0.04)), uint8_t(y));

    TempFolder folder;
    const std::string path = folder.file("recording.gif");
    GIFWriter writer(path, 320, 200, 8);
    ASSERT_TRUE(writer.add(std::make_shared<const RgbaImage>(first), 0.0));
    ASSERT_TRUE(writer.add(std::make_shared<const RgbaImage>(second), 0.1, RectF{100, 100, 12, 12}));
    ASSERT_TRUE(writer.add(std::make_shared<const RgbaImage>(third), 0.2, RectF{100, 20, 200, 150}));
    ASSERT_TRUE(writer.add(std::make_shared<const RgbaImage>(fourth), 0.3));
    writer.finish(0.4);
    const DecodedGif gif = decodeWithGiflib(path);
    ASSERT_EQ(gif.canvases.size(), 4u);

    auto outside = [](RgbaImage image, const RgbaImage& from, const PixelRect& area) {
        for (int y = area.y; y < area.bottom(); ++y)
            std::copy_n(from.row(y) + size_t(area.x) * 4, size_t(area.width) * 4, image.row(y) + size_t(area.x) * 4);
        return image;
    };
    const PixelRect red{104, 104, 4, 4}, blue{150, 40, 20, 20};
    EXPECT_EQ(outside(gif.canvases[1], gif.canvases[0], red), gif.canvases[0]);
    EXPECT_EQ(outside(gif.canvases[2], gif.canvases[1], blue), gif.canvases[1]);
    for (const auto& [canvas, area, colour] :
         {std::tuple{gif.canvases[1], red, std::array<uint8_t, 3>{255, 0, 0}},
          std::tuple{gif.canvases[2], blue, std::array<uint8_t, 3>{0, 0, 255}}})
        for (int y = area.y; y < area.bottom(); ++y)
            for (int x = area.x; x < area.right(); ++x) {
                const uint8_t* p = canvas.row(y) + size_t(x) * 4;
                ASSERT_EQ((std::array<uint8_t, 3>{p[0], p[1], p[2]}), colour) << x << "," << y;
            }
    EXPECT_GT(psnr(fourth, gif.canvases[3]), 29.0);
}
