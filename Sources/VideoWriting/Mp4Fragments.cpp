#include "VideoWriting/Mp4Fragments.h"

#include "Platform/Shutdown.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pelvane::Mp4Fragments {

namespace {

void put32(std::vector<uint8_t>& bytes, uint64_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(uint8_t(value >> shift));
}

void putBox(std::vector<uint8_t>& bytes, uint32_t size, const char* type) {
    put32(bytes, size);
    bytes.insert(bytes.end(), type, type + 4);
}

// A header box or a fragment's `moof` is a few kilobytes; one larger than this is not one of a recording.
constexpr int64_t readLimit = 1 << 20;

// Big-endian fields of bytes in memory, every read checked against their end.
class Fields {
public:
    explicit Fields(std::span<const uint8_t> bytes) : bytes_(bytes) {}
    size_t size() const { return bytes_.size(); }
    std::optional<uint32_t> u32(size_t at) const {
        if (at > bytes_.size() || bytes_.size() - at < 4) return std::nullopt;
        return uint32_t(bytes_[at]) << 24 | uint32_t(bytes_[at + 1]) << 16 | uint32_t(bytes_[at + 2]) << 8 |
               uint32_t(bytes_[at + 3]);
    }
    std::optional<uint64_t> u64(size_t at) const {
        const auto high = u32(at), low = u32(at + 4);
        if (!high || !low) return std::nullopt;
        return uint64_t(*high) << 32 | *low;
    }

private:
    std::span<const uint8_t> bytes_;
};

// A box inside bytes in memory: its type and its contents after the header.
struct Child {
    char type[4];
    std::span<const uint8_t> body;
    bool is(const char* name) const { return std::memcmp(type, name, 4) == 0; }
};

// Calls `each` for every box of `bytes`, which they must fill exactly. False when a box's size doesn't fit or
// `each` says so.
template <typename Each>
bool forEachChild(std::span<const uint8_t> bytes, Each&& each) {
    const Fields fields(bytes);
    size_t at = 0;
    while (at < bytes.size()) {
        const auto size32 = fields.u32(at);
        if (!size32 || bytes.size() - at < 8) return false;
        uint64_t size = *size32;
        size_t header = 8;
        if (size == 1) {
            const auto large = fields.u64(at + 8);
            if (!large) return false;
            size = *large;
            header = 16;
        }
        if (size < header || size > bytes.size() - at) return false;
        Child child;
        std::memcpy(child.type, bytes.data() + at + 4, 4);
        child.body = bytes.subspan(at + header, size_t(size) - header);
        if (!each(child)) return false;
        at += size_t(size);
    }
    return true;
}

// A full box's version and flags.
struct FullBox {
    uint8_t version;
    uint32_t flags;
};
std::optional<FullBox> fullBox(const Fields& fields) {
    const auto word = fields.u32(0);
    if (!word) return std::nullopt;
    return FullBox{uint8_t(*word >> 24), *word & 0xFFFFFF};
}

struct Track {
    uint32_t id = 0;
    uint32_t timescale = 0;  // 0 where its header is damaged: its times then say nothing
    bool video = false;      // its handler says pictures and its sample entry is no sound's
    int unitLength = 0;      // the bytes before each NAL unit of its samples, when its entry says (H.264, HEVC)
    uint32_t defaultDuration = 0;  // of its `trex`
    uint32_t defaultSize = 0;
    uint32_t defaultFlags = 0;
    std::optional<uint64_t> start;  // the decode time where its last whole fragment starts
    std::optional<uint64_t> end;    // and where its whole fragments end
};

// The first sample entry of a track. For H.264 and HEVC, whose configuration gives the bytes before each NAL unit
// of a sample, `unitLength` is that count; 0 for any other.
struct Entry {
    bool sound = false;  // AAC
    int unitLength = 0;
};
Entry entryOf(std::span<const uint8_t> stsd) {
    const Fields fields(stsd);
    const auto count = fields.u32(4);
    if (!count || *count < 1 || stsd.size() < 8) return {};
    int length = 0;
    bool sound = false;
    // A visual sample entry's own fields take 78 bytes before its boxes.
    forEachChild(stsd.subspan(8), [&](const Child& entry) {
        sound = entry.is("mp4a");
        const bool avc = entry.is("avc1") || entry.is("avc3"), hevc = entry.is("hvc1") || entry.is("hev1");
        if ((!avc && !hevc) || entry.body.size() < 78) return false;
        forEachChild(entry.body.subspan(78), [&](const Child& inner) {
            if (avc && inner.is("avcC") && inner.body.size() > 4) length = (inner.body[4] & 3) + 1;
            if (hevc && inner.is("hvcC") && inner.body.size() > 21) length = (inner.body[21] & 3) + 1;
            return true;
        });
        return false;  // the first entry only
    });
    return {sound, length == 3 ? 0 : length};
}

bool readTrak(std::span<const uint8_t> trak, Track& track) {
    bool handlerVideo = false;
    Entry entry;
    const bool parsed = forEachChild(trak, [&](const Child& child) {
        const Fields fields(child.body);
        if (child.is("tkhd")) {
            const auto box = fullBox(fields);
            const auto id = box ? fields.u32(box->version == 1 ? 20 : 12) : std::nullopt;
            if (!id) return false;
            track.id = *id;
        } else if (child.is("mdia")) {
            return forEachChild(child.body, [&](const Child& mdia) {
                const Fields inner(mdia.body);
                if (mdia.is("mdhd")) {
                    const auto box = fullBox(inner);
                    const auto timescale = box ? inner.u32(box->version == 1 ? 20 : 12) : std::nullopt;
                    if (!timescale) return false;
                    track.timescale = *timescale;
                } else if (mdia.is("hdlr")) {
                    const auto handler = inner.u32(8);
                    if (!handler) return false;
                    handlerVideo = *handler == 0x76696465;  // "vide"
                } else if (mdia.is("minf")) {
                    // Damage down there leaves the track without a known sample entry, not the movie unread.
                    forEachChild(mdia.body, [&](const Child& minf) {
                        if (!minf.is("stbl")) return true;
                        forEachChild(minf.body, [&](const Child& stbl) {
                            if (stbl.is("stsd")) entry = entryOf(stbl.body);
                            return true;
                        });
                        return true;
                    });
                }
                return true;
            });
        }
        return true;
    });
    // A handler damaged into "vide" makes no pictures of sound.
    track.video = handlerVideo && !entry.sound;
    track.unitLength = entry.unitLength;
    return parsed;
}

// The tracks of a `moov` that announces fragments; nothing when it doesn't or doesn't parse.
std::optional<std::vector<Track>> readMoov(std::span<const uint8_t> moov) {
    std::vector<Track> tracks;
    std::vector<Track> defaults;  // of the `trex` boxes, which may come first
    bool fragmented = false;
    const bool parsed = forEachChild(moov, [&](const Child& child) {
        if (child.is("trak")) {
            Track track;
            // A track whose timescale is damaged still holds its samples: only its times are unknown.
            if (!readTrak(child.body, track) || track.id == 0) return false;
            if (std::any_of(tracks.begin(), tracks.end(), [&](const Track& t) { return t.id == track.id; })) return false;
            tracks.push_back(track);
        } else if (child.is("mvex")) {
            fragmented = true;
            return forEachChild(child.body, [&](const Child& mvex) {
                if (!mvex.is("trex")) return true;
                const Fields fields(mvex.body);
                const auto id = fields.u32(4), duration = fields.u32(12), size = fields.u32(16), flags = fields.u32(20);
                if (!id || !duration || !size) return false;
                Track given;
                given.id = *id;
                given.defaultDuration = *duration;
                given.defaultSize = *size;
                given.defaultFlags = flags.value_or(0);
                defaults.push_back(given);
                return true;
            });
        }
        return true;
    });
    if (!parsed || !fragmented || tracks.empty()) return std::nullopt;
    for (const Track& given : defaults)
        for (Track& track : tracks)
            if (track.id == given.id) {
                track.defaultDuration = given.defaultDuration;
                track.defaultSize = given.defaultSize;
                track.defaultFlags = given.defaultFlags;
            }
    return tracks;
}

// One track's share of a fragment, as its `traf` describes it.
struct Run {
    size_t track;
    uint64_t start;     // decode time
    uint64_t duration;  // of all its samples
};

constexpr uint32_t tfhdBaseDataOffset = 0x01, tfhdDescription = 0x02, tfhdDuration = 0x08, tfhdSize = 0x10,
                   tfhdFlags = 0x20, tfhdBaseIsMoof = 0x020000;
constexpr uint32_t trunDataOffset = 0x001, trunFirstFlags = 0x004, trunDuration = 0x100, trunSize = 0x200,
                   trunFlags = 0x400, trunCompositionOffset = 0x800;

// Decode times and durations past this are damage; sums of them stay far from overflowing.
constexpr uint64_t tickLimit = uint64_t(1) << 62;
bool addBounded(uint64_t& total, uint64_t more) {
    if (more > tickLimit - total) return false;
    total += more;
    return true;
}

// Sizes and counts read from a file, combined without overflowing: false when the result doesn't fit.
template <typename T, typename A, typename B>
bool added(A a, B b, T& sum) {
    return !__builtin_add_overflow(a, b, &sum);
}
template <typename T, typename A, typename B>
bool multiplied(A a, B b, T& product) {
    return !__builtin_mul_overflow(a, b, &product);
}

// Where a fragment lies in the file: its `moof`, and the contents of the `mdat` after it, which end with the
// file when the `mdat` was cut short; its samples then count as far as they lie wholly in the file.
struct Place {
    int64_t moof;
    int64_t dataStart;
    int64_t dataEnd;
    bool cutShort = false;
};

// Where a fragment's runs keep their data, and the first whole picture of each video run.
struct Data {
    struct Span {
        int64_t start, end;
    };
    std::vector<Span> spans;
    struct Sample {
        size_t track;
        int64_t at;
        uint32_t size;
    };
    std::vector<Sample> firstPictures;
    int64_t keyPictures = 0;  // whole pictures that need no other to decode
};

// A sample's flags say whether it is a sync sample: one that decodes by itself.
constexpr uint32_t sampleIsNonSync = 0x00010000;

// Reads a `traf`; `base` is where the data of the one before it ended, and where this one's ends on return.
bool readTraf(std::span<const uint8_t> traf, const Place& place, bool first, const std::vector<Track>& tracks,
              int64_t& base, std::vector<Run>& runs, int64_t& pictures, Data& data) {
    std::optional<size_t> track;
    std::optional<uint64_t> decodeTime;
    uint32_t defaultDuration = 0, defaultSize = 0, defaultFlags = 0;
    int64_t next = 0;  // where the next run's data starts unless it says
    uint64_t duration = 0;
    bool anyRun = false;
    const bool parsed = forEachChild(traf, [&](const Child& child) {
        const Fields fields(child.body);
        const auto box = fullBox(fields);
        if (child.is("tfhd")) {
            if (track || !box || box->version != 0) return false;
            const uint32_t flags = box->flags;
            if (flags & ~(tfhdBaseDataOffset | tfhdDescription | tfhdDuration | tfhdSize | tfhdFlags | tfhdBaseIsMoof))
                return false;
            const size_t expected = 8 + (flags & tfhdBaseDataOffset ? 8 : 0) + (flags & tfhdDescription ? 4 : 0) +
                                    (flags & tfhdDuration ? 4 : 0) + (flags & tfhdSize ? 4 : 0) + (flags & tfhdFlags ? 4 : 0);
            if (fields.size() != expected) return false;
            const uint32_t id = *fields.u32(4);
            const auto found = std::find_if(tracks.begin(), tracks.end(), [&](const Track& t) { return t.id == id; });
            if (found == tracks.end()) return false;
            track = size_t(found - tracks.begin());
            defaultDuration = found->defaultDuration;
            defaultSize = found->defaultSize;
            defaultFlags = found->defaultFlags;
            size_t at = 8;
            if (flags & tfhdBaseDataOffset) {
                const uint64_t offset = *fields.u64(at);
                if (offset > uint64_t(place.dataEnd)) return false;
                base = int64_t(offset);
                at += 8;
            } else if ((flags & tfhdBaseIsMoof) || first) {
                base = place.moof;
            }
            if (flags & tfhdDescription) at += 4;
            if (flags & tfhdDuration) {
                defaultDuration = *fields.u32(at);
                at += 4;
            }
            if (flags & tfhdSize) {
                defaultSize = *fields.u32(at);
                at += 4;
            }
            if (flags & tfhdFlags) defaultFlags = *fields.u32(at);
            next = base;
            return true;
        }
        // Everything else follows the `tfhd`.
        if (!track) return false;
        if (child.is("tfdt")) {
            if (decodeTime || !box || box->version > 1 || fields.size() != (box->version == 1 ? 12u : 8u)) return false;
            decodeTime = box->version == 1 ? *fields.u64(4) : *fields.u32(4);
            return true;
        }
        if (child.is("trun")) {
            if (!box || box->version > 1) return false;
            const uint32_t flags = box->flags;
            if (flags & ~(trunDataOffset | trunFirstFlags | trunDuration | trunSize | trunFlags | trunCompositionOffset))
                return false;
            const auto count = fields.u32(4);
            if (!count || *count == 0) return false;
            const size_t fixed = 8 + (flags & trunDataOffset ? 4 : 0) + (flags & trunFirstFlags ? 4 : 0);
            const size_t perSample = 4 * size_t(std::popcount(flags & (trunDuration | trunSize | trunFlags | trunCompositionOffset)));
            // The sample count must fill the box exactly.
            uint64_t entries = 0;
            if (fields.size() < fixed || !multiplied(uint64_t(*count), uint64_t(perSample), entries) ||
                uint64_t(fields.size() - fixed) != entries)
                return false;
            int64_t start = next;
            if ((flags & trunDataOffset) && !added(base, int64_t(int32_t(*fields.u32(8))), start)) return false;
            // Its samples lie in the fragment's `mdat`, or as many as the file holds of one cut short.
            if (start < place.dataStart) return false;
            const uint64_t room = start < place.dataEnd ? uint64_t(place.dataEnd - start) : 0;
            uint64_t bytes = 0, whole = 0;
            uint32_t firstSize = defaultSize;
            const uint32_t firstFlags = flags & trunFirstFlags ? *fields.u32(fixed - 4) : defaultFlags;
            int64_t keys = 0;
            if (perSample == 0) {
                // Samples of the defaults alone: a count read from the box bounds nothing else.
                if (defaultSize == 0 || !multiplied(uint64_t(*count), uint64_t(defaultSize), bytes)) return false;
                whole = std::min<uint64_t>(*count, room / defaultSize);
                if (whole > 0 && !(firstFlags & sampleIsNonSync)) ++keys;
                if (whole > 1 && !(defaultFlags & sampleIsNonSync)) keys += int64_t(whole - 1);
                uint64_t ticks = 0;
                if (!multiplied(whole, uint64_t(defaultDuration), ticks) || !addBounded(duration, ticks)) return false;
            }
            for (size_t at = fixed; perSample > 0 && at < fields.size(); at += perSample) {
                size_t field = at;
                uint32_t sampleDuration = defaultDuration, sampleSize = defaultSize;
                uint32_t sampleFlags = at == fixed ? firstFlags : defaultFlags;
                if (flags & trunDuration) {
                    sampleDuration = *fields.u32(field);
                    field += 4;
                }
                if (flags & trunSize) {
                    sampleSize = *fields.u32(field);
                    field += 4;
                }
                if (flags & trunFlags) sampleFlags = *fields.u32(field);
                if (at == fixed) firstSize = sampleSize;
                if (sampleSize == 0 || !added(bytes, uint64_t(sampleSize), bytes)) return false;
                if (bytes > room) continue;
                if (!addBounded(duration, sampleDuration)) return false;
                ++whole;
                if (!(sampleFlags & sampleIsNonSync)) ++keys;
            }
            if (bytes > room && !place.cutShort) return false;
            // Where the run's data ends, in the file or past its end: a run no file could hold is damage.
            if (bytes > uint64_t(std::numeric_limits<int64_t>::max()) || !added(start, int64_t(bytes), next)) return false;
            data.spans.push_back({start, next});
            if (tracks[*track].video && whole > 0 && std::none_of(data.firstPictures.begin(), data.firstPictures.end(),
                                                                  [&](const Data::Sample& s) { return s.track == *track; }))
                data.firstPictures.push_back({*track, start, firstSize});
            if (tracks[*track].video) {
                pictures += int64_t(whole);
                data.keyPictures += keys;
            }
            anyRun = true;
            return true;
        }
        // Boxes of sample groups and auxiliary information carry nothing this needs.
        for (const char* other : {"sdtp", "sbgp", "sgpd", "subs", "saiz", "saio", "senc"})
            if (child.is(other)) return true;
        return false;
    });
    if (!parsed || !track || !decodeTime || !anyRun) return false;
    base = next;
    runs.push_back({*track, *decodeTime, duration});
    return true;
}

// Reads a `moof` and checks it against its `mdat` and the fragments before it; on success the tracks' ends
// move on and its pictures are counted. `slack` is how many seconds its decode times may leap ahead of them.
// `picture` says whether a video run's first whole sample holds what the track's sample entry promises.
template <typename Picture>
bool readMoof(std::span<const uint8_t> moof, const Place& place, std::vector<Track>& tracks, int64_t& pictures,
              int64_t& keyPictures, uint32_t slack, Picture&& picture) {
    bool header = false;
    int64_t base = place.moof, found = 0;
    std::vector<Run> runs;
    Data data;
    const bool parsed = forEachChild(moof, [&](const Child& child) {
        if (child.is("mfhd")) {
            if (header || !runs.empty() || child.body.size() != 8) return false;
            header = true;
            return true;
        }
        if (!child.is("traf") || !header) return false;
        return readTraf(child.body, place, runs.empty(), tracks, base, runs, found, data);
    });
    if (!parsed || runs.empty()) return false;
    // Runs share no byte: a count or an offset that makes one reach into another's samples is damage.
    std::sort(data.spans.begin(), data.spans.end(), [](const Data::Span& a, const Data::Span& b) { return a.start < b.start; });
    for (size_t i = 1; i < data.spans.size(); ++i)
        if (data.spans[i].start < data.spans[i - 1].end) return false;
    // Each track's decode times follow on from its earlier fragments (a track's first starts within a second, or
    // the slack, of where the movie has got to), so a damaged time can't stretch the movie. One that starts
    // inside the track's last fragment, after its start, follows on from that start: the durations of that
    // fragment are damaged, and it ends where this one starts. Only the last fragment's own durations give the
    // length. A track whose timescale is damaged has no times to go by.
    double reached = 0;
    for (const Track& track : tracks)
        if (track.end && track.timescale > 0) reached = std::max(reached, double(*track.end) / track.timescale);
    for (size_t i = 0; i < runs.size(); ++i) {
        const Run& run = runs[i];
        const Track& track = tracks[run.track];
        for (size_t j = 0; j < i; ++j)
            if (runs[j].track == run.track) return false;
        if (run.start > tickLimit) return false;
        if (track.timescale == 0) continue;
        const uint64_t second = track.timescale;
        if (track.end ? (run.start > *track.end + second * slack ||
                         (run.start + second < *track.end && run.start <= *track.start))
                      : double(run.start) / track.timescale > reached + slack)
            return false;
    }
    // A sound run that names the video track, or other bytes taken for pictures, are no pictures.
    for (const Data::Sample& sample : data.firstPictures)
        if (!picture(sample, tracks[sample.track])) return false;
    for (const Run& run : runs) {
        tracks[run.track].start = run.start;
        tracks[run.track].end = run.start + run.duration;
    }
    pictures += found;
    keyPictures += data.keyPictures;
    return true;
}

// Reads from the file, which may end early.
class Reader {
public:
    Reader(int fd, int64_t size, bool stopAtQuit) : fd_(fd), size_(size), stopAtQuit_(stopAtQuit) {}
    int64_t size() const { return size_; }
    bool failed() const { return failed_; }
    // Exactly `count` bytes at `at`, all of them before the end. With `stopAtQuit`, a read once the quit has begun
    // fails: a search through a huge damaged file holds no quit.
    bool read(int64_t at, uint8_t* into, size_t count) {
        if (at < 0 || at > size_ || int64_t(count) > size_ - at) return false;
        if (stopAtQuit_ && Shutdown::begun()) {
            failed_ = true;
            return false;
        }
        while (count > 0) {
            const ssize_t got = ::pread(fd_, into, count, at);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) failed_ = true;
            if (got <= 0) return false;
            into += got;
            at += got;
            count -= size_t(got);
        }
        return true;
    }

private:
    int fd_;
    int64_t size_;
    bool stopAtQuit_;
    bool failed_ = false;
};

