#include "VideoWriting/YuvConversion.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

namespace pelvane {

namespace {

// BT.709 in limited range, for 8-bit R'G'B': luma in 1/65536, chroma in 1/4096 per pair of columns.
constexpr int32_t yr = 11966, yg = 40254, yb = 4064;
constexpr int32_t ur = -412, ug = -1387, ub = 1799;
constexpr int32_t vr = 1799, vg = -1634, vb = -165;

// The loops are written for the vectoriser: plain arrays, no aliasing, a copy for AVX2 picked at run time.
// Clang vectorises at -O2 by itself and has no per-function optimize attribute.
#if defined(__clang__)
#define PELVANE_VECTOR_LOOP __attribute__((target_clones("avx2", "default")))
#else
#define PELVANE_VECTOR_LOOP __attribute__((target_clones("avx2", "default"), optimize("tree-vectorize")))
#endif

PELVANE_VECTOR_LOOP
void lumaRow(const uint32_t* __restrict source, int width, uint8_t* __restrict luma) {
    for (int x = 0; x < width; ++x) {
        const uint32_t p = source[x];
        const int32_t r = int32_t((p >> 16) & 0xff), g = int32_t((p >> 8) & 0xff), b = int32_t(p & 0xff);
        luma[x] = uint8_t((yr * r + yg * g + yb * b + (16 << 16) + (1 << 15)) >> 16);
    }
}

// One row's chroma, before the filter down the rows: each pair of columns summed and weighed.
PELVANE_VECTOR_LOOP
void chromaRow(const uint32_t* __restrict source, int pairs, int32_t* __restrict u, int32_t* __restrict v) {
    for (int x = 0; x < pairs; ++x) {
        const uint32_t p = source[2 * x], q = source[2 * x + 1];
        const int32_t r = int32_t((p >> 16) & 0xff) + int32_t((q >> 16) & 0xff);
        const int32_t g = int32_t((p >> 8) & 0xff) + int32_t((q >> 8) & 0xff);
        const int32_t b = int32_t(p & 0xff) + int32_t(q & 0xff);
        u[x] = ur * r + ug * g + ub * b;
        v[x] = vr * r + vg * g + vb * b;
    }
}

// Rows a, b, c, d weighed 1, 3, 3, 1: with the pair sums that makes 16 times the mean, so 1/65536 in all.
PELVANE_VECTOR_LOOP
void filterRows(const int32_t* __restrict a, const int32_t* __restrict b, const int32_t* __restrict c,
                const int32_t* __restrict d, int pairs, uint8_t* __restrict out) {
    for (int x = 0; x < pairs; ++x) {
        const int32_t value = (a[x] + 3 * (b[x] + c[x]) + d[x] + (128 << 16) + (1 << 15)) >> 16;
        out[x] = uint8_t(std::clamp(value, 0, 255));
    }
}

}  // namespace

void convertBgraToYuv420(const uint8_t* bgra, int bgraStride, int width, int height, uint8_t* const planes[3],
                         const int strides[3]) {
    if (width < 2 || height < 2) return;
    const int pairs = width / 2;
    // Chroma of four rows at a time: row y sits in slot y % 4.
    thread_local std::vector<int32_t> buffer;
    buffer.resize(size_t(pairs) * 8);
    const auto u = [&](int row) { return buffer.data() + size_t(row & 3) * pairs; };
    const auto v = [&](int row) { return buffer.data() + size_t(4 + (row & 3)) * pairs; };
    const auto sourceRow = [&](int row) {
        return reinterpret_cast<const uint32_t*>(bgra + std::ptrdiff_t(row) * bgraStride);
    };
    int done = 0;  // rows converted so far
    const auto convertThrough = [&](int last) {
        for (; done <= last; ++done) {
            lumaRow(sourceRow(done), width, planes[0] + std::ptrdiff_t(done) * strides[0]);
            chromaRow(sourceRow(done), pairs, u(done), v(done));
        }
    };
    for (int row = 0; row < height / 2; ++row) {
        const int a = std::max(2 * row - 1, 0), b = 2 * row, c = 2 * row + 1, d = std::min(2 * row + 2, height - 1);
        convertThrough(d);
        filterRows(u(a), u(b), u(c), u(d), pairs, planes[1] + std::ptrdiff_t(row) * strides[1]);
        filterRows(v(a), v(b), v(c), v(d), pairs, planes[2] + std::ptrdiff_t(row) * strides[2]);
    }
}

}  // namespace pelvane
