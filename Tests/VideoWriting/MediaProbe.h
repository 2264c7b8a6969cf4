#pragma once

#include "VideoWriting/VideoFrame.h"
#include "VideoWriting/VideoWriter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace pelvane::test {

// What FFmpeg finds in a media file: its streams, and what decoding every packet gives.
struct ProbedStream {
    std::string type;  // "video" or "audio"
    std::string codec;
    std::string tag;   // the four-character sample entry, e.g. "hvc1"
    int profile = 0;
    int width = 0;
    int height = 0;
    int channels = 0;
    int sampleRate = 0;
    int64_t decodedFrames = 0;   // video pictures or audio samples per channel
    double duration = 0;         // seconds from the first packet's start to the last packet's end
    std::vector<double> packetTimes;  // each packet's presentation time in seconds, in file order
    double rms = 0;              // audio, first channel
    double zeroCrossingsPerSecond = 0;
    // With keepPictures: each decoded picture's luma plane, width × height bytes, in decoding order.
    std::vector<std::vector<uint8_t>> pictures;
};

struct Probe {
    bool opened = false;
    std::vector<ProbedStream> streams;
    const ProbedStream* video() const;
    std::vector<const ProbedStream*> audio() const;
};

Probe probeMedia(const std::string& path, bool keepPictures = false);
// The first channel of the first audio track, each decoded frame laid on the track's timeline at its time
// stamp (the encoder's priming left out), from the track's zero on; gaps read as zeros.
std::vector<float> audioTimeline(const std::string& path);
// The beeps of a timeline of 48 kHz samples, found in 1 ms blocks louder than 0.2: where each starts and how
// long it lasts, in seconds. A quiet block inside a beep splits it.
struct Beep {
    double start = 0, length = 0;
};
std::vector<Beep> beepsIn(const std::vector<float>& samples);
// The types of the file's top-level boxes, in order.
std::vector<std::string> topLevelBoxes(const std::string& path);
// The top-level boxes of a file's bytes that lie wholly in them, in order, up to the first that doesn't.
struct BoxSpan {
    std::string type;
    size_t start = 0, end = 0;
};
std::vector<BoxSpan> wholeBoxes(const std::string& bytes);
// The bytes of a file; empty when it can't be read.
std::string fileBytes(const std::string& path);
// The big-endian word at `at` of a file's bytes, read and written.
uint32_t get32(const std::string& bytes, size_t at);
void set32(std::string& bytes, size_t at, uint32_t value);
// How far the whole fragments of a file being written reach now, in seconds: into its longest track, or into its
// pictures with `pictures`; 0 when it can't be read.
double wholeSeconds(const std::string& path, bool pictures = false);
// Waits until they reach `seconds`, however busy the machine; false when they never do within a minute.
bool waitForWholeSeconds(const std::string& path, double seconds, bool pictures = false);

// A test movie written frame by frame without drops: H.264 pictures from makeFrame at a fixed rate with a
// key frame every `keyInterval` frames, and optionally a 440 Hz AAC tone of the same length. Without
// pictures (frames 0) the file holds only the tone. False when it cannot be written.
struct MovieOptions {
    int width = 160;
    int height = 96;
    int fps = 30;
    int frames = 150;
    int keyInterval = 30;
    bool tone = false;
    double toneSeconds = 0;  // the tone's length when there are no pictures
    bool fragmented = false;
    const char* container = "mp4";
    // 4:4:4 takes any size; 4:2:0, what recordings use, only even ones.
    bool fullChroma = false;  // "matroska" keeps times in whole milliseconds, so fast pictures share them
    // The rotation tag: the clockwise turn, in degrees, that a player applies to show the pictures upright.
    int rotation = 0;
    // How long after the file's zero the pictures start (an empty edit before them), as in a file whose sound
    // starts first.
    double videoDelay = 0;
};
bool writeMovie(const std::string& path, const MovieOptions& movie);

// A recording as the program writes it, through its own writer: a picture only where the screen changed, so
// a still stretch holds one earlier picture. The pictures are makeFrame(index) at their times in seconds from
// the start (the first a key picture, the rest predicted from it); with `tone`, sound runs throughout, and with
// `microphone` a second, mono tone on the microphone's track. False when the file cannot be written whole.
struct StillRecording {
    struct Picture {
        double time;
        int index;
    };
    std::vector<Picture> pictures;
    double end = 0;
    VideoWriter::Codec codec = VideoWriter::Codec::hevc;
    bool tone = false;
    int width = 192;
    int height = 108;
    bool microphone = false;
};
bool writeStillRecording(const std::string& path, const StillRecording& still);

// A live recording as a crash leaves it: pictures that change for `moving` seconds on the steady clock and on
// until the muxer has written two fragments with pictures, then a still screen until the writer has written its
// last picture ahead of the muxer (as a fragment of its own after the muxer's). The file is copied to `path` at
// such a moment and the recording cancelled. With `tone`, sound runs throughout. Fails, with the file's boxes,
// when the file comes to another layout, or never gets there in two minutes.
struct InterruptedRecording {
    VideoWriter::Codec codec = VideoWriter::Codec::hevc;
    bool tone = false;
    double moving = 1.2;
    int width = 192;
    int height = 108;
};
testing::AssertionResult writeInterruptedRecording(const std::string& path, const InterruptedRecording& recording);

// Files named as movies that are none of ours, which FFmpeg, left to guess their kind, reads as something
// else: a live playlist (its reader waits for new segments for ever), a live playlist whose segment lies at a
// closed address on this machine, a concat list of a real movie beside it, a Matroska movie and a WAV sound.
// Each is written into `folder` as `prefix` + its kind + ".mp4" (the concat list's movie as "source.mov").
struct ForeignFile {
    std::string kind;
    std::string path;
};
std::vector<ForeignFile> writeForeignFiles(const std::string& folder, const std::string& prefix);

// A BGRA test picture that changes with `index`: a gradient, a moving bar and a block of noise.
VideoFrame makeFrame(int width, int height, int index, double time);
// Interleaved samples of a sine tone.
std::vector<float> makeTone(double frequency, int channels, int sampleRate, int64_t firstSample, int count);

}  // namespace pelvane::test