// A box in the file.
struct TopBox {
    char type[4];
    int64_t start;
    int64_t header;
    int64_t end;
    bool is(const char* name) const { return std::memcmp(type, name, 4) == 0; }
};

// The box at `at` when it lies wholly in the file, or when its header does and it `mayBeCut`.
std::optional<TopBox> boxAt(Reader& in, int64_t at, bool mayBeCut = false) {
    uint8_t bytes[16];
    if (!in.read(at, bytes, 8)) return std::nullopt;
    const Fields fields({bytes, sizeof bytes});
    uint64_t size = *fields.u32(0);
    int64_t header = 8;
    if (size == 1) {
        if (!in.read(at + 8, bytes + 8, 8)) return std::nullopt;
        size = *fields.u64(8);
        header = 16;
    }
    // A size of 0 runs to the file's end, which is where a box still being written would stop too.
    if (size < uint64_t(header) || size > uint64_t(std::numeric_limits<int64_t>::max() - at) ||
        (!mayBeCut && size > uint64_t(in.size() - at)))
        return std::nullopt;
    TopBox box;
    std::memcpy(box.type, bytes + 4, 4);
    box.start = at;
    box.header = header;
    box.end = at + int64_t(size);
    return box;
}

// The contents of a small box.
std::optional<std::vector<uint8_t>> contents(Reader& in, const TopBox& box) {
    const int64_t size = box.end - box.start - box.header;
    if (size > readLimit) return std::nullopt;
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    if (!in.read(box.start + box.header, bytes.data(), bytes.size())) return std::nullopt;
    return bytes;
}

