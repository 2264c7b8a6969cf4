#pragma once

#include <string>

struct AVIOContext;

namespace pelvane {

// A muxer's output on a file this module creates itself: new, 0600 and never through a link, which FFmpeg's
// own file output can't promise (it opens by name with the mode 0666 less the umask).
class FileOutput {
public:
    FileOutput() = default;
    FileOutput(const FileOutput&) = delete;
    FileOutput& operator=(const FileOutput&) = delete;
    ~FileOutput() { close(); }

    // Creates `path` (which must not exist) and the output on it; a negative FFmpeg error when either fails,
    // and then no file is left.
    int open(const std::string& path);
    AVIOContext* io() const { return io_; }
    int fd() const { return fd_; }
    // Writes out what the output holds and closes it; the first error the output met, or 0.
    int close();

private:
    int fd_ = -1;
    AVIOContext* io_ = nullptr;
};

}  // namespace pelvane
