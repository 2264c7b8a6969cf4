#include "GIFEncoding/PaletteQuantizer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cmath>
#include <cstring>

namespace pelvane {

namespace {

inline uint32_t rgbKey(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16; }

// The same for an RGBA pixel, whose four bytes can be read at once.
inline uint32_t pixelKey(const uint8_t* p)
{
    if constexpr (std::endian::native == std::endian::little) {
        uint32_t word;
        std::memcpy(&word, p, 4);
        return word & 0xFFFFFFu;
    } else {
        return rgbKey(p);
    }
}

void padPalette(std::vector<uint8_t>& palette)
{
    size_t entries = 4;
    while (entries * 3 < palette.size()) entries *= 2;
    palette.resize(entries * 3, 0);
}

// Counts distinct colours with a small open-addressing table and indexes the pixels on the way; gives up
// at the 257th colour.
bool exactPalette(const PixelRows& rgba, int width, int height, IndexedImage& out)
{
    constexpr uint32_t kSize = 1024;  // more than twice 256, so probes stay short
    std::array<uint32_t, kSize> keys;
    std::array<uint8_t, kSize> slotIndex;
    keys.fill(0xFFFFFFFFu);
    int colours = 0;
    uint32_t lastKey = 0xFFFFFFFFu;
    uint8_t lastIndex = 0;
    uint8_t* dst = out.indices.data();
    for (int y = 0; y < height; ++y) {
        const uint8_t* p = rgba.row(y);
        for (int x = 0; x < width; ++x, p += 4) {
            const uint32_t key = pixelKey(p);
            if (key != lastKey) {
                uint32_t slot = (key * 2654435761u) >> 22;
                while (keys[slot] != key && keys[slot] != 0xFFFFFFFFu) slot = (slot + 1) & (kSize - 1);
                if (keys[slot] != key) {
                    if (colours == 256) return false;
                    keys[slot] = key;
                    slotIndex[slot] = uint8_t(colours++);
                    out.palette.insert(out.palette.end(), {p[0], p[1], p[2]});
                }
                lastKey = key;
                lastIndex = slotIndex[slot];
            }
            *dst++ = lastIndex;
        }
    }
    return true;
}

// Colours that cover many pixels (window backgrounds, text, controls) keep an entry of their own, exact;
// median cut shares the remaining entries among the other pixels.
constexpr uint32_t kColourSlots = 1 << 18;
constexpr uint32_t kMaxColours = kColourSlots / 2;  // later colours are left uncounted
constexpr size_t kMaxExact = 192;
constexpr uint32_t kBins = 1 << 18;

inline uint32_t binKey(uint32_t key)
{
    return (key & 0xFC) << 10 | (key >> 8 & 0xFC) << 4 | (key >> 18 & 0x3F);
}

inline int distance(uint32_t key, const uint8_t* entry)
{
    const int dr = int(key & 0xFF) - entry[0], dg = int(key >> 8 & 0xFF) - entry[1], db = int(key >> 16 & 0xFF) - entry[2];
    return dr * dr + dg * dg + db * db;
}

uint32_t heavyMinimum(size_t pixels) { return uint32_t(std::max<size_t>(4, pixels / 1024)); }

// The distinct colours of an image with their pixel counts, and the entry each one is given.
class ColourCounts {
public:
    ColourCounts() : keys_(kColourSlots, kEmpty), counts_(kColourSlots, 0), entry_(kColourSlots, -1) {}

    void count(const PixelRows& rgba, int width, int height)
    {
        uint32_t lastKey = kEmpty, lastSlot = 0;
        for (int y = 0; y < height; ++y) {
            const uint8_t* p = rgba.row(y);
            for (int x = 0; x < width; ++x, p += 4) {
                const uint32_t key = rgbKey(p);
                if (key == lastKey) {
                    ++counts_[lastSlot];
                    continue;
                }
                const uint32_t slot = find(key);
                if (keys_[slot] == kEmpty) {
                    if (used_.size() >= kMaxColours) continue;
                    keys_[slot] = key;
                    used_.push_back(slot);
                }
                ++counts_[slot];
                lastKey = key;
                lastSlot = slot;
            }
        }
    }