// Top-level boxes that hold nothing, which a file may have between the others.
bool isPadding(const TopBox& box) { return box.is("free") || box.is("skip") || box.is("wide"); }

// How many places after damage are tried as a fragment before the scan gives up, and how many padding boxes in
// a row are passed one by one: more are damage, found past by the type of the box after them.
constexpr int maxTries = 64;

// The box at `at`, or after the padding there; none after more padding than a file has.
std::optional<TopBox> afterPadding(Reader& in, int64_t at) {
    for (int boxes = 0; boxes <= maxTries; ++boxes) {
        std::optional<TopBox> box = boxAt(in, at);
        if (!box || !isPadding(*box)) return box;
        at = box->end;
    }
    return std::nullopt;
}

// Where the first box of this type starting in [from, to) starts, found by its type; read in pieces.
std::optional<int64_t> findBox(Reader& in, int64_t from, int64_t to, const char* type) {
    constexpr int64_t piece = 1 << 16;
    std::vector<uint8_t> bytes(size_t(piece) + 8);
    // The type lies 4 bytes into the box; a box starts at `from` at the earliest and holds 8 bytes.
    to = std::min(to, in.size() - 7);
    for (int64_t at = from; at < to; at += piece) {
        const int64_t count = std::min(piece, to - at) + 7;
        if (!in.read(at, bytes.data(), size_t(count))) return std::nullopt;
        const void* found = ::memmem(bytes.data() + 4, size_t(count - 4), type, 4);
        if (found) return at + (static_cast<const uint8_t*>(found) - bytes.data()) - 4;
    }
    return std::nullopt;
}

}  // namespace

