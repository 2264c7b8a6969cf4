#pragma once

namespace pelvane {

// Sends what FFmpeg itself reports to the log category "pelvane.FFmpeg" at info level instead of stderr, for
// this module and for every other user of the process's one libavutil, Qt's media player included. Call it
// before that user first runs; later calls do nothing. False when FFmpeg's libraries can't be opened.
bool routeFFmpegLog();

}  // namespace pelvane
