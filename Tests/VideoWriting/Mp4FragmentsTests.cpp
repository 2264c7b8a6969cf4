#include "MediaProbe.h"
#include "Platform/Shutdown.h"
#include "VideoWriting/MediaDuration.h"
#include "VideoWriting/Mp4Fragments.h"

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <fcntl.h>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sys/wait.h>
#include <thread>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace pelvane;
using namespace pelvane::test;
using Bytes = std::vector<uint8_t>;
using Kind = Mp4Fragments::Outcome::Kind;

namespace {

void be32(Bytes& bytes, uint64_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(uint8_t(value >> shift));
}

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes words(std::initializer_list<uint64_t> values) {
    Bytes bytes;
    for (uint64_t value : values) be32(bytes, value);
    return bytes;
}

Bytes box(const char* type, const Bytes& body) {
    Bytes bytes;
    be32(bytes, 8 + body.size());
    bytes.insert(bytes.end(), type, type + 4);
    return bytes + body;
}

uint32_t fourCC(const char* type) {
    return uint32_t(uint8_t(type[0])) << 24 | uint32_t(uint8_t(type[1])) << 16 | uint32_t(uint8_t(type[2])) << 8 |
           uint8_t(type[3]);
}

constexpr uint32_t videoScale = 19200, audioScale = 48000;

Bytes trak(uint32_t id, uint32_t timescale, const char* handler) {
    const Bytes tkhd = box("tkhd", words({3, 0, 0, id, 0, 0, 0, 0, 0, 0x10000, 0, 0, 0, 0x10000, 0, 0, 0, 0x40000000, 0, 0}));
    const Bytes mdhd = box("mdhd", words({0, 0, 0, timescale, 0, 0x55c40000}));
    const Bytes hdlr = box("hdlr", words({0, 0, fourCC(handler), 0, 0, 0}) + Bytes{0});
    return box("trak", tkhd + box("mdia", mdhd + hdlr));
}

// The header the muxer writes first: video track 1, sound track 2, and the `mvex` that says fragments follow.
Bytes header(bool fragmented = true) {
    const Bytes ftyp = box("ftyp", words({fourCC("isom"), 0x200, fourCC("isom"), fourCC("iso2"), fourCC("mp41")}));
    const Bytes mvex = box("mvex", box("trex", words({0, 1, 1, 0, 0, 0})) + box("trex", words({0, 2, 1, 0, 0, 0})));
    return ftyp + box("moov", box("mvhd", Bytes(100, 0)) + trak(1, videoScale, "vide") + trak(2, audioScale, "soun") +
                                  (fragmented ? mvex : Bytes{}));
}

struct Run {
    uint32_t track;
    uint64_t time;
    uint32_t duration;  // of each sample
    std::vector<uint32_t> sizes;
};

bool sameSizes(const Run& run) {
    return std::all_of(run.sizes.begin(), run.sizes.end(), [&](uint32_t size) { return size == run.sizes[0]; });
}

// A fragment as the muxer writes one: in each `traf` a `tfhd` with default duration, size and flags, a 64-bit
// `tfdt` and a `trun` with the data offset and each sample's size (none when they are all the default); then
// one `mdat` with every run's data.
Bytes fragment(uint32_t sequence, const std::vector<Run>& runs) {
    size_t moofSize = 8 + 16;
    for (const Run& run : runs) moofSize += 8 + 28 + 20 + 20 + (sameSizes(run) ? 0 : 4 * run.sizes.size());
    Bytes trafs, data;
    for (const Run& run : runs) {
        Bytes trun = words({sameSizes(run) ? 0x001u : 0x201u, run.sizes.size(), moofSize + 8 + data.size()});
        for (uint32_t size : run.sizes) {
            if (!sameSizes(run)) be32(trun, size);
            data.insert(data.end(), size, uint8_t(run.track * 16 + data.size() % 16));
        }
        // The first pictures are sync samples, as if all key pictures, and so decode by themselves.
        const uint32_t flags = run.track == 1 && run.time == 0 ? 0x02000000 : 0x01010000;
        trafs = trafs + box("traf", box("tfhd", words({0x020038, run.track, run.duration, run.sizes[0], flags})) +
                                        box("tfdt", words({0x01000000, run.time >> 32, run.time & 0xFFFFFFFF})) +
                                        box("trun", trun));
    }
    return box("moof", box("mfhd", words({0, sequence})) + trafs) + box("mdat", data);
}

// Two fragments of the muxer (a third of a second of video each, and sound) and then one the writer wrote
// ahead of it, whose picture lasts 960 ticks.
struct Movie {
    Bytes bytes;
    std::vector<size_t> fragmentStarts;  // and the end of the last
};

const Bytes writersSample = Bytes{0, 0, 0, 36} + Bytes(36, 0x26);

Movie movie() {
    Movie made{header(), {}};
    const std::vector<uint32_t> pictures = {900, 120, 130, 110, 140, 100, 120, 130, 110, 140};
    const std::vector<uint32_t> sound = {200, 210, 190, 205, 195, 200, 210, 190};
    const Bytes fragments[] = {
        fragment(1, {{1, 0, 640, pictures}, {2, 0, 1024, sound}}),
        fragment(2, {{1, 6400, 640, pictures}, {2, 8192, 1024, std::vector<uint32_t>(8, 200)}}),
        Mp4Fragments::oneSampleFragment(3, 1, 12800, 960, false, writersSample),
    };
    for (const Bytes& f : fragments) {
        made.fragmentStarts.push_back(made.bytes.size());
        made.bytes = made.bytes + f;
    }
    made.fragmentStarts.push_back(made.bytes.size());
    return made;
}
// How far the movie reaches after each count of whole fragments.
constexpr double reachAfter[] = {0, 6400.0 / videoScale, 12800.0 / videoScale, 13760.0 / videoScale};
constexpr int64_t picturesAfter[] = {0, 10, 20, 21};

// The scan of bytes in memory.
std::optional<Mp4Fragments::Scan> scanOf(const Bytes& bytes) {
    const int fd = ::memfd_create("movie", MFD_CLOEXEC);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size())) return std::nullopt;
    const auto scan = Mp4Fragments::scan(fd, int64_t(bytes.size()));
    ::close(fd);
    return scan;
}

// Where the box of this type starts, searching from `from`.
size_t boxAt(const Bytes& bytes, size_t from, const char* type) {
    const auto found = std::search(bytes.begin() + ptrdiff_t(from), bytes.end(), type, type + 4);
    EXPECT_NE(found, bytes.end()) << type;
    return size_t(found - bytes.begin()) - 4;
}

void set32(Bytes& bytes, size_t at, uint64_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + size_t(i)] = uint8_t(value >> (24 - 8 * i));
}

bool writeFile(const std::string& path, const Bytes& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const bool written = fd >= 0 && ::write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
    if (fd >= 0) ::close(fd);
    return written;
}

Bytes readFile(const std::string& path) {
    const std::string bytes = fileBytes(path);
    return {bytes.begin(), bytes.end()};
}

}  // namespace

// The fragment the writer writes ahead of the muxer is laid out as the muxer's own, with its sample's duration
// where the writer brings it up to date.
TEST(Mp4Fragments, TheWritersOneSampleFragmentHasTheMuxersLayout) {
    const Bytes sample = Bytes{0, 0, 0, 2, 0x40, 0x01};
    const Bytes bytes = Mp4Fragments::oneSampleFragment(7, 1, 0x123456789A, 640, true, sample);
    const Bytes expected = words({100, fourCC("moof"), 16, fourCC("mfhd"), 0, 7, 76, fourCC("traf"), 16, fourCC("tfhd"),
                                  0x020000, 1, 20, fourCC("tfdt"), 0x01000000, 0x12, 0x3456789A, 32, fourCC("trun"),
                                  0x000701, 1, 108, 640, 6, 0x02000000, 14, fourCC("mdat")}) +
                           sample;
    EXPECT_EQ(bytes, expected);
    // A picture that depends on others says so.
    const Bytes predicted = Mp4Fragments::oneSampleFragment(7, 1, 0, 640, false, sample);
    EXPECT_EQ(Bytes(predicted.begin() + 96, predicted.begin() + 100), words({0x01010000}));

    // A longer duration written in place reaches the scan.
    Movie made = movie();
    const auto duration = Mp4Fragments::durationBytes(1920);
    std::copy(duration.begin(), duration.end(),
              made.bytes.begin() + ptrdiff_t(made.fragmentStarts[2] + Mp4Fragments::oneSampleDurationOffset));
    const auto scan = scanOf(made.bytes);
    ASSERT_TRUE(scan);
    EXPECT_DOUBLE_EQ(scan->seconds, (12800.0 + 1920) / videoScale);
}