std::vector<uint8_t> lengthPrefixed(const uint8_t* data, size_t size) {
    const bool startCode = (size >= 3 && data[0] == 0 && data[1] == 0 && data[2] == 1) ||
                           (size >= 4 && data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 1);
    if (!startCode) return {data, data + size};
    std::vector<size_t> starts;  // of each unit, just past its start code
    for (size_t i = 0; i + 3 <= size; ++i)
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            starts.push_back(i + 3);
            i += 2;
        }
    std::vector<uint8_t> units;
    units.reserve(size + 4 * starts.size());
    for (size_t k = 0; k < starts.size(); ++k) {
        size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : size;
        // Zeros before the next start code belong to it.
        while (end > starts[k] && data[end - 1] == 0) --end;
        if (end == starts[k]) continue;
        put32(units, end - starts[k]);
        units.insert(units.end(), data + starts[k], data + end);
    }
    return units;
}

std::vector<uint8_t> oneSampleFragment(uint32_t sequence, uint32_t track, uint64_t decodeTime, uint32_t duration,
                                       bool key, std::span<const uint8_t> sample) {
    const auto size = uint32_t(sample.size());
    std::vector<uint8_t> bytes;
    bytes.reserve(108 + size_t(size));
    putBox(bytes, 100, "moof");
    putBox(bytes, 16, "mfhd");
    put32(bytes, 0);
    put32(bytes, sequence);
    putBox(bytes, 76, "traf");
    putBox(bytes, 16, "tfhd");
    put32(bytes, tfhdBaseIsMoof);
    put32(bytes, track);
    putBox(bytes, 20, "tfdt");
    put32(bytes, 0x01000000);  // version 1: a 64-bit time
    put32(bytes, decodeTime >> 32);
    put32(bytes, decodeTime & 0xFFFFFFFF);
    putBox(bytes, 32, "trun");
    put32(bytes, trunDataOffset | trunDuration | trunSize | trunFlags);
    put32(bytes, 1);
    put32(bytes, 108);
    put32(bytes, duration);
    put32(bytes, size);
    put32(bytes, key ? 0x02000000 : 0x01010000);  // depends on no picture and syncs, or depends and doesn't
    putBox(bytes, 8 + size, "mdat");
    bytes.insert(bytes.end(), sample.begin(), sample.end());
    return bytes;
}

