#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace pelvane {

// Reads the first video stream of a movie file: its stored size, its length, and its pictures decoded and
// scaled to BGRA. One reader serves one thread at a time.
class VideoReader {
public:
    class ReadError : public std::runtime_error {
    public:
        enum class Code { noVideo, cannotRead };
        ReadError(Code code, const std::string& text) : std::runtime_error(text), code_(code) {}
        Code code() const { return code_; }

    private:
        Code code_;
    };

    // A decoded picture: tightly packed BGRA rows.
    struct Picture {
        int width = 0;
        int height = 0;
        std::vector<uint8_t> bgra;
    };

    // Opens the file, a movie of the MP4 family and a local file only, with each step of reading it bounded
    // in time (ff::Movie). Throws ReadError: `noVideo` when it holds no video stream (cover pictures do
    // not count), `cannotRead` when it cannot be opened as a movie in that time. With `stopAtQuit`, the quit
    // ends the reading too, as a file that can't be read.
    explicit VideoReader(const std::string& path, bool stopAtQuit = false);
    ~VideoReader();

    VideoReader(const VideoReader&) = delete;
    VideoReader& operator=(const VideoReader&) = delete;

    // The stored picture size; a rotation tag is not applied.
    int width() const;
    int height() const;
    // The turn, clockwise in degrees (0, 90, 180 or 270), that shows the pictures upright, as the file's
    // rotation tag says.
    int rotation() const;
    // The file's length in seconds; 0 when it does not say.
    double duration() const;
    // The pictures' average rate; 0 when the file does not say.
    double framesPerSecond() const;
    // The rate the pictures' times keep to, as the stream's time stamps tell it (for a recording that shows
    // few pictures, far above the average); 0 when they do not say.
    double nominalFramesPerSecond() const;

    // Called with each picture scaled to the asked size, its rows `stride` bytes apart (padded, so wider
    // than the picture), and its presentation time in seconds (NaN when the file gives none); answering
    // false stops the reading.
    using Sink = std::function<bool(const uint8_t* bgra, int stride, double time)>;

    // Asked before a picture is scaled, with its time: false leaves it out unscaled (a late one, say).
    using Wanted = std::function<bool(double time)>;

    // Decodes from the key frame at or before `start` until the first picture at or after `end`, in the
    // order the pictures are shown. Throws ReadError `cannotRead` when the file breaks off unreadably.
    void read(double start, double end, int width, int height, const Sink& sink, const Wanted& wanted = {});

    // The first picture, upright, scaled down so that neither side exceeds `maxSide` (0: its own size);
    // absent when nothing can be decoded. `stopAtQuit` as for the constructor.
    static std::optional<Picture> firstPicture(const std::string& path, int maxSide = 0, bool stopAtQuit = false);

    // A file for a player that lets FFmpeg guess the kind of what it is given (Qt's): the name by which it
    // opens again the very file checked, held open while `held` lives.
    struct Playable {
        std::string path;
        std::shared_ptr<const int> held;
    };
    // The file at `path` as a Playable when it opens as the constructor opens it and FFmpeg's own guess takes
    // it for a movie of the MP4 family too; absent otherwise. `stopAtQuit` as for the constructor.
    static std::optional<Playable> playable(const std::string& path, bool stopAtQuit = false);

    // The picture turned clockwise by `degrees` (90, 180 or 270; anything else keeps it).
    static Picture rotated(const uint8_t* bgra, int stride, int width, int height, int degrees);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace pelvane
