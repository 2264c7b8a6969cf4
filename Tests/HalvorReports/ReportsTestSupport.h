#pragma once

#include "HalvorReports/CrashSource.h"
#include "Support/WaitUntil.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QTimer>
#include <QStringList>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace reports_test {

// The permission bits, as the system sees them.
inline unsigned modeOf(const QString& path) {
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

inline bool waitUntil(const std::function<bool()>& condition, int timeoutMs = 5000) {
    return pelvane::test::waitUntil(condition, timeoutMs);
}

inline void writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(bytes);
}

inline QByteArray readFile(const QString& path) {
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    return file.readAll();
}

// Watches the GUI thread while it works near FIFOs: when finish() has not come within the deadline, the
// FIFOs are opened for writing, which lets a reader blocked on one go on, and blocked() turns true.
class FifoGuard {
public:
    explicit FifoGuard(QStringList fifos, std::chrono::seconds deadline = std::chrono::seconds(30))
        : watcher_([this, fifos, deadline] {
              std::unique_lock lock(mutex_);
              if (changed_.wait_for(lock, deadline, [this] { return finished_; })) return;
              blocked_ = true;
              for (const QString& fifo : fifos) {
                  const int fd = ::open(QFile::encodeName(fifo).constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
                  if (fd >= 0) ::close(fd);
              }
          }) {}
    ~FifoGuard() { finish(); }
    // True when the work had to be freed from a FIFO.
    bool finish() {
        {
            std::lock_guard lock(mutex_);
            finished_ = true;
        }
        changed_.notify_all();
        if (watcher_.joinable()) watcher_.join();
        return blocked_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool finished_ = false;
    bool blocked_ = false;
    std::thread watcher_;
};

// A crash source that hands out what the test gives it and remembers what was handed over.
class FakeCrashSource : public halvor::CrashSource {
public:
    std::vector<halvor::CrashPayload> past;
    std::function<void(std::vector<halvor::CrashPayload>)> deliver;
    int handedOverCount = 0;

    std::vector<halvor::CrashPayload> pastPayloads() override { return std::exchange(past, {}); }
    void subscribe(std::function<void(std::vector<halvor::CrashPayload>)> callback) override {
        deliver = std::move(callback);
    }
    void handedOver(const std::vector<halvor::CrashPayload>& payloads) override {
        handedOverCount += int(payloads.size());
    }
};

inline halvor::CrashPayload payload(std::vector<QByteArray> crashes, const QDateTime& end) {
    return {std::move(crashes), end};
}

}  // namespace reports_test