std::array<uint8_t, 4> durationBytes(uint32_t duration) {
    return {uint8_t(duration >> 24), uint8_t(duration >> 16), uint8_t(duration >> 8), uint8_t(duration)};
}

namespace {

// Whether the first NAL unit of a picture's sample fits it: its length behind it, and the bit every unit's header
// leaves clear.
bool holdsAPicture(Reader& in, const Data::Sample& sample, const Track& track) {
    const auto length = size_t(track.unitLength);
    if (length == 0) return true;
    if (sample.size <= length) return false;
    uint8_t bytes[5];
    if (!in.read(sample.at, bytes, length + 1)) return in.size() - sample.at < int64_t(length + 1);
    uint32_t unit = 0;
    for (size_t i = 0; i < length; ++i) unit = unit << 8 | bytes[i];
    return unit >= 1 && unit <= sample.size - length && (bytes[length] & 0x80) == 0;
}

// Whether what follows the whole fragments at `at` is one whose writing was cut off: padding and a `moof` that lie
// wholly in the file, then a box that runs past its end or a header cut short. A fragment whose boxes all lie in
// the file is damage, not a cut.
bool cutWhileWritten(Reader& in, int64_t at) {
    bool moof = false;
    for (int boxes = 0; boxes <= maxTries; ++boxes) {
        const int64_t left = in.size() - at;
        // A `moof` with nothing after it: the writing stopped before its `mdat`.
        if (left == 0) return moof;
        uint8_t bytes[16];
        if (left < 8 || !in.read(at, bytes, 8)) return left < 8 && !in.failed();
        if (Fields({bytes, 8}).u32(0) == 1u && left < 16) return true;
        const std::optional<TopBox> box = boxAt(in, at, true);
        if (!box) return false;
        const bool known = box->is("moof") || box->is("mdat") || box->is("mfra") || isPadding(*box);
        if (box->end > in.size()) return known && (!box->is("mdat") || moof);
        if (box->is("moof") && !moof) {
            moof = true;
        } else if (!isPadding(*box) || moof) {
            return false;
        }
        at = box->end;
    }
    return false;
}

}  // namespace