TEST(Mp4Fragments, UnitsBehindStartCodesAreGivenTheirLengths) {
    const struct {
        const char* name;
        Bytes in, out;
    } cases[] = {
        {"four-byte start codes", {0, 0, 0, 1, 0x40, 0x01, 0, 0, 0, 1, 0x26, 0x01, 0xAF},
         {0, 0, 0, 2, 0x40, 0x01, 0, 0, 0, 3, 0x26, 0x01, 0xAF}},
        {"three-byte start codes, zeros before the next one", {0, 0, 1, 0x65, 0x88, 0, 0, 0, 1, 0x41},
         {0, 0, 0, 2, 0x65, 0x88, 0, 0, 0, 1, 0x41}},
        {"lengths already", {0, 0, 0, 2, 0x40, 0x01}, {0, 0, 0, 2, 0x40, 0x01}},
        {"start codes alone", {0, 0, 0, 1, 0, 0, 1}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(Mp4Fragments::lengthPrefixed(c.in.data(), c.in.size()), c.out) << c.name;
}

TEST(Mp4Fragments, AWholeMovieScansToItsEndAndAHeaderAloneHoldsNoPicture) {
    const Movie made = movie();
    const auto whole = scanOf(made.bytes);
    ASSERT_TRUE(whole);
    EXPECT_TRUE(whole->fragmented);
    EXPECT_TRUE(whole->complete);
    EXPECT_EQ(whole->wholeEnd, int64_t(made.bytes.size()));
    EXPECT_EQ(whole->fragments, 3);
    EXPECT_EQ(whole->pictures, 21);
    EXPECT_DOUBLE_EQ(whole->seconds, reachAfter[3]);

    // A finished file's index after the fragments: nothing to cut. Cut short, it goes.
    const Bytes index = box("mfra", box("mfro", words({0, 16})));
    const auto finished = scanOf(made.bytes + index);
    ASSERT_TRUE(finished);
    EXPECT_TRUE(finished->complete);
    EXPECT_EQ(finished->wholeEnd, int64_t(made.bytes.size()));
    const auto cutIndex = scanOf(made.bytes + Bytes(index.begin(), index.end() - 3));
    ASSERT_TRUE(cutIndex);
    EXPECT_FALSE(cutIndex->complete);
    EXPECT_EQ(cutIndex->wholeEnd, int64_t(made.bytes.size()));

    const auto bare = scanOf(header());
    ASSERT_TRUE(bare);
    EXPECT_TRUE(bare->fragmented);
    EXPECT_TRUE(bare->complete);
    EXPECT_EQ(bare->pictures, 0);
    EXPECT_EQ(bare->seconds, 0);

    // No header of a fragmented movie: the scan says nothing of its pictures.
    const Bytes text = {'a', ' ', 'h', 'e', 'a', 'd', 'e', 'r'};
    const Bytes unfragmented = header(false) + Bytes(made.bytes.begin() + ptrdiff_t(made.fragmentStarts[0]), made.bytes.end());
    for (const Bytes& other : {text, unfragmented, Bytes(made.bytes.begin(), made.bytes.begin() + 100), Bytes{}}) {
        const auto scan = scanOf(other);
        ASSERT_TRUE(scan);
        EXPECT_FALSE(scan->fragmented);
        EXPECT_EQ(scan->pictures, 0);
    }
}

// A fragment cut off or damaged anywhere in its boxes ends the whole part of the file where it starts when no
// whole fragment follows it, and what the fragments before it hold is all that counts. Only a cut is cut away.
// One damaged with a whole fragment after it is passed over.
TEST(Mp4Fragments, AFragmentCutOrDamagedEndsTheWholeOnesBeforeIt) {
    const Movie made = movie();
    const size_t second = made.fragmentStarts[1], last = made.fragmentStarts[2];
    const Bytes& bytes = made.bytes;
    const size_t tfhd = boxAt(bytes, last, "tfhd"), tfdt = boxAt(bytes, last, "tfdt"), trun = boxAt(bytes, last, "trun");
    const size_t secondVideoTrun = boxAt(bytes, second, "trun");
    const size_t secondSoundTfhd = boxAt(bytes, boxAt(bytes, second, "tfdt"), "tfhd");
    const size_t secondSoundTrun = boxAt(bytes, secondSoundTfhd, "trun");
    const struct {
        const char* name;
        size_t damaged;  // the fragment
        std::function<void(Bytes&)> damage;
    } cases[] = {
        {"cut inside the moof's header", 2, [&](Bytes& b) { b.resize(last + 5); }},
        {"cut inside the tfhd", 2, [&](Bytes& b) { b.resize(tfhd + 12); }},
        {"cut inside the trun's sample", 2, [&](Bytes& b) { b.resize(trun + 24); }},
        {"cut between the moof and its mdat", 2, [&](Bytes& b) { b.resize(last + 100); }},
        {"cut inside the mdat's header", 2, [&](Bytes& b) { b.resize(last + 104); }},
        {"an mdat short of its sample", 2, [&](Bytes& b) { b.pop_back(); }},
        {"a track the header doesn't declare", 2, [&](Bytes& b) { set32(b, tfhd + 12, 9); }},
        {"track 0", 2, [&](Bytes& b) { set32(b, tfhd + 12, 0); }},
        {"a sample count of 2", 2, [&](Bytes& b) { set32(b, trun + 12, 2); }},
        {"a sample count of 0", 2, [&](Bytes& b) { set32(b, trun + 12, 0); }},
        {"a huge sample count", 2, [&](Bytes& b) { set32(b, trun + 12, 0xFFFFFFFF); }},
        {"trun flags without the sample's size", 2, [&](Bytes& b) { set32(b, trun + 8, 0x000501); }},
        {"trun flags with a field no run has", 2, [&](Bytes& b) { set32(b, trun + 8, 0x008701); }},
        {"trun version 2", 2, [&](Bytes& b) { set32(b, trun + 8, 0x02000701); }},
        {"tfhd flags with a base offset it lacks", 2, [&](Bytes& b) { set32(b, tfhd + 8, 0x020001); }},
        {"tfhd flags saying the fragment is empty", 2, [&](Bytes& b) { set32(b, tfhd + 8, 0x030000); }},
        {"a data offset past the mdat", 2, [&](Bytes& b) { set32(b, trun + 16, 4000); }},
        {"a data offset inside the moof", 2, [&](Bytes& b) { set32(b, trun + 16, 50); }},
        {"a sample size past the mdat", 2, [&](Bytes& b) { set32(b, trun + 24, writersSample.size() + 1); }},
        {"a zero sample size", 2, [&](Bytes& b) { set32(b, trun + 24, 0); }},
        {"a decode time a day later", 2,
         [&](Bytes& b) { set32(b, tfdt + 16, 12800 + uint64_t(videoScale) * 86400); }},
        {"a decode time past any length", 2, [&](Bytes& b) { set32(b, tfdt + 12, 0xFFFFFFFF); }},
        {"an mdat size past the file's end", 2, [&](Bytes& b) { set32(b, last + 100, 0xFFFFFFF0); }},
        {"a moof size past the file's end", 2, [&](Bytes& b) { set32(b, last, 0xFFFFFFFF); }},
        {"a moof with a 64-bit size", 2, [&](Bytes& b) { set32(b, last, 1); }},
        {"a moof size below its header", 2, [&](Bytes& b) { set32(b, last, 4); }},
        {"a moof size of 0", 2, [&](Bytes& b) { set32(b, last, 0); }},
        {"no mfhd", 2, [&](Bytes& b) { set32(b, last + 12, fourCC("free")); }},
        {"a traf that runs past the moof", 2, [&](Bytes& b) { set32(b, last + 24, 200); }},
        {"zeros instead of a fragment", 2, [&](Bytes& b) { std::fill(b.begin() + ptrdiff_t(last), b.end(), 0); }},
        {"another box instead of the moof", 2, [&](Bytes& b) { set32(b, last + 4, fourCC("free")); }},
        {"a sound traf naming the video track", 1, [&](Bytes& b) { set32(b, secondSoundTfhd + 12, 1); }},
        {"one sound sample more than the mdat holds", 1, [&](Bytes& b) { set32(b, secondSoundTrun + 12, 9); }},
        {"a huge count of samples of the default size", 1, [&](Bytes& b) { set32(b, secondSoundTrun + 12, 0x80000008); }},
        {"one video sample more than its run holds", 1, [&](Bytes& b) { set32(b, secondVideoTrun + 12, 11); }},
        {"a video tfhd without its default size", 1, [&](Bytes& b) { set32(b, boxAt(b, second, "tfhd") + 8, 0x020028); }},
        {"cut inside the video run's sizes", 1, [&](Bytes& b) { b.resize(secondVideoTrun + 30); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes damaged = bytes;
        c.damage(damaged);
        const auto scan = scanOf(damaged);
        ASSERT_TRUE(scan);
        EXPECT_TRUE(scan->fragmented);
        const bool cut = damaged.size() < bytes.size();
        // A size past the file's end of a fragment whose samples all lie in it is damage: the fragment plays.
        if (std::set<std::string>{"an mdat size past the file's end", "a moof size past the file's end"}.count(c.name)) {
            EXPECT_TRUE(scan->complete);
            EXPECT_FALSE(scan->endsCut);
            EXPECT_EQ(scan->fragments, 3);
            EXPECT_EQ(scan->pictures, picturesAfter[3]);
            EXPECT_DOUBLE_EQ(scan->pictureSeconds, reachAfter[3]);
            continue;
        }
        if (c.damaged == 1 && !cut) {
            // The last fragment follows on from the first.
            EXPECT_TRUE(scan->complete);
            EXPECT_TRUE(scan->skipped);
            EXPECT_EQ(scan->wholeEnd, int64_t(damaged.size()));
            EXPECT_EQ(scan->fragments, 2);
            EXPECT_EQ(scan->pictures, picturesAfter[3] - picturesAfter[1]);
            EXPECT_DOUBLE_EQ(scan->seconds, reachAfter[3]);
            continue;
        }
        EXPECT_FALSE(scan->complete);
        EXPECT_EQ(scan->wholeEnd, int64_t(made.fragmentStarts[c.damaged]));
        EXPECT_EQ(scan->fragments, int64_t(c.damaged));
        EXPECT_EQ(scan->pictures, picturesAfter[c.damaged]);
        EXPECT_DOUBLE_EQ(scan->seconds, reachAfter[c.damaged]);
        EXPECT_DOUBLE_EQ(scan->pictureSeconds, reachAfter[c.damaged]);
        // A fragment whose boxes lie wholly in the file is damage, not a cut.
        const std::set<std::string> whole = {"a track the header doesn't declare", "a sample count of 2",
                                             "a decode time past any length", "zeros instead of a fragment",
                                             "another box instead of the moof", "no mfhd"};
        if (cut || whole.count(c.name)) {
            EXPECT_EQ(scan->endsCut, cut);
        }
    }
}

// A fragment whose durations are damaged reaches past where the next one starts: the next one's decode time
// gives its end, and nothing after it is lost. The last fragment's own durations give the length, however long.
TEST(Mp4Fragments, ADamagedDurationGivesWayToTheDecodeTimeAfterIt) {
    const Movie made = movie();
    const size_t first = made.fragmentStarts[0], second = made.fragmentStarts[1], last = made.fragmentStarts[2];
    const size_t firstSoundTfhd = boxAt(made.bytes, boxAt(made.bytes, first, "tfdt"), "tfhd");
    const struct {
        const char* name;
        size_t at;
        uint32_t duration;
        double seconds;
    } cases[] = {
        {"the first fragment's pictures", boxAt(made.bytes, first, "tfhd") + 16, 0x6E000280, reachAfter[3]},
        {"the first fragment's sound", firstSoundTfhd + 16, 0x6E000400, reachAfter[3]},
        {"the second fragment's pictures", boxAt(made.bytes, second, "tfhd") + 16, 0x6E000280, reachAfter[3]},
        {"the last fragment's picture, an hour long", last + Mp4Fragments::oneSampleDurationOffset, videoScale * 3600,
         12800.0 / videoScale + 3600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes damaged = made.bytes;
        set32(damaged, c.at, c.duration);
        const auto scan = scanOf(damaged);
        ASSERT_TRUE(scan);
        EXPECT_TRUE(scan->complete);
        EXPECT_EQ(scan->fragments, 3);
        EXPECT_EQ(scan->pictures, 21);
        EXPECT_DOUBLE_EQ(scan->seconds, c.seconds);
    }
}

// Damage before the first whole pictures is passed over: padding between the boxes, a damaged start up to the
// header, and a first fragment that isn't whole up to the whole ones after it.
TEST(Mp4Fragments, DamageBeforeTheFirstPicturesIsPassedOver) {
    const Movie made = movie();
    const size_t first = made.fragmentStarts[0];
    const size_t firstTrun = boxAt(made.bytes, first, "trun"), firstTfhd = boxAt(made.bytes, first, "tfhd");
    const size_t firstSoundTfdt = boxAt(made.bytes, boxAt(made.bytes, firstTfhd + 8, "tfhd"), "tfdt");
    const Bytes padding = box("free", Bytes(8, 0));
    const struct {
        const char* name;
        std::function<void(Bytes&)> damage;
        bool skipped;
        int64_t fragments;
    } cases[] = {
        {"a free box between the moov and the first moof",
         [&](Bytes& b) { b.insert(b.begin() + ptrdiff_t(first), padding.begin(), padding.end()); }, false, 3},
        {"a skip box between two fragments",
         [&](Bytes& b) {
             const Bytes skip = box("skip", Bytes(3, 0));
             b.insert(b.begin() + ptrdiff_t(made.fragmentStarts[1]), skip.begin(), skip.end());
         },
         false, 3},
        {"the ftyp's size 1 with a 64-bit size of 0",
         [&](Bytes& b) {
             set32(b, 0, 1);
             set32(b, 8, 0);
             set32(b, 12, 0);
         },
         true, 3},
        {"the first trun's sample count + 1", [&](Bytes& b) { set32(b, firstTrun + 12, 11); }, true, 2},
        {"the first tfhd's track 7", [&](Bytes& b) { set32(b, firstTfhd + 12, 7); }, true, 2},
        {"the first sound decode time 2^24", [&](Bytes& b) { b[firstSoundTfdt + 16] = 1; }, true, 2},
        {"the first moof's type", [&](Bytes& b) { b[first + 4] = 'n'; }, true, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes damaged = made.bytes;
        c.damage(damaged);
        const auto scan = scanOf(damaged);
        ASSERT_TRUE(scan);
        EXPECT_TRUE(scan->fragmented);
        EXPECT_TRUE(scan->complete);
        EXPECT_EQ(scan->skipped, c.skipped);
        EXPECT_EQ(scan->wholeEnd, int64_t(damaged.size()));
        EXPECT_EQ(scan->fragments, c.fragments);
        EXPECT_EQ(scan->pictures, picturesAfter[3] - picturesAfter[3 - c.fragments]);
        EXPECT_DOUBLE_EQ(scan->seconds, reachAfter[3]);
    }

    // Damage in the header itself leaves nothing to go by; damage after the first pictures is passed over the
    // same way.
    Bytes noHeader = made.bytes;
    noHeader[boxAt(noHeader, 0, "mvex") + 4] = 'n';
    ASSERT_TRUE(scanOf(noHeader));
    EXPECT_FALSE(scanOf(noHeader)->fragmented);
    Bytes later = made.bytes;
    set32(later, boxAt(later, made.fragmentStarts[1], "tfhd") + 12, 7);
    const auto scan = scanOf(later);
    ASSERT_TRUE(scan);
    EXPECT_TRUE(scan->skipped);
    EXPECT_TRUE(scan->complete);
    EXPECT_EQ(scan->fragments, 2);
    EXPECT_EQ(scan->wholeEnd, int64_t(later.size()));
    EXPECT_DOUBLE_EQ(scan->pictureSeconds, reachAfter[3]);

    // A fragment passed over lets the next one's decode times leap by about the fragments passed, no more: one
    // a minute on is passed over too.
    Bytes leap = made.bytes;
    set32(leap, firstTfhd + 12, 7);
    set32(leap, boxAt(leap, made.fragmentStarts[1], "tfdt") + 16, 6400 + 60 * videoScale);
    const auto leapt = scanOf(leap);
    ASSERT_TRUE(leapt);
    EXPECT_TRUE(leapt->skipped);
    EXPECT_EQ(leapt->fragments, 1);
    EXPECT_EQ(leapt->pictures, 1);
    EXPECT_DOUBLE_EQ(leapt->seconds, reachAfter[3]);
}

// Reads the process has made, from /proc/self/io.
int64_t readCalls() {
    std::ifstream io("/proc/self/io");
    std::string key;
    int64_t value = 0;
    while (io >> key >> value)
        if (key == "syscr:") return value;
    return -1;
}

// Padding a file is made of, a box of 8 bytes after another before the header and before the first fragment,
// costs the scan no read per box: the fragments after it are found in a few reads of the file's bytes.
TEST(Mp4Fragments, MuchPaddingIsPassedInFewReads) {
    const Movie made = movie();
    const Bytes ftyp(made.bytes.begin(), made.bytes.begin() + ptrdiff_t(boxAt(made.bytes, 0, "moov")));
    Bytes padding;
    const Bytes free = box("free", {});
    for (int i = 0; i < 100000; ++i) padding.insert(padding.end(), free.begin(), free.end());
    const Bytes rest(made.bytes.begin() + ptrdiff_t(ftyp.size()), made.bytes.begin() + ptrdiff_t(made.fragmentStarts[0]));
    const Bytes fragments(made.bytes.begin() + ptrdiff_t(made.fragmentStarts[0]), made.bytes.end());
    for (const Bytes& file : {ftyp + rest + padding + fragments, ftyp + padding + rest + fragments}) {
        const int64_t before = readCalls();
        ASSERT_GE(before, 0);
        const auto scan = scanOf(file);
        EXPECT_LT(readCalls() - before, 2000);
        ASSERT_TRUE(scan);
        EXPECT_TRUE(scan->fragmented);
        EXPECT_TRUE(scan->complete);
        EXPECT_EQ(scan->pictures, picturesAfter[3]);
    }
}

// A recording with a whole first fragment and then a terabyte in which no fragment starts, as a disk fault may leave:
// its search for the next fragment would read all of it. The quit stops that search at once when it may, and the
// file stays as it is.
TEST(Mp4Fragments, TheQuitStopsTheSearchThroughAHugeDamagedFile) {
    const Movie made = movie();
    QTemporaryDir dir;
    const std::string path = QFile::encodeName(dir.filePath("huge.mp4")).toStdString();
    {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(made.bytes.data()), std::streamsize(made.fragmentStarts[1]));
    }
    constexpr off_t huge = off_t(1) << 40;
    ASSERT_EQ(::truncate(path.c_str(), huge), 0);
    // The child reports how the search ended: 0 stopped soon after the quit, 1 ended otherwise, 2 ended only long
    // after the quit.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        using namespace std::chrono_literals;
        std::atomic<std::chrono::steady_clock::time_point> quitAt{std::chrono::steady_clock::time_point::max()};
        std::thread quit([&] {
            std::this_thread::sleep_for(500ms);
            quitAt = std::chrono::steady_clock::now();
            Shutdown::begin();
        });
        const Mp4Fragments::Outcome outcome = Mp4Fragments::keepWholeFragments(path, true, true);
        const auto ended = std::chrono::steady_clock::now();
        quit.join();
        struct stat status {};
        if (outcome.kind != Mp4Fragments::Outcome::Kind::failed || ::stat(path.c_str(), &status) != 0 ||
            status.st_size != huge)
            ::_exit(1);
        ::_exit(ended - quitAt.load() < 10s ? 0 : 2);
    }
    // Old code: minutes of reading; the child is ended after one.
    int status = 0;
    pid_t ended = 0;
    for (int i = 0; i < 600 && (ended = ::waitpid(child, &status, WNOHANG)) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (ended == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        FAIL() << "the search went on for a minute after the quit";
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A file made to overflow the sums of its sizes: a first fragment with pictures whose `mdat` runs past the end,
// with one `traf` of two `trun`s of 2^31 samples of the default 2^31 bytes each. It holds no whole picture.
TEST(Mp4Fragments, SizesThatOverflowTheirSumsHoldNoPicture) {
    const Bytes ftyp = box("ftyp", words({fourCC("isom"), 0x200, fourCC("isom")}));
    const Bytes mvex = box("mvex", box("trex", words({0, 1, 1, 640, 0x80000000, 0})));
    const Bytes moov = box("moov", box("mvhd", Bytes(100, 0)) + trak(1, videoScale, "vide") + mvex);
    const Bytes traf = box("traf", box("tfhd", words({0x020000, 1})) + box("tfdt", words({0x01000000, 0, 0})) +
                                       box("trun", words({0x001, 0x80000000, 0})) + box("trun", words({0, 0x80000000})));
    Bytes moof = box("moof", box("mfhd", words({0, 1})) + traf);
    set32(moof, boxAt(moof, 0, "trun") + 16, moof.size() + 8);  // the first run's data right after the mdat's header
    const Bytes file = ftyp + moov + moof + words({0xFFFFFFF0, fourCC("mdat")}) + Bytes(4096, 0x26);
    const auto scan = scanOf(file);
    ASSERT_TRUE(scan);
    EXPECT_TRUE(scan->fragmented);
    EXPECT_EQ(scan->pictures, 0);
    EXPECT_EQ(scan->picturesCutShort, 0);

    QTemporaryDir dir;
    const std::string path = (dir.path() + "/crafted.mp4").toStdString();
    ASSERT_TRUE(writeFile(path, file));
    const Mp4Fragments::Outcome outcome = Mp4Fragments::keepWholeFragments(path, true);
    EXPECT_EQ(outcome.kind, Kind::noPicture);
    EXPECT_EQ(readFile(path), file);
}

// Whatever bytes a file holds, the scan ends, reads nothing outside the file and finds no more than it holds.
TEST(Mp4Fragments, RandomDamageEndsTheScanWithinTheFile) {
    const Movie made = movie();
    std::mt19937 random(59);
    const size_t from = made.fragmentStarts[0];
    for (int round = 0; round < 20000; ++round) {
        Bytes damaged = made.bytes;
        const int changes = 1 + int(random() % 4);
        for (int i = 0; i < changes; ++i)
            damaged[from + random() % (damaged.size() - from)] = uint8_t(i % 2 ? random() : random() % 4 == 0 ? 0xFF : 0);
        if (random() % 3 == 0) damaged.resize(from + random() % (damaged.size() - from));
        const auto scan = scanOf(damaged);
        ASSERT_TRUE(scan);
        ASSERT_LE(scan->wholeEnd, int64_t(damaged.size()));
        ASSERT_LE(scan->fragments, 3);
        ASSERT_LE(scan->pictures, 21);
    }
}

// Only a file of its own is cut, after its last whole fragment; anything else is left as it is.
TEST(Mp4Fragments, KeepingTheWholeFragmentsCutsOnlyAFileOfItsOwn) {
    QTemporaryDir dir;
    const auto path = [&](const char* name) { return (dir.path() + "/" + name).toStdString(); };
    const Movie made = movie();
    const size_t last = made.fragmentStarts[2];
    const Bytes cut(made.bytes.begin(), made.bytes.begin() + ptrdiff_t(last + 40));
    const Bytes wholeOnes(made.bytes.begin(), made.bytes.begin() + ptrdiff_t(last));

    ASSERT_TRUE(writeFile(path("cut.mp4"), cut));
    Mp4Fragments::Outcome outcome = Mp4Fragments::keepWholeFragments(path("cut.mp4"), true);
    EXPECT_EQ(outcome.kind, Kind::whole);
    EXPECT_TRUE(outcome.cut);
    EXPECT_DOUBLE_EQ(outcome.scan.seconds, reachAfter[2]);
    EXPECT_EQ(readFile(path("cut.mp4")), wholeOnes);
    // Cut once, it has nothing more to cut.
    outcome = Mp4Fragments::keepWholeFragments(path("cut.mp4"), true);
    EXPECT_EQ(outcome.kind, Kind::whole);
    EXPECT_FALSE(outcome.cut);

    // Read only: its length all the same.
    ASSERT_TRUE(writeFile(path("read.mp4"), cut));
    outcome = Mp4Fragments::keepWholeFragments(path("read.mp4"), false);
    EXPECT_EQ(outcome.kind, Kind::whole);
    EXPECT_FALSE(outcome.cut);
    EXPECT_DOUBLE_EQ(outcome.scan.seconds, reachAfter[2]);
    EXPECT_EQ(readFile(path("read.mp4")), cut);

    // Through a link, or a file with a second name: never written.
    ASSERT_TRUE(writeFile(path("target.mp4"), cut));
    ASSERT_EQ(::symlink(path("target.mp4").c_str(), path("link.mp4").c_str()), 0);
    EXPECT_EQ(Mp4Fragments::keepWholeFragments(path("link.mp4"), true).kind, Kind::failed);
    ASSERT_EQ(::link(path("target.mp4").c_str(), path("second.mp4").c_str()), 0);
    EXPECT_EQ(Mp4Fragments::keepWholeFragments(path("second.mp4"), true).kind, Kind::failed);
    EXPECT_EQ(readFile(path("target.mp4")), cut);

    // Held by a writer.
    ASSERT_TRUE(writeFile(path("held.mp4"), cut));
    const int held = ::open(path("held.mp4").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(held, LOCK_SH | LOCK_NB), 0);
    EXPECT_EQ(Mp4Fragments::keepWholeFragments(path("held.mp4"), true).kind, Kind::inUse);
    ::close(held);
    EXPECT_EQ(readFile(path("held.mp4")), cut);

    // No whole picture, or no fragmented movie: unchanged.
    const Bytes firstCut(made.bytes.begin(), made.bytes.begin() + ptrdiff_t(made.fragmentStarts[0] + 300));
    ASSERT_TRUE(writeFile(path("empty.mp4"), firstCut));
    EXPECT_EQ(Mp4Fragments::keepWholeFragments(path("empty.mp4"), true).kind, Kind::noPicture);
    EXPECT_EQ(readFile(path("empty.mp4")), firstCut);
    // Cut off inside the first fragment's media data after two of its pictures: kept as it is, with them.
    const size_t firstData = boxAt(made.bytes, made.fragmentStarts[0], "mdat") + 8;
    const Bytes twoPictures(made.bytes.begin(), made.bytes.begin() + ptrdiff_t(firstData + 900 + 120 + 50));
    ASSERT_TRUE(writeFile(path("two.mp4"), twoPictures));
    outcome = Mp4Fragments::keepWholeFragments(path("two.mp4"), true);
    EXPECT_EQ(outcome.kind, Kind::whole);
    EXPECT_FALSE(outcome.cut);
    EXPECT_EQ(outcome.scan.pictures, 0);
    EXPECT_EQ(outcome.scan.picturesCutShort, 2);
    EXPECT_DOUBLE_EQ(outcome.scan.seconds, 2 * 640.0 / videoScale);
    EXPECT_EQ(readFile(path("two.mp4")), twoPictures);
    const Bytes text = {'n', 'o', ' ', 'm', 'o', 'v', 'i', 'e'};
    ASSERT_TRUE(writeFile(path("text.mp4"), text));
    EXPECT_EQ(Mp4Fragments::keepWholeFragments(path("text.mp4"), true).kind, Kind::notFragmented);
    EXPECT_EQ(readFile(path("text.mp4")), text);

    // Not a regular file: nothing waits for a writer that never comes.
    ASSERT_EQ(::mkfifo(path("pipe.mp4").c_str(), 0600), 0);
    EXPECT_EQ(Mp4Fragments::keepWholeFragments(path("pipe.mp4"), true).kind, Kind::failed);
    EXPECT_EQ(Mp4Fragments::keepWholeFragments(path("missing.mp4"), true).kind, Kind::failed);
}

namespace {

// The length FFmpeg finds in a file, the longest of its tracks, and its pictures, each of which must decode.
struct Read {
    bool opened = false;
    double seconds = 0;
    double pictureSeconds = 0;  // the video track's alone
    int64_t pictures = 0;
};
Read readWithFFmpeg(const std::string& path) {
    const Probe probe = probeMedia(path);
    Read read{probe.opened && probe.video(), 0, 0, 0};
    if (!read.opened) return read;
    read.seconds = read.pictureSeconds = probe.video()->duration;
    read.pictures = probe.video()->decodedFrames;
    EXPECT_EQ(size_t(read.pictures), probe.video()->packetTimes.size()) << path;
    for (const ProbedStream* audio : probe.audio()) read.seconds = std::max(read.seconds, audio->duration);
    return read;
}

}  // namespace

// A recording the writer left as a crash leaves it, cut at every byte of its last two fragments (the muxer's
// last and the one written ahead of it): each is cut back to its last whole fragment, which FFmpeg reads whole,
// with the length of the fragments it keeps. With the boxes of either damaged, the damage is found and nothing
// is cut.
TEST(Mp4Fragments, ARecordingCutOrDamagedInItsLastFragmentsKeepsTheWholeOnes) {
    const struct {
        const char* name;
        VideoWriter::Codec codec;
        bool tone;
    } cases[] = {
        {"HEVC", VideoWriter::Codec::hevc, false},
        {"HEVC with sound", VideoWriter::Codec::hevc, true},
        {"H.264", VideoWriter::Codec::h264, false},
        {"H.264 with sound", VideoWriter::Codec::h264, true},
    };
    QTemporaryDir dir;
    // The copy is cut and synced once for each byte of two fragments: in memory, where a busy disk cannot
    // make that take minutes.
    QTemporaryDir inMemory(QStringLiteral("/dev/shm/pelvane-cuts-XXXXXX"));
    const std::string original = (dir.path() + "/recording.mp4").toStdString();
    const std::string work = ((inMemory.isValid() ? inMemory : dir).path() + "/work.mp4").toStdString();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(writeInterruptedRecording(original, {c.codec, c.tone}));
        const std::string bytes = fileBytes(original);
        const std::vector<BoxSpan> boxes = wholeBoxes(bytes);
        ASSERT_EQ(boxes.back().end, bytes.size());
        const size_t muxersLast = boxes[boxes.size() - 4].start, writers = boxes[boxes.size() - 2].start;
        ASSERT_EQ(boxes[boxes.size() - 4].type, "moof");

        // What FFmpeg finds in the file cut after each of the fragments.
        std::map<size_t, Read> expected;
        for (size_t end : {muxersLast, writers, bytes.size()}) {
            std::ofstream(work, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(end));
            expected[end] = readWithFFmpeg(work);
            ASSERT_TRUE(expected[end].opened) << end;
        }
        ASSERT_GT(expected[muxersLast].pictures, 0);
        ASSERT_EQ(expected[bytes.size()].pictures, expected[writers].pictures + 1);
        // How far the writer's fragment, which holds the last picture, starts past the pictures of the fragments
        // before the muxer's last: damage in between is passed over only to a fragment whose tracks each follow on
        // within the few seconds one damaged fragment may have held (three), and a busy machine may stretch the
        // still screen before it. The writer's fragment has pictures alone, and the sound before it may run
        // seconds ahead of them.
        const Probe whole = probeMedia(work);
        ASSERT_TRUE(whole.opened && whole.video() && !whole.video()->packetTimes.empty());
        const double leap = whole.video()->packetTimes.back() - expected[muxersLast].pictureSeconds;

        // The copy holds the first `length` bytes of the recording, however much of it was cut before.
        size_t length = 0;
        const auto copy = [&](size_t cutAt) {
            const int fd = ::open(work.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            const bool written = ::ftruncate(fd, off_t(std::min(length, cutAt))) == 0 &&
                                 (cutAt <= length || ::pwrite(fd, bytes.data() + length, cutAt - length, off_t(length)) ==
                                                         ssize_t(cutAt - length));
            ::close(fd);
            length = cutAt;
            return written;
        };
        ASSERT_TRUE(copy(0));
        int wrong = 0;
        for (size_t cutAt = muxersLast; cutAt <= bytes.size() && wrong < 5; ++cutAt) {
            ASSERT_TRUE(copy(cutAt));
            const size_t kept = cutAt == bytes.size() ? cutAt : cutAt >= writers ? writers : muxersLast;
            const Mp4Fragments::Outcome outcome = Mp4Fragments::keepWholeFragments(work, true);
            length = size_t(QFileInfo(QString::fromStdString(work)).size());
            if (outcome.kind != Kind::whole || length != kept || std::abs(outcome.scan.seconds - expected[kept].seconds) > 1e-3 ||
                outcome.scan.pictures != expected[kept].pictures) {
                ++wrong;
                ADD_FAILURE() << "cut at " << cutAt << " of " << bytes.size() << ": kept " << length << " of " << kept
                              << ", " << outcome.scan.seconds << " s of " << expected[kept].seconds << " s, "
                              << outcome.scan.pictures << " pictures of " << expected[kept].pictures;
            }
        }

        // Every bit of the track ids, sample counts and flags of the last two fragments flipped in turn.
        std::vector<size_t> fields;
        for (const BoxSpan& moof : {boxes[boxes.size() - 4], boxes[boxes.size() - 2]})
            for (const char* type : {"tfhd", "trun"})
                for (size_t at = bytes.find(type, moof.start); at < moof.end; at = bytes.find(type, at + 4))
                    for (size_t field = at + 5; field < at + 12; ++field) fields.push_back(field);
        ASSERT_GE(fields.size(), 28u);
        // The cut itself was seen above: here the file is only read. Damage in the muxer's last fragment is passed
        // over, as the writer's fragment after it is whole; damage in that one ends the whole fragments. Neither is
        // ever a cut.
        int flips = 0, found = 0;
        ASSERT_TRUE(copy(bytes.size()));
        const int fd = ::open(work.c_str(), O_WRONLY | O_CLOEXEC);
        for (size_t field : fields) {
            for (int bit = 0; bit < 8; ++bit, ++flips) {
                SCOPED_TRACE(testing::Message() << "byte " << field << ", bit " << bit);
                const char damaged = char(bytes[field] ^ (1 << bit));
                ASSERT_EQ(::pwrite(fd, &damaged, 1, off_t(field)), 1);
                const Mp4Fragments::Outcome outcome = Mp4Fragments::keepWholeFragments(work, false);
                ASSERT_EQ(outcome.kind, Kind::whole);
                EXPECT_FALSE(outcome.scan.endsCut);
                const auto kept = size_t(outcome.scan.wholeEnd);
                if (kept < bytes.size() && field < writers) {
                    // Damage in the muxer's last fragment, when the writer's fragment leaps too far to follow on.
                    ASSERT_EQ(kept, muxersLast);
                    ASSERT_GT(leap, 3 - 1e-3) << "the writer's fragment follows on, yet was not taken";
                    EXPECT_NEAR(outcome.scan.seconds, expected[kept].seconds, 1e-3);
                    ++found;
                } else if (kept < bytes.size()) {
                    // Up to the damaged fragment.
                    ASSERT_EQ(kept, writers);
                    ASSERT_GE(field, writers);
                    EXPECT_NEAR(outcome.scan.seconds, expected[kept].seconds, 1e-3);
                    ++found;
                } else if (outcome.scan.skipped) {
                    ASSERT_LT(field, writers);
                    EXPECT_LE(outcome.scan.seconds, expected[bytes.size()].seconds + 1e-3);
                    ++found;
                } else {
                    const Read read = readWithFFmpeg(work);
                    ASSERT_TRUE(read.opened);
                    EXPECT_NEAR(outcome.scan.seconds, read.seconds, 1e-3);
                    EXPECT_LE(outcome.scan.seconds, expected[bytes.size()].seconds + 1e-3);
                }
                ASSERT_EQ(::pwrite(fd, bytes.data() + field, 1, off_t(field)), 1);
            }
        }
        ::close(fd);
        // Damage to the ids, counts and flags is found, but for a flag that changes nothing here.
        EXPECT_GE(found, flips * 9 / 10);

        // The size of the last `moof` or `mdat` damaged past the file's end, every sample still in the file: damage,
        // not a cut, and nothing is cut away.
        for (const size_t box : {boxes.size() - 2, boxes.size() - 1}) {
            for (const uint32_t more : {1u << 20, 1u << 30}) {
                SCOPED_TRACE(testing::Message() << boxes[box].type << " size + " << more);
                std::string damaged = bytes;
                const size_t at = boxes[box].start;
                const uint32_t size = uint32_t(uint8_t(damaged[at])) << 24 | uint32_t(uint8_t(damaged[at + 1])) << 16 |
                                      uint32_t(uint8_t(damaged[at + 2])) << 8 | uint8_t(damaged[at + 3]);
                for (int i = 0; i < 4; ++i) damaged[at + size_t(i)] = char((size + more) >> (24 - 8 * i));
                std::ofstream(work, std::ios::binary | std::ios::trunc).write(damaged.data(), std::streamsize(damaged.size()));
                length = damaged.size();
                const Mp4Fragments::Outcome outcome = Mp4Fragments::keepWholeFragments(work, true);
                EXPECT_EQ(outcome.kind, Kind::whole);
                EXPECT_FALSE(outcome.cut);
                EXPECT_TRUE(fileBytes(work) == damaged);
                EXPECT_EQ(outcome.scan.pictures, expected[bytes.size()].pictures);
            }
        }
    }
}

// A recording cut off inside the media data of its first fragment with pictures, as a full disk leaves one soon
// after the start: it holds the pictures that lie wholly in the file, and is kept as it is with them.
TEST(Mp4Fragments, ARecordingCutInsideItsFirstPicturesIsKeptWithThem) {
    const struct {
        const char* name;
        VideoWriter::Codec codec;
        bool tone;
    } cases[] = {{"HEVC", VideoWriter::Codec::hevc, false}, {"H.264 with sound", VideoWriter::Codec::h264, true}};
    QTemporaryDir dir;
    const std::string original = (dir.path() + "/recording.mp4").toStdString();
    const std::string work = (dir.path() + "/work.mp4").toStdString();
    const auto writePrefix = [&](const std::string& bytes, size_t end) {
        return bool(std::ofstream(work, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(end)));
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(writeInterruptedRecording(original, {c.codec, c.tone}));
        const std::string bytes = fileBytes(original);
        const std::vector<BoxSpan> boxes = wholeBoxes(bytes);
        // The first fragment FFmpeg decodes pictures from.
        size_t mdat = 3;
        Read whole;
        for (; mdat < boxes.size(); mdat += 2) {
            ASSERT_TRUE(writePrefix(bytes, boxes[mdat].end));
            whole = readWithFFmpeg(work);
            if (whole.pictures > 0) break;
        }
        ASSERT_LT(mdat, boxes.size());
        ASSERT_EQ(boxes[mdat].type, "mdat");
        ASSERT_GE(whole.pictures, 2);

        // Cut a byte short: every picture but, where no sound follows them, the last.
        const size_t cutAt = boxes[mdat].end - 1;
        ASSERT_TRUE(writePrefix(bytes, cutAt));
        const Mp4Fragments::Outcome outcome = Mp4Fragments::keepWholeFragments(work, true);
        EXPECT_EQ(outcome.kind, Kind::whole);
        EXPECT_FALSE(outcome.cut);
        EXPECT_EQ(fileBytes(work), bytes.substr(0, cutAt));
        EXPECT_GE(outcome.scan.picturesCutShort, whole.pictures - 1);
        EXPECT_LE(outcome.scan.picturesCutShort, whole.pictures);
        EXPECT_GT(outcome.scan.seconds, 0);
        EXPECT_LE(outcome.scan.seconds, whole.seconds + 1e-3);
        const Probe probe = probeMedia(work);
        ASSERT_TRUE(probe.opened && probe.video());
        EXPECT_GE(probe.video()->decodedFrames, outcome.scan.picturesCutShort);
    }
}

// A recording whose first fragment gives a damaged duration, a byte of it changed, is kept with every fragment
// after it and the length of the undamaged one.
TEST(Mp4Fragments, ARecordingWithADamagedDurationInItsFirstFragmentKeepsEveryFragment) {
    QTemporaryDir dir;
    const std::string original = (dir.path() + "/recording.mp4").toStdString();
    const std::string work = (dir.path() + "/work.mp4").toStdString();
    ASSERT_TRUE(writeInterruptedRecording(original, {VideoWriter::Codec::h264, true}));
    const Mp4Fragments::Outcome undamaged = Mp4Fragments::keepWholeFragments(original, false);
    ASSERT_EQ(undamaged.kind, Kind::whole);
    const Read read = readWithFFmpeg(original);
    ASSERT_TRUE(read.opened);
    const std::string bytes = fileBytes(original);
    const std::vector<BoxSpan> boxes = wholeBoxes(bytes);
    const auto moof = std::find_if(boxes.begin(), boxes.end(), [](const BoxSpan& box) { return box.type == "moof"; });
    ASSERT_NE(moof, boxes.end());

    // Each track's first duration there: the first sample's in its run, or the default in its header.
    std::vector<size_t> durations;
    const auto word = [&](size_t at) { return fourCC(bytes.data() + at); };
    for (size_t traf = bytes.find("traf", moof->start); traf < moof->end; traf = bytes.find("traf", traf + 4)) {
        const size_t tfhd = bytes.find("tfhd", traf), trun = bytes.find("trun", traf);
        const uint32_t tfhdFlags = word(tfhd + 4), trunFlags = word(trun + 4);
        if (trunFlags & 0x100)
            durations.push_back(trun + 12 + (trunFlags & 0x001 ? 4 : 0) + (trunFlags & 0x004 ? 4 : 0));
        else if (tfhdFlags & 0x08)
            durations.push_back(tfhd + 12 + (tfhdFlags & 0x01 ? 8 : 0) + (tfhdFlags & 0x02 ? 4 : 0));
    }
    ASSERT_FALSE(durations.empty());
    for (size_t at : durations) {
        SCOPED_TRACE(testing::Message() << "byte " << at);
        std::string damaged = bytes;
        ASSERT_EQ(damaged[at], 0);
        damaged[at] = 0x6E;
        std::ofstream(work, std::ios::binary | std::ios::trunc).write(damaged.data(), std::streamsize(damaged.size()));
        const Mp4Fragments::Outcome outcome = Mp4Fragments::keepWholeFragments(work, true);
        EXPECT_EQ(outcome.kind, Kind::whole);
        EXPECT_FALSE(outcome.cut);
        EXPECT_EQ(outcome.scan.fragments, undamaged.scan.fragments);
        EXPECT_EQ(outcome.scan.pictures, undamaged.scan.pictures);
        EXPECT_NEAR(outcome.scan.seconds, read.seconds, 1.0 / 30);
        EXPECT_TRUE(fileBytes(work) == damaged);
    }
}

namespace {

// A recording the writer wrote picture by picture, 30 a second for `seconds`, as a crash leaves it after a whole
// fragment: without the index that ends a finished file. Empty when it can't be written.
std::string leftoverRecording(const std::string& path, VideoWriter::Codec codec, bool tone, bool microphone,
                              double seconds) {
    StillRecording still;
    for (int i = 0; i < int(seconds * 30); ++i) still.pictures.push_back({i / 30.0, i});
    still.end = seconds;
    still.codec = codec;
    still.tone = tone;
    still.microphone = microphone;
    if (!writeStillRecording(path, still)) return {};
    std::string bytes = fileBytes(path);
    const std::vector<BoxSpan> boxes = wholeBoxes(bytes);
    if (boxes.empty() || boxes.back().end != bytes.size()) return {};
    if (boxes.back().type == "mfra") bytes.resize(boxes.back().start);
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(bytes.size()));
    return bytes;
}

// A `traf` of a recording's fragment: where its boxes start, and the track it names.
struct Traf {
    size_t tfhd, tfdt, trun;
    uint32_t track;
};
std::vector<Traf> trafsOf(const std::string& bytes, const BoxSpan& moof) {
    std::vector<Traf> trafs;
    for (size_t at = bytes.find("traf", moof.start); at < moof.end; at = bytes.find("traf", at + 4)) {
        const size_t tfhd = bytes.find("tfhd", at) - 4;
        trafs.push_back({tfhd, bytes.find("tfdt", at) - 4, bytes.find("trun", at) - 4, get32(bytes, tfhd + 12)});
    }
    return trafs;
}

// Bit 24 of a `tfdt`'s decode time, of either version.
void flipDecodeTime(std::string& bytes, size_t tfdt) { bytes[tfdt + (bytes[tfdt + 8] == 1 ? 16 : 12)] ^= 1; }

int64_t picturesDecoded(const std::string& path) {
    const Probe probe = probeMedia(path);
    return probe.opened && probe.video() ? probe.video()->decodedFrames : 0;
}

}  // namespace

// Real recordings of the writer, with one field damaged in one of their first fragments, as storage faults do:
// a decode time, a sample count, the track a `traf` names, the `moof`'s type, and padding inserted before it.
// Recovery cuts none of them: the kept file decodes every picture the damaged one does, and the length it gives
// is how far the recording's pictures play.
TEST(Mp4Fragments, DamageInARecordingsFragmentsCutsAwayNoPicture) {
    const struct {
        const char* name;
        VideoWriter::Codec codec;
        bool tone, microphone;
    } recordings[] = {
        {"HEVC", VideoWriter::Codec::hevc, false, false},
        {"H.264 with sound", VideoWriter::Codec::h264, true, false},
        {"HEVC with sound and the microphone", VideoWriter::Codec::hevc, true, true},
    };
    QTemporaryDir dir;
    const std::string original = (dir.path() + "/recording.mp4").toStdString();
    const std::string work = (dir.path() + "/work.mp4").toStdString();
    for (const auto& r : recordings) {
        SCOPED_TRACE(r.name);
        const std::string bytes = leftoverRecording(original, r.codec, r.tone, r.microphone, 6);
        ASSERT_FALSE(bytes.empty());
        const Probe probe = probeMedia(original);
        ASSERT_TRUE(probe.opened && probe.video());
        ASSERT_EQ(probe.audio().size(), size_t(r.tone) + size_t(r.microphone));
        const double plays = probe.video()->duration;
        ASSERT_NEAR(plays, 6, 0.1);
        ASSERT_NEAR(mediaDuration(original), plays, 1e-3);
        std::vector<BoxSpan> moofs;
        for (const BoxSpan& box : wholeBoxes(bytes))
            if (box.type == "moof") moofs.push_back(box);
        ASSERT_GE(moofs.size(), 6u);
        const uint32_t video = trafsOf(bytes, moofs.back()).front().track;

        struct Row {
            std::string name;
            std::function<void(std::string&)> damage;
        };
        std::vector<Row> rows;
        for (size_t k = 0; k < 4; ++k) {
            const std::string fragment = "fragment " + std::to_string(k + 1) + ", ";
            const size_t start = moofs[k].start;
            rows.push_back({fragment + "the moof's type", [start](std::string& b) { b[start + 4] = 'n'; }});
            rows.push_back({fragment + "65 free boxes before it", [start](std::string& b) {
                                std::string padding;
                                for (int i = 0; i < 65; ++i) padding += std::string("\0\0\0\x08" "free", 8);
                                b.insert(start, padding);
                            }});
            for (const Traf& traf : trafsOf(bytes, moofs[k])) {
                const std::string track = fragment + "track " + std::to_string(traf.track) + ", ";
                rows.push_back({track + "decode time + 2^24", [traf](std::string& b) { flipDecodeTime(b, traf.tfdt); }});
                rows.push_back({track + "sample count + 1",
                                [traf](std::string& b) { set32(b, traf.trun + 12, get32(b, traf.trun + 12) + 1); }});
                rows.push_back({track + "track id 7", [traf](std::string& b) { set32(b, traf.tfhd + 12, 7); }});
                const uint32_t other = traf.track == video ? (r.tone ? video + 1 : 0) : video;
                if (other != 0)
                    rows.push_back({track + "track id " + std::to_string(other),
                                    [traf, other](std::string& b) { set32(b, traf.tfhd + 12, other); }});
            }
        }
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            std::string damaged = bytes;
            row.damage(damaged);
            std::ofstream(work, std::ios::binary | std::ios::trunc).write(damaged.data(), std::streamsize(damaged.size()));
            const int64_t found = picturesDecoded(work);
            const Mp4Fragments::Outcome outcome = Mp4Fragments::keepWholeFragments(work, true);
            EXPECT_EQ(outcome.kind, Kind::whole);
            EXPECT_FALSE(outcome.cut);
            EXPECT_TRUE(fileBytes(work) == damaged);
            const int64_t kept = picturesDecoded(work);
            EXPECT_GE(kept, found);
            // A file FFmpeg finds no picture in plays for no length.
            EXPECT_NEAR(mediaDuration(work), kept > 0 ? plays : 0, 1e-3);
        }
    }
}

// The length of a recording is how far its pictures play, whatever a damaged sound track or box claims: a sound
// decode time or durations that stretch FFmpeg's length, a sound timescale of 0 or an `mdhd` whose type is
// damaged. Where the pictures' own timescale is lost, no length is given; where the writing was cut off inside a
// fragment, the whole fragments' pictures give it.
TEST(Mp4Fragments, ARecordingsLengthIsHowFarItsPicturesPlay) {
    QTemporaryDir dir;
    const std::string original = (dir.path() + "/recording.mp4").toStdString();
    const std::string work = (dir.path() + "/work.mp4").toStdString();
    const std::string bytes = leftoverRecording(original, VideoWriter::Codec::h264, true, true, 3);
    ASSERT_FALSE(bytes.empty());
    const Probe probe = probeMedia(original);
    ASSERT_TRUE(probe.opened && probe.video());
    ASSERT_EQ(probe.audio().size(), 2u);
    const double plays = probe.video()->duration;
    ASSERT_NEAR(plays, 3, 0.1);
    const std::vector<BoxSpan> boxes = wholeBoxes(bytes);
    std::vector<BoxSpan> moofs;
    for (const BoxSpan& box : boxes)
        if (box.type == "moof") moofs.push_back(box);
    ASSERT_GE(moofs.size(), 4u);
    const uint32_t video = trafsOf(bytes, moofs.back()).front().track;
    // The `mdhd` of each track, in the order of the `moov`.
    std::vector<size_t> mdhds;
    for (size_t at = bytes.find("mdhd"); at < boxes[1].end; at = bytes.find("mdhd", at + 4)) mdhds.push_back(at - 4);
    ASSERT_EQ(mdhds.size(), 3u);
    const auto timescaleAt = [&](size_t mdhd) { return mdhd + (bytes[mdhd + 8] == 1 ? 28 : 20); };
    const auto firstSound = [&] {
        for (const BoxSpan& moof : moofs)
            for (const Traf& traf : trafsOf(bytes, moof))
                if (traf.track != video) return traf;
        return Traf{};
    }();
    ASSERT_NE(firstSound.tfhd, 0u);

    // What the pictures of the recording cut after its second-last fragment play.
    const BoxSpan& last = moofs.back();
    std::ofstream(work, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(last.start));
    const Probe wholeOnes = probeMedia(work);
    ASSERT_TRUE(wholeOnes.opened && wholeOnes.video());

    const struct {
        const char* name;
        std::function<void(std::string&)> damage;
        double seconds;
    } cases[] = {
        {"undamaged", [](std::string&) {}, plays},
        {"a bit of the first sound decode time", [&](std::string& b) { flipDecodeTime(b, firstSound.tfdt); }, plays},
        {"the sound timescale 0", [&](std::string& b) { set32(b, timescaleAt(mdhds[1]), 0); }, plays},
        {"the microphone's mdhd type", [&](std::string& b) { b[mdhds[2] + 7] = 'e'; }, plays},
        {"every sound duration of every fragment an hour",
         [&](std::string& b) {
             for (const BoxSpan& moof : moofs)
                 for (const Traf& traf : trafsOf(bytes, moof)) {
                     if (traf.track == video) continue;
                     const uint32_t flags = get32(b, traf.tfhd + 8) & 0xFFFFFF;
                     if (flags & 0x08) set32(b, traf.tfhd + 16 + (flags & 0x01 ? 8 : 0) + (flags & 0x02 ? 4 : 0), 48000 * 3600);
                 }
         },
         plays},
        {"the pictures' timescale 0", [&](std::string& b) { set32(b, timescaleAt(mdhds[0]), 0); }, 0},
        {"cut inside the last fragment", [&](std::string& b) { b.resize(last.start + 40); }, wholeOnes.video()->duration},
        // FFmpeg then reads no fragment of the file, and no picture plays.
        {"the last fragment's track id 7", [&](std::string& b) { set32(b, trafsOf(bytes, last).front().tfhd + 12, 7); }, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string damaged = bytes;
        c.damage(damaged);
        std::ofstream(work, std::ios::binary | std::ios::trunc).write(damaged.data(), std::streamsize(damaged.size()));
        // As found: no length where FFmpeg finds no picture in it, as in one cut inside a `moof`.
        EXPECT_NEAR(mediaDuration(work), picturesDecoded(work) > 0 ? c.seconds : 0, 1e-3);
        // Recovery keeps it, and its length is that of what it kept.
        EXPECT_EQ(Mp4Fragments::keepWholeFragments(work, true).kind, Kind::whole);
        EXPECT_NEAR(mediaDuration(work), c.seconds, 1e-3);
    }
}
