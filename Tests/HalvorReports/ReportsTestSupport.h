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
#include <functional>
#include <sys/stat.h>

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