std::optional<Scan> scan(int fd, int64_t size, bool stopAtQuit) {
    Reader in(fd, size, stopAtQuit);
    Scan result;
    const auto failedOr = [&in](Scan scan) { return in.failed() ? std::nullopt : std::optional(scan); };
    // The header: a `moov` after the `ftyp` and any padding, or, where they are damaged, the first `moov` near
    // the start that parses.
    std::optional<TopBox> moov;
    std::optional<std::vector<Track>> tracks;
    if (const std::optional<TopBox> ftyp = boxAt(in, 0); ftyp && ftyp->is("ftyp")) {
        moov = afterPadding(in, ftyp->end);
        if (moov && moov->is("moov"))
            if (const auto header = contents(in, *moov)) tracks = readMoov(*header);
    }
    int tries = 0;
    for (int64_t from = 0; !tracks && !in.failed() && ++tries <= maxTries;) {
        const std::optional<int64_t> found = findBox(in, from, std::min(size, readLimit), "moov");
        if (!found) break;
        moov = boxAt(in, *found);
        if (moov && moov->is("moov"))
            if (const auto header = contents(in, *moov)) tracks = readMoov(*header);
        result.skipped = bool(tracks);
        from = *found + 1;
    }
    if (!tracks) {
        // A recording's first media data follows its header and a fragment's `moof`, each smaller than the
        // limit of a box's contents that are read.
        result.mediaData = !in.failed() && findBox(in, 0, std::min(size, 2 * readLimit), "mdat").has_value();
        return failedOr(result);
    }
    result.fragmented = true;
    result.wholeEnd = moov->end;
    int64_t at = moov->end;
    // Damage passed over since the last whole fragment: each candidate passed may have hidden a fragment.
    uint32_t passed = 0;
    tries = 0;
    int padding = 0;  // boxes of padding in a row
    const auto picture = [&in](const Data::Sample& sample, const Track& track) { return holdsAPicture(in, sample, track); };
    int64_t keyPictures = 0;
    // Each step takes at least a byte, so the walk ends.
    for (;;) {
        if (at == size) {
            result.complete = true;
            break;
        }
        std::optional<TopBox> box = boxAt(in, at);
        // A `moof` whose size runs past the file's end is one cut off while written, or its size is damaged: then
        // its boxes end where its `mdat` starts, and the fragment reads whole with them. Looked for only right
        // after a whole fragment, so that damage costs no search per place tried.
        if (const std::optional<TopBox> claimed = box || tries > 0 ? std::nullopt : boxAt(in, at, true);
            claimed && claimed->is("moof"))
            if (const std::optional<int64_t> data =
                    findBox(in, claimed->start + claimed->header, std::min(size, claimed->start + readLimit), "mdat")) {
                box = claimed;
                box->end = *data;
            }
        if (box && box->is("mfra") && box->end == size) {
            result.complete = true;
            break;
        }
        // Padding counts as whole only with a whole fragment after it.
        if (box && isPadding(*box) && ++padding <= maxTries) {
            at = box->end;
            continue;
        }
        padding = 0;
        std::optional<TopBox> mdat;
        bool whole = false, cutShort = false;
        int64_t pictures = 0, keys = 0;
        if (box && box->is("moof")) {
            // Media data that runs past the file's end was cut off, or its size is damaged when every sample of
            // the fragment lies in the file. Until a whole fragment holds a picture, one cut off inside its media
            // data counts the pictures that lie wholly in the file: they are all the file holds.
            mdat = boxAt(in, box->end, true);
            if (mdat && mdat->is("mdat")) {
                const auto moof = contents(in, *box);
                cutShort = mdat->end > size && result.pictures == 0;
                const Place place{box->start, mdat->start + mdat->header, std::min(mdat->end, size), cutShort};
                whole = moof && readMoof(*moof, place, *tracks, pictures, keys, 1 + 2 * passed, picture);
            }
        }
        if (whole && cutShort) {
            result.picturesCutShort = pictures;
            keyPictures += keys;
            break;
        }
        if (whole) {
            result.pictures += pictures;
            keyPictures += keys;
            ++result.fragments;
            at = result.wholeEnd = std::min(mdat->end, size);
            passed = 0;
            tries = 0;
            continue;
        }
        // Damage is passed over up to the next `moof` that reads as a whole fragment, a few tries at most; what
        // lies in between stays in the file. Without one, the whole fragments end here.
        if (in.failed() || ++tries > maxTries) break;
        const std::optional<int64_t> next = findBox(in, at + 1, size, "moof");
        if (!next) break;
        at = *next;
        ++passed;
        result.skipped = true;
    }
    if (!result.complete && !in.failed()) result.endsCut = cutWhileWritten(in, result.wholeEnd);
    for (const Track& track : *tracks) {
        if (!track.end || track.timescale == 0) continue;
        const double reach = double(*track.end) / track.timescale;
        result.seconds = std::max(result.seconds, reach);
        if (track.video) result.pictureSeconds = std::max(result.pictureSeconds, reach);
    }
    // Pictures whose track's timescale is damaged play for no length anyone can tell.
    for (const Track& track : *tracks)
        if (track.video && track.end && track.timescale == 0) result.pictureSeconds = 0;
    result.keyPicture = keyPictures > 0;
    return failedOr(result);
}

