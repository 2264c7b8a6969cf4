#pragma once

#include <QByteArray>
#include <QString>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>

namespace pelvane::test {

// A real, small file system (tmpfs) mounted over a folder for the life of the object, so that writes can
// fail the way they do on a full disk. Mounting needs root; tests skip without it.
class SmallFileSystem {
public:
    explicit SmallFileSystem(QString folder);
    ~SmallFileSystem();
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;

    bool mounted() const { return mounted_; }
    // Takes every free block, so the next write fails with "No space left on device".
    void fill();
    // Gives the space back.
    void drain();

private:
    QString folder_;
    bool mounted_ = false;
};

// A real file system, served from the test through the kernel's FUSE device, that holds one file,
// "movie.mp4", with the bytes given: reads are answered at once, but those that start within the stalled
// span give 16 bytes each after `trickleDelay`, as from a failing disk. Mounting needs root; `mounted()` says
// whether it worked.
class TricklingFileSystem {
public:
    static constexpr std::chrono::milliseconds trickleDelay{50};

    TricklingFileSystem(std::string folder, std::string bytes, uint64_t stallFrom, uint64_t stallTo);
    ~TricklingFileSystem();
    TricklingFileSystem(const TricklingFileSystem&) = delete;
    TricklingFileSystem& operator=(const TricklingFileSystem&) = delete;

    bool mounted() const { return mounted_; }
    std::string path() const { return folder_ + "/movie.mp4"; }

private:
    void serve();
    void reply(uint64_t unique, int error, const void* data = nullptr, size_t size = 0);

    std::string folder_;
    std::string bytes_;
    uint64_t stallFrom_;
    uint64_t stallTo_;
    int device_ = -1;
    unsigned connection_ = 0;
    bool mounted_ = false;
    std::thread server_;
};

// Runs `work` on a thread of its own and returns its result. Work that has not returned by the deadline
// fails the test instead of hanging it: a FIFO at `fifo` is then opened for writing, which lets a reader
// that waits on it go on.
template <class Work>
auto withinDeadline(Work work, const QString& fifo, std::chrono::seconds deadline = std::chrono::seconds(60)) {
    using Result = decltype(work());
    auto promise = std::make_shared<std::promise<Result>>();
    std::future<Result> future = promise->get_future();
    std::thread([promise, work = std::move(work)]() mutable { promise->set_value(work()); }).detach();
    if (future.wait_for(deadline) != std::future_status::ready) {
        ADD_FAILURE() << "blocked on " << fifo.toStdString();
        const int fd = ::open(fifo.toLocal8Bit().constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
    }
    return future.get();
}

// A writer that waits, on a thread of its own, for a reader of the FIFO at `fifo`: whoever opens it for reading lets
// it in, even one that closes it again at once. The destructor lets it in and waits for it.
class WaitingWriter {
public:
    explicit WaitingWriter(std::string fifo);
    ~WaitingWriter();
    WaitingWriter(const WaitingWriter&) = delete;
    WaitingWriter& operator=(const WaitingWriter&) = delete;

    // Whether a reader has opened the FIFO.
    bool readerCame() const { return in_; }

private:
    std::string fifo_;
    std::atomic<bool> in_{false};
    std::thread thread_;
};

}  // namespace pelvane::test