    const std::vector<uint32_t>& slots() const { return used_; }
    uint32_t key(uint32_t slot) const { return keys_[slot]; }
    uint32_t pixels(uint32_t slot) const { return counts_[slot]; }
    void setEntry(uint32_t slot, int entry) { entry_[slot] = int16_t(entry); }

    // The entry given to a colour, or -1 (none given, or the colour was not counted).
    int entry(uint32_t key) const { return entry_[find(key)]; }

    void clear()
    {
        for (uint32_t slot : used_) {
            keys_[slot] = kEmpty;
            counts_[slot] = 0;
            entry_[slot] = -1;
        }
        used_.clear();
    }

private:
    static constexpr uint32_t kEmpty = 0xFFFFFFFFu;

    uint32_t find(uint32_t key) const
    {
        uint32_t slot = (key * 2654435761u) >> 14;
        while (keys_[slot] != key && keys_[slot] != kEmpty) slot = (slot + 1) & (kColourSlots - 1);
        return slot;
    }

    std::vector<uint32_t> keys_;
    std::vector<uint32_t> counts_;
    std::vector<int16_t> entry_;
    std::vector<uint32_t> used_;
};

// Reused by each encoding thread; only what was touched is cleared after use.
ColourCounts& threadColours()
{
    thread_local ColourCounts colours;
    return colours;
}

struct Bin {
    uint32_t key;  // r6 << 12 | g6 << 6 | b6
    uint32_t count;
    uint64_t sum[3];
};

struct Box {
    size_t begin, end;  // range of bins
    double error;       // sum of squared distances to the mean, weighted by count
    int axis;           // axis of the largest spread
};

void measure(const std::vector<Bin>& bins, Box& box)
{
    double n = 0, s[3] = {0, 0, 0}, q[3] = {0, 0, 0};
    for (size_t i = box.begin; i < box.end; ++i) {
        const Bin& b = bins[i];
        n += b.count;
        for (int c = 0; c < 3; ++c) {
            const double mean = double(b.sum[c]) / b.count;
            s[c] += double(b.sum[c]);
            q[c] += mean * mean * b.count;
        }
    }
    box.error = 0;
    double widest = -1;
    for (int c = 0; c < 3; ++c) {
        const double variance = q[c] - s[c] * s[c] / n;
        box.error += variance;
        if (variance > widest) {
            widest = variance;
            box.axis = c;
        }
    }
    if (box.end - box.begin < 2) box.error = 0;
}

// Fills `indices` from the entries given to counted colours, and the bin table for the rest; returns
// the squared error summed over the pixels that were not kept exactly, and their number.
std::pair<double, size_t> mapPixels(const PixelRows& rgba, int width, int height, const ColourCounts& colours,
                                    const std::vector<int16_t>& binEntry, const std::vector<uint8_t>& palette,
                                    const std::vector<uint8_t>& exactEntry, IndexedImage& out)
{
    double error = 0;
    size_t reduced = 0;
    uint8_t* dst = out.indices.data();
    uint32_t lastKey = 0xFFFFFFFFu;
    uint8_t lastEntry = 0;
    int lastDistance = 0;
    for (int y = 0; y < height; ++y) {
        const uint8_t* p = rgba.row(y);
        for (int x = 0; x < width; ++x, p += 4) {
            const uint32_t key = rgbKey(p);
            if (key != lastKey) {
                const int known = colours.entry(key);
                lastEntry = uint8_t(known >= 0 ? known : binEntry[binKey(key)]);
                lastDistance = exactEntry[lastEntry] ? 0 : distance(key, &palette[size_t(lastEntry) * 3]);
                lastKey = key;
            }
            *dst++ = lastEntry;
            if (!exactEntry[lastEntry] || lastDistance) {
                error += lastDistance;
                ++reduced;
            }
        }
    }
    return {error, reduced};
}

void medianCut(const PixelRows& rgba, int width, int height, ColourCounts& colours, IndexedImage& out,
               PaletteReference* learned)
{
    thread_local std::vector<int32_t> slotOf(kBins, -1);

    // The heaviest colours become exact entries, the most frequent first.
    std::vector<uint32_t> heavy;
    const uint32_t minimum = heavyMinimum(size_t(width) * height);
    for (uint32_t slot : colours.slots())
        if (colours.pixels(slot) >= minimum) heavy.push_back(slot);
    const size_t exact = std::min(heavy.size(), kMaxExact);
    std::partial_sort(heavy.begin(), heavy.begin() + ptrdiff_t(exact), heavy.end(),
                      [&](uint32_t a, uint32_t b) { return colours.pixels(a) > colours.pixels(b); });
    for (size_t i = 0; i < exact; ++i) {
        const uint32_t key = colours.key(heavy[i]);
        colours.setEntry(heavy[i], int(i));
        out.palette.insert(out.palette.end(), {uint8_t(key), uint8_t(key >> 8), uint8_t(key >> 16)});
    }

    // A histogram of the other pixels over 6 bits per channel.
    std::vector<Bin> bins;
    bins.reserve(4096);
    for (int y = 0; y < height; ++y) {
        const uint8_t* p = rgba.row(y);
        for (int x = 0; x < width; ++x, p += 4) {
            if (exact > 0 && colours.entry(rgbKey(p)) >= 0) continue;
            const uint32_t key = binKey(rgbKey(p));
            int32_t& slot = slotOf[key];
            if (slot < 0) {
                slot = int32_t(bins.size());
                bins.push_back({key, 0, {0, 0, 0}});
            }
            Bin& b = bins[size_t(slot)];
            ++b.count;
            b.sum[0] += p[0];
            b.sum[1] += p[1];
            b.sum[2] += p[2];
        }
    }

    std::vector<Box> boxes;
    boxes.reserve(256);
    if (!bins.empty()) {
        boxes.push_back({0, bins.size(), 0, 0});
        measure(bins, boxes.back());
    }
    while (!boxes.empty() && boxes.size() + exact < 256) {
        auto worst = std::max_element(boxes.begin(), boxes.end(),
                                      [](const Box& a, const Box& b) { return a.error < b.error; });
        if (worst->error <= 0) break;
        Box box = *worst;
        const int axis = box.axis;
        auto first = bins.begin() + ptrdiff_t(box.begin), last = bins.begin() + ptrdiff_t(box.end);
        std::sort(first, last, [axis](const Bin& a, const Bin& b) {
            return double(a.sum[axis]) / a.count < double(b.sum[axis]) / b.count;
        });
        uint64_t total = 0;
        for (auto it = first; it != last; ++it) total += it->count;
        uint64_t running = 0;
        size_t split = box.begin + 1;
        for (size_t i = box.begin; i + 1 < box.end; ++i) {
            running += bins[i].count;
            split = i + 1;
            if (running * 2 >= total) break;
        }
        Box low{box.begin, split, 0, 0}, high{split, box.end, 0, 0};
        measure(bins, low);
        measure(bins, high);
        *worst = low;
        boxes.push_back(high);
    }

    // Start from each box's mean, then let a few rounds of k-means move every bin to its nearest entry
    // and every entry to the mean of its bins; the boxes alone leave visible error at their edges. The
    // exact colours stay where they are, though a bin near one may use it.
    std::vector<std::array<double, 3>> entries;
    for (size_t e = 0; e < exact; ++e)
        entries.push_back({double(out.palette[e * 3]), double(out.palette[e * 3 + 1]), double(out.palette[e * 3 + 2])});
    for (const Box& box : boxes) {
        double n = 0, s[3] = {0, 0, 0};
        for (size_t i = box.begin; i < box.end; ++i) {
            n += bins[i].count;
            for (int c = 0; c < 3; ++c) s[c] += double(bins[i].sum[c]);
        }
        entries.push_back({s[0] / n, s[1] / n, s[2] / n});
    }
    std::vector<uint8_t> nearest(bins.size());
    auto assign = [&] {
        for (size_t i = 0; i < bins.size(); ++i) {
            const Bin& b = bins[i];
            const double r = double(b.sum[0]) / b.count, g = double(b.sum[1]) / b.count, bl = double(b.sum[2]) / b.count;
            double best = 1e30;
            for (size_t e = 0; e < entries.size(); ++e) {
                const double dr = r - entries[e][0], dg = g - entries[e][1], db = bl - entries[e][2];
                const double d = dr * dr + dg * dg + db * db;
                if (d < best) {
                    best = d;
                    nearest[i] = uint8_t(e);
                }
            }
        }
    };
    for (int round = 0; round < 2 && !bins.empty(); ++round) {
        assign();
        std::vector<std::array<double, 4>> sums(entries.size(), {0, 0, 0, 0});
        for (size_t i = 0; i < bins.size(); ++i) {
            auto& s = sums[nearest[i]];
            for (int c = 0; c < 3; ++c) s[size_t(c)] += double(bins[i].sum[c]);
            s[3] += bins[i].count;
        }
        for (size_t e = exact; e < entries.size(); ++e)
            if (sums[e][3] > 0) entries[e] = {sums[e][0] / sums[e][3], sums[e][1] / sums[e][3], sums[e][2] / sums[e][3]};
    }
    assign();

    std::vector<int16_t> binEntry(kBins, 0);
    for (size_t i = 0; i < bins.size(); ++i) binEntry[bins[i].key] = nearest[i];
    for (size_t e = exact; e < entries.size(); ++e)
        for (int c = 0; c < 3; ++c) out.palette.push_back(uint8_t(std::lround(entries[e][size_t(c)])));
    std::vector<uint8_t> exactEntry(256, 0);
    std::fill(exactEntry.begin(), exactEntry.begin() + ptrdiff_t(exact), 1);
    const auto [error, reduced] = mapPixels(rgba, width, height, colours, binEntry, out.palette, exactEntry, out);

    if (learned) {
        learned->palette = out.palette;
        learned->exact.clear();
        for (size_t i = 0; i < exact; ++i) learned->exact.emplace(colours.key(heavy[i]), uint8_t(i));
        learned->reduced.clear();
        for (uint32_t slot : colours.slots())
            if (colours.entry(colours.key(slot)) < 0) learned->reduced.push_back(colours.key(slot));
        std::sort(learned->reduced.begin(), learned->reduced.end());
        learned->binEntry.assign(kBins, -1);
        for (const Bin& b : bins) learned->binEntry[b.key] = binEntry[b.key];
        learned->meanError = reduced ? error / double(reduced) : 0;
    }
    for (const Bin& b : bins) slotOf[b.key] = -1;
}

// Maps the colours after `reference`: its exact colours and bins give the entries they gave before,
// colours it never saw take its nearest entry, or an exact one where it would represent them badly.
// False, with nothing given, when they do not fit in 256 entries or the result is clearly worse than
// the reference did on its own frame.
bool followReference(const PixelRows& rgba, int width, int height, ColourCounts& colours,
                     const PaletteReference& reference, IndexedImage& out)
{
    const size_t referenceEntries = reference.palette.size() / 3;
    const double tolerated = std::max(2.0 * reference.meanError, 12.0);

    // Entries of the reference that this image uses, in the reference's order, then added colours.
    std::vector<uint8_t> isUsed(referenceEntries, 0);
    std::vector<uint32_t> used;
    std::vector<uint32_t> added;
    thread_local std::vector<int16_t> nearestOfBin(kBins, -1);
    std::vector<uint32_t> touchedBins;
    auto nearestEntry = [&](uint32_t key) {
        const uint32_t bin = binKey(key);
        if (!reference.binEntry.empty() && reference.binEntry[bin] >= 0) return int(reference.binEntry[bin]);
        int16_t& cached = nearestOfBin[bin];
        if (cached < 0) {
            int best = 0, bestDistance = 1 << 30;
            for (size_t e = 0; e < referenceEntries; ++e) {
                const int d = distance(key, &reference.palette[e * 3]);
                if (d < bestDistance) {
                    bestDistance = d;
                    best = int(e);
                }
            }
            cached = int16_t(best);
            touchedBins.push_back(bin);
        }
        return int(cached);
    };
    auto release = [&] {
        for (uint32_t bin : touchedBins) nearestOfBin[bin] = -1;
    };

    // Each counted colour: a reference entry (by index into the reference) or an added exact colour
    // (by 256 + its place among the added). Colours the reference reduced look as they did there; new
    // ones it represents badly (a window that opened) are added while there is room, those covering most
    // pixels first.
    double error = 0;
    double reduced = 0;
    auto use = [&](uint32_t slot, int entry) {
        colours.setEntry(slot, entry);
        if (!isUsed[size_t(entry)]) {
            isUsed[size_t(entry)] = 1;
            used.push_back(uint32_t(entry));
        }
    };
    std::vector<std::pair<uint32_t, int>> badly;  // slot, nearest entry
    for (uint32_t slot : colours.slots()) {
        const uint32_t key = colours.key(slot);
        if (const auto exact = reference.exact.find(key); exact != reference.exact.end()) {
            use(slot, exact->second);
            continue;
        }
        const int entry = nearestEntry(key);
        const int d = distance(key, &reference.palette[size_t(entry) * 3]);
        const bool seen = std::binary_search(reference.reduced.begin(), reference.reduced.end(), key);
        if (!seen && d > tolerated) {
            badly.emplace_back(slot, entry);
            continue;
        }
        error += double(d) * colours.pixels(slot);
        reduced += colours.pixels(slot);
        use(slot, entry);
    }
    std::sort(badly.begin(), badly.end(), [&](const auto& a, const auto& b) {
        return colours.pixels(a.first) > colours.pixels(b.first);
    });
    for (const auto& [slot, entry] : badly) {
        if (used.size() + added.size() < 256) {
            colours.setEntry(slot, 256 + int(added.size()));
            added.push_back(colours.key(slot));
            continue;
        }
        if (!isUsed[size_t(entry)]) break;  // no room left for it either way
        error += double(distance(colours.key(slot), &reference.palette[size_t(entry) * 3])) * colours.pixels(slot);
        reduced += colours.pixels(slot);
        use(slot, entry);
    }
    const bool unplaced = std::any_of(badly.begin(), badly.end(),
                                      [&](const auto& b) { return colours.entry(colours.key(b.first)) < 0; });
    if (unplaced || (reduced > 0 && error / reduced > tolerated)) {
        release();
        return false;
    }

    // Uncounted colours (a photo-like picture) may still need entries of their own.
    std::sort(used.begin(), used.end());
    std::vector<int> finalOf(referenceEntries + 256, -1);
    auto place = [&](int entry) {
        if (finalOf[size_t(entry)] >= 0) return true;
        if (out.palette.size() / 3 >= 256) return false;
        finalOf[size_t(entry)] = int(out.palette.size() / 3);
        out.palette.insert(out.palette.end(), reference.palette.begin() + entry * 3,
                           reference.palette.begin() + entry * 3 + 3);
        return true;
    };
    for (uint32_t entry : used) place(int(entry));
    for (size_t i = 0; i < added.size(); ++i) {
        const uint32_t key = added[i];
        finalOf[referenceEntries + i] = int(out.palette.size() / 3);
        out.palette.insert(out.palette.end(), {uint8_t(key), uint8_t(key >> 8), uint8_t(key >> 16)});
    }

    uint8_t* dst = out.indices.data();
    uint32_t lastKey = 0xFFFFFFFFu;
    uint8_t lastIndex = 0;
    for (int y = 0; y < height; ++y) {
        const uint8_t* p = rgba.row(y);
        for (int x = 0; x < width; ++x, p += 4) {
            const uint32_t key = rgbKey(p);
            if (key != lastKey) {
                int entry = colours.entry(key);
                if (entry >= 256) {
                    entry = int(referenceEntries) + entry - 256;
                } else if (entry < 0) {
                    const auto exact = reference.exact.find(key);
                    entry = exact != reference.exact.end() ? exact->second : nearestEntry(key);
                    if (!place(entry)) {
                        release();
                        out.palette.clear();
                        return false;
                    }
                }
                lastIndex = uint8_t(finalOf[size_t(entry)]);
                lastKey = key;
            }
            *dst++ = lastIndex;
        }
    }
    release();
    return true;
}

// An exact palette made to agree with `reference`: colours it reduced take the entries they took there,
// every other colour stays exact.
void followExactly(const PaletteReference& reference, IndexedImage& out)
{
    const size_t colours = out.palette.size() / 3;
    const size_t referenceEntries = reference.palette.size() / 3;
    std::vector<int> finalOf(referenceEntries, -1);
    std::vector<uint8_t> palette;
    palette.reserve(colours * 3);
    std::array<uint8_t, 256> remap{};
    bool changed = false;
    for (size_t i = 0; i < colours; ++i) {
        const uint8_t* c = &out.palette[i * 3];
        const uint32_t key = rgbKey(c);
        int entry = -1;
        if (const auto exact = reference.exact.find(key); exact != reference.exact.end())
            entry = exact->second;
        else if (std::binary_search(reference.reduced.begin(), reference.reduced.end(), key))
            entry = reference.binEntry[binKey(key)];
        if (entry < 0) {
            remap[i] = uint8_t(palette.size() / 3);
            palette.insert(palette.end(), c, c + 3);
            continue;
        }
        if (finalOf[size_t(entry)] < 0) {
            finalOf[size_t(entry)] = int(palette.size() / 3);
            palette.insert(palette.end(), &reference.palette[size_t(entry) * 3], &reference.palette[size_t(entry) * 3] + 3);
        }
        remap[i] = uint8_t(finalOf[size_t(entry)]);
        changed = true;
    }
    if (!changed) return;
    out.palette = std::move(palette);
    for (uint8_t& index : out.indices) index = remap[index];
    out.exact = false;
}

}  // namespace

int IndexedImage::paletteBits() const
{
    int bits = 0;
    while ((size_t(3) << bits) < palette.size()) ++bits;
    return bits;
}

namespace {

IndexedImage reduce(const PixelRows& rgba, int width, int height, const PaletteReference* reference,
                    PaletteReference* learned)
{
    IndexedImage out;
    out.width = width;
    out.height = height;
    out.indices.resize(size_t(width) * height);
    out.palette.reserve(768);
    out.exact = exactPalette(rgba, width, height, out);
    if (out.exact && reference && !reference->isEmpty()) {
        followExactly(*reference, out);
    } else if (!out.exact) {
        out.palette.clear();
        ColourCounts& colours = threadColours();
        colours.count(rgba, width, height);
        const bool followed = reference && !reference->isEmpty()
                              && followReference(rgba, width, height, colours, *reference, out);
        if (!followed) {
            for (uint32_t slot : colours.slots()) colours.setEntry(slot, -1);
            medianCut(rgba, width, height, colours, out, learned);
        }
        colours.clear();
    }
    padPalette(out.palette);
    return out;
}

}  // namespace

IndexedImage PaletteQuantizer::quantize(const PixelRows& rows, int width, int height, PaletteReference* learned)
{
    return reduce(rows, width, height, nullptr, learned);
}

IndexedImage PaletteQuantizer::quantize(const PixelRows& rows, int width, int height, const PaletteReference& reference)
{
    return reduce(rows, width, height, &reference, nullptr);
}

IndexedImage PaletteQuantizer::quantize(const uint8_t* rgba, int width, int height, size_t stride,
                                        PaletteReference* learned)
{
    return reduce(PixelRows{rgba, stride, {}}, width, height, nullptr, learned);
}

IndexedImage PaletteQuantizer::quantize(const uint8_t* rgba, int width, int height, size_t stride,
                                        const PaletteReference& reference)
{
    return reduce(PixelRows{rgba, stride, {}}, width, height, &reference, nullptr);
}

}  // namespace pelvane
