#include "GifOracle.h"

#include "GIFEncoding/GIFFrameEncoder.h"
#include "GIFEncoding/GIFWriter.h"
#include "GIFEncoding/LzwEncoder.h"
#include "GIFEncoding/PaletteQuantizer.h"

#include <cmath>
#include <random>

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

    // White added to a many-colour picture keeps a near-white entry.
    RgbaImage withWhite = image;
    fill(withWhite, {0, 0, 40, 40}, 255, 255, 255);
    const RgbaImage decodedWhite = roundTrip(withWhite);
    const uint8_t* p = decodedWhite.row(10) + 10 * 4;
    EXPECT_GE(std::min({p[0], p[1], p[2]}), 250);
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