Outcome keepWholeFragments(const std::string& path, bool mayCut, bool stopAtQuit) {
    Outcome outcome;
    const int fd = ::open(path.c_str(), (mayCut ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return outcome;
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_nlink != 1) {
        ::close(fd);
        return outcome;
    }
    // Released with the descriptor.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) outcome.kind = Outcome::Kind::inUse;
        ::close(fd);
        return outcome;
    }
    const std::optional<Scan> found = scan(fd, status.st_size, stopAtQuit);
    if (found) {
        outcome.scan = *found;
        if (!found->fragmented) {
            outcome.kind = Outcome::Kind::notFragmented;
        } else if (found->pictures == 0 && found->picturesCutShort == 0) {
            outcome.kind = Outcome::Kind::noPicture;
        } else if (found->complete || !mayCut || found->pictures == 0 || !found->endsCut) {
            // A fragment cut short that holds the only pictures stays: they play. So does damage after the whole
            // fragments that is no cut: whatever of it plays is kept.
            outcome.kind = Outcome::Kind::whole;
        } else {
            outcome.cut = ::ftruncate(fd, found->wholeEnd) == 0 && ::fsync(fd) == 0;
            outcome.kind = outcome.cut ? Outcome::Kind::whole : Outcome::Kind::failed;
        }
    }
    ::close(fd);
    return outcome;
}

}  // namespace pelvane::Mp4Fragments
