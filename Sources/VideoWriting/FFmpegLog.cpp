#include "VideoWriting/FFmpegLog.h"

#include "Platform/Log.h"
#include "VideoWriting/FFmpeg.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <string>

namespace pelvane {

namespace {

const Log& ffmpegLog() {
    static const Log log = appLog("FFmpeg");
    return log;
}

// FFmpeg hands over a line in pieces, from any of its threads; each thread's line is logged once it ends.
void forward(void* context, int level, const char* format, va_list arguments) {
    // Its verbose and debug output is too much even when asked for.
    if (level > AV_LOG_INFO || !ffmpegLog().category().isInfoEnabled()) return;
    thread_local int printPrefix = 1;
    thread_local std::string pending;
    char piece[1024];
    ff::av_log_format_line2(context, level, format, arguments, piece, int(sizeof piece), &printPrefix);
    constexpr size_t longest = 4096;
    pending.append(piece, std::min(std::strlen(piece), longest - std::min(pending.size(), longest)));
    if (pending.empty() || pending.back() != '\n') {
        if (pending.size() < longest) return;
    } else {
        pending.pop_back();
    }
    // A damaged file can make FFmpeg say the same for each of a million boxes: a line said again is counted,
    // and logged again only at each power of ten, with how often it was said; the count in all comes with
    // the next other line.
    thread_local std::string last;
    thread_local long long said = 0;
    thread_local bool counted = true;
    if (pending == last) {
        ++said;
        counted = false;
        long long power = 10;
        while (power < said) power *= 10;
        if (power == said) {
            ffmpegLog().info("%s (said %lld times)", pending.c_str(), said);
            counted = true;
        }
    } else {
        if (!counted) ffmpegLog().info("%s (said %lld times in all)", last.c_str(), said);
        ffmpegLog().info("%s", pending.c_str());
        last = pending;
        said = 1;
        counted = true;
    }
    pending.clear();
}

}  // namespace

namespace ff {

void routeLog(const LazyLibrary::Find& find) {
    if (auto* setCallback = reinterpret_cast<decltype(&::av_log_set_callback)>(find("av_log_set_callback")))
        setCallback(&forward);
}

}  // namespace ff

bool routeFFmpegLog() {
    try {
        ff::load();
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

}  // namespace pelvane
