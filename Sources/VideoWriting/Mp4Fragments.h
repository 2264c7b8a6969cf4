#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace pelvane {

// The boxes of a fragmented MP4 as a recording holds them: a header (`ftyp`, then a `moov` whose `mvex` says that
// fragments follow), then fragments, each a `moof` (an `mfhd`, then a `traf` for each track with its `tfhd`,
// `tfdt` and `trun`) and the `mdat` that holds the samples it describes. A finished file ends with an `mfra`.
// A file whose writing was cut off ends inside a fragment, and every fragment before that one plays.
namespace Mp4Fragments {

// A sample as a track stores it, each NAL unit behind its length in four bytes; units an encoder hands out
// behind start codes are converted. Empty when there is no unit.
std::vector<uint8_t> lengthPrefixed(const uint8_t* data, size_t size);

// A fragment of one video sample, laid out as the muxer lays out its own (offsets from the fragment's start):
// the `tfhd` names the track and takes the `moof` as base, a 64-bit `tfdt` gives the decode time, the `trun`
// the sample's data offset, duration, size and flags, and the `mdat` follows with `sample` (length-prefixed).
std::vector<uint8_t> oneSampleFragment(uint32_t sequence, uint32_t track, uint64_t decodeTime, uint32_t duration,
                                       bool key, std::span<const uint8_t> sample);
// Where in such a fragment its sample's duration lies, and the bytes that give it another one there.
constexpr int64_t oneSampleDurationOffset = 88;
std::array<uint8_t, 4> durationBytes(uint32_t duration);

// What the top-level boxes of a file say.
struct Scan {
    bool fragmented = false;  // it starts with the whole header of a fragmented movie
    int64_t wholeEnd = 0;     // where the header and the whole fragments after it end (0 without a header)
    int64_t fragments = 0;    // whole fragments
    int64_t pictures = 0;     // samples of video tracks in them
    // Without a picture in them: those of the fragment cut off inside its media data after them that lie wholly
    // in the file, and `seconds` reaches as far as its whole samples.
    int64_t picturesCutShort = 0;
    double seconds = 0;       // how far the longest track reaches in them
    // How far their pictures reach: the length the file plays. 0 without pictures, or when the video track's
    // timescale is damaged.
    double pictureSeconds = 0;
    // One of their pictures decodes by itself (a sync sample). Without one, their pictures play only after a key
    // picture of damage passed over.
    bool keyPicture = false;
    bool complete = false;    // nothing follows them but, at most, a whole fragment index
    // What follows them is a fragment whose writing was cut off: the only thing ever cut away.
    bool endsCut = false;
    // Damage was passed over: the header was found past a damaged start, or whole fragments after some that are
    // not, which stay in the file.
    bool skipped = false;
    // Without a header of a fragmented movie: whether the type of a media data box (`mdat`), whose samples may be
    // pictures, appears near the file's start, where a recording's first one lies.
    bool mediaData = false;
};

// Reads a file's boxes, a few at a time, up to `size` bytes. A fragment is whole when its `moof` parses fully
// (each `traf` of a track the header declares, sample counts that match the boxes' sizes, runs that share no
// byte, and a first picture in each video run that is laid out as the track's sample entry says) and its `mdat`
// holds every byte its runs name, and when its decode times follow on from the track's fragments before it;
// boxes that hold nothing (`free`, `skip`) may lie between them. Damage is passed over wherever it lies: a
// damaged start up to the first `moov` that parses, and a fragment that is not whole up to the next `moof` that
// makes a whole one, whose decode times may then leap ahead by the fragments passed. The whole fragments end
// where no whole one follows. While no whole fragment holds a picture, one cut off inside its `mdat` counts apart
// the pictures that lie wholly in the file. Sizes in the file are never trusted to allocate, and never overflow
// when combined: a box's contents are read only when they are small and lie in the file. Nothing when a read
// fails, or, with `stopAtQuit`, once the quit has begun.
std::optional<Scan> scan(int fd, int64_t size, bool stopAtQuit = false);

struct Outcome {
    enum class Kind {
        whole,          // a fragmented movie with pictures; one that may be cut and whose writing was cut off inside a
                        // fragment ends after its last whole one, unless its only pictures are those of a fragment
                        // cut short
        noPicture,      // a fragmented movie without a whole picture; unchanged
        notFragmented,  // no header of a fragmented movie; unchanged
        inUse,          // another process holds it; unchanged
        failed,         // not a regular file of its own (a link, a hard link), or a read or the cut failed
    };
    Kind kind = Kind::failed;
    Scan scan;         // what was found, where the file could be read
    bool cut = false;  // what followed the last whole fragment was cut off
};

// Scans the file and, when `mayCut`, cuts off the fragment its writing stopped inside, after its last whole one:
// every whole fragment stays byte for byte. Damage is never cut away, wherever it lies, and one whose only
// pictures lie in a fragment cut short is kept as it is. The file is locked while this runs and is never written
// through a link. Reads one box at a time: a long recording costs no more memory than a short one. With
// `stopAtQuit`, the quit stops the reading: the outcome is then `failed`, and the file unchanged.
Outcome keepWholeFragments(const std::string& path, bool mayCut, bool stopAtQuit = false);

}  // namespace Mp4Fragments

}  // namespace pelvane
