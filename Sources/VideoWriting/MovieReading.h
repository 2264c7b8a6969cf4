#pragma once

#include "VideoWriting/MediaInfo.h"

#include <string>

namespace pelvane {

// What FFmpeg makes of a movie file, read in a process of its own: this program's executable started again, which
// serves one reading at a time before its `main` would run and lives on for the next. FFmpeg asks whether to stop
// only between its reads, and a damaged file can keep it parsing for many seconds in between; a process is ended
// at once, whatever it is doing. So a reading ends within `ff::movieStepLimitMs` of its start and, with
// `stopAtQuit`, as soon as the quit begins, also while it waits for another reading: nothing of it holds the quit.
struct MovieReading {
    enum class Depth {
        header,        // the header only: `pictures`, and whether the file is read (nothing is decoded
                       // unless the first picture's own headers read with a fault)
        length,        // and the stream facts: all of `info` but `playable`, and `trackSeconds`
        firstPicture,  // and whether the first video picture decodes: `info.playable`
    };
    // Defaults where the reading didn't end in time, was stopped or failed: then `info.read` is false.
    MediaInfo info;
    // FFmpeg's header gives the first video track a sample that a decoder takes: it finds pictures to play.
    bool pictures = false;
    // That track's own length, in seconds; 0 when unknown.
    double trackSeconds = 0;
};

// Safe to call from any thread; the caller waits while the reading runs.
MovieReading readMovie(const std::string& path, MovieReading::Depth depth, bool stopAtQuit);

}  // namespace pelvane
