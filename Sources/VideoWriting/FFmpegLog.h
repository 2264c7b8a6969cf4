#pragma once

namespace pelvane {

// What FFmpeg itself reports goes to the log category "pelvane.FFmpeg" at info level instead of stderr, from the
// moment this module loads FFmpeg's libraries, for it and for every other user of the process's one libavutil,
// Qt's media player included. This loads them: call it before such a user first runs. False when they can't be
// opened.
bool routeFFmpegLog();

}  // namespace pelvane
