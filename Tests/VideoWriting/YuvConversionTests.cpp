#include "VideoWriting/YuvConversion.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
}

using namespace pelvane;

namespace {

struct Planes {
    int width = 0, height = 0;
    std::vector<uint8_t> y, u, v;
    Planes(int w, int h) : width(w), height(h), y(size_t(w) * h), u(size_t(w / 2) * (h / 2)), v(u.size()) {}
};

// A BGRA picture with rows longer than its pixels, the top byte of each pixel left arbitrary.
struct Picture {
    int width = 0, height = 0, stride = 0;
    std::vector<uint8_t> bytes;
    Picture(int w, int h, const std::function<void(int x, int y, uint8_t* bgr)>& paint)
        : width(w), height(h), stride(w * 4 + 12), bytes(size_t(stride) * h, 0x5a) {
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                uint8_t* p = bytes.data() + size_t(y) * stride + size_t(x) * 4;
                paint(x, y, p);
                p[3] = uint8_t(x * 31 + y);
            }
    }
};

// What the encoder converted with before: swscale, unscaled, to limited-range BT.709. It writes past
// the planes of small pictures, so they get room to spare.
Planes reference(const Picture& picture, int width, int height) {
    Planes out(width, height);
    for (auto* plane : {&out.y, &out.u, &out.v}) plane->resize(plane->size() + 4096);
    SwsContext* scaler = sws_getContext(width, height, AV_PIX_FMT_BGRA, width, height, AV_PIX_FMT_YUV420P,
                                        SWS_BILINEAR, nullptr, nullptr, nullptr);
    sws_setColorspaceDetails(scaler, sws_getCoefficients(SWS_CS_DEFAULT), 1, sws_getCoefficients(SWS_CS_ITU709), 0,
                             0, 1 << 16, 1 << 16);
    const uint8_t* source[1] = {picture.bytes.data()};
    const int sourceStride[1] = {picture.stride};
    uint8_t* planes[3] = {out.y.data(), out.u.data(), out.v.data()};
    const int strides[3] = {width, width / 2, width / 2};
    sws_scale(scaler, source, sourceStride, 0, height, planes, strides);
    sws_freeContext(scaler);
    return out;
}

// As the encoder does: an odd last row or column is left out.
Planes converted(const Picture& picture) {
    Planes out(picture.width & ~1, picture.height & ~1);
    uint8_t* const planes[3] = {out.y.data(), out.u.data(), out.v.data()};
    const int strides[3] = {out.width, out.width / 2, out.width / 2};
    convertBgraToYuv420(picture.bytes.data(), picture.stride, out.width, out.height, planes, strides);
    return out;
}

int largestDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    int largest = 0;
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) largest = std::max(largest, std::abs(int(a[i]) - int(b[i])));
    return largest;
}

void expectClose(const Picture& picture) {
    const Planes ours = converted(picture);
    const Planes theirs = reference(picture, ours.width, ours.height);
    EXPECT_LE(largestDifference(ours.y, theirs.y), 1) << "Y";
    EXPECT_LE(largestDifference(ours.u, theirs.u), 1) << "U";
    EXPECT_LE(largestDifference(ours.v, theirs.v), 1) << "V";
}

}  // namespace

TEST(YuvConversion, PlainColoursMatchSwscaleAndTheStandardsValues) {
    struct Case {
        uint8_t r, g, b;
        int y, u, v;  // BT.709, limited range, rounded
    };
    const Case cases[] = {
        {0, 0, 0, 16, 128, 128},       {255, 255, 255, 235, 128, 128}, {128, 128, 128, 126, 128, 128},
        {255, 0, 0, 63, 102, 240},     {0, 255, 0, 173, 42, 26},       {0, 0, 255, 32, 240, 118},
        {0, 255, 255, 188, 154, 16},   {255, 0, 255, 78, 214, 230},    {255, 255, 0, 219, 16, 138},
        {1, 2, 3, 18, 129, 128},       {254, 253, 252, 233, 127, 128},
    };
    for (const Case& c : cases) {
        for (const auto& [w, h] : {std::pair{2, 2}, std::pair{33, 17}, std::pair{64, 8}}) {
            SCOPED_TRACE(testing::Message() << int(c.r) << "," << int(c.g) << "," << int(c.b) << " " << w << "x" << h);
            const Picture picture(w, h, [&](int, int, uint8_t* p) {
                p[0] = c.b;
                p[1] = c.g;
                p[2] = c.r;
            });
            expectClose(picture);
            const Planes ours = converted(picture);
            for (const uint8_t value : ours.y) EXPECT_NEAR(value, c.y, 1);
            for (const uint8_t value : ours.u) EXPECT_NEAR(value, c.u, 1);
            for (const uint8_t value : ours.v) EXPECT_NEAR(value, c.v, 1);
        }
    }
}

TEST(YuvConversion, EdgesDetailAndOddSizesMatchSwscale) {
    // Noise, one-pixel lines and hard edges put every filter tap and the first and last rows and columns
    // to the test; odd sizes lose their last row or column.
    uint32_t seed = 2463534242u;
    const auto noise = [&seed] {
        seed ^= seed << 13;
        seed ^= seed >> 17;
        seed ^= seed << 5;
        return uint8_t(seed);
    };
    const std::function<void(int, int, uint8_t*)> pictures[] = {
        [&](int, int, uint8_t* p) { p[0] = noise(), p[1] = noise(), p[2] = noise(); },
        [](int x, int y, uint8_t* p) { p[0] = p[1] = p[2] = (x % 3 == 0 || y % 5 == 0) ? 255 : 0; },
        [](int x, int y, uint8_t* p) {
            p[0] = uint8_t(x * 7), p[1] = uint8_t(y * 11);
            p[2] = (y == 0 || x == 0) ? 255 : 0;
        },
    };
    for (const auto& [w, h] : {std::pair{2, 8}, std::pair{3, 9}, std::pair{67, 41}, std::pair{100, 74},
                              std::pair{1920, 1080}})
        for (size_t i = 0; i < std::size(pictures); ++i) {
            SCOPED_TRACE(testing::Message() << "picture " << i << ", " << w << "x" << h);
            expectClose(Picture(w, h, pictures[i]));
        }
}

TEST(YuvConversion, TheChromaOfTwoRowsIsTheirMean) {
    // Below 8 rows swscale narrows its filter (at 2 rows it takes the lower row alone); the mean is what
    // 4:2:0 stands for.
    const Planes ours = converted(Picture(3, 3, [](int, int y, uint8_t* p) {
        p[0] = p[1] = 0;
        p[2] = y == 0 ? 255 : 0;
    }));
    EXPECT_EQ(ours.y, (std::vector<uint8_t>{63, 63, 16, 16}));
    EXPECT_EQ(ours.u, std::vector<uint8_t>{115});
    EXPECT_EQ(ours.v, std::vector<uint8_t>{184});
}
