// Scans a save folder of 20,000 captures: time and peak memory of warm full scans, the folder listing and
// headers already in the page cache, as on every refresh after the first.
#include "History/HistoryScan.h"
#include "History/HistoryStore.h"
#include "Models/AppSettings.h"
#include "Platform/UserDefaults.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <vector>

using namespace pelvane;

namespace {

constexpr int captureCount = 20000;
constexpr int rounds = 7;

// VmRSS or VmHWM in KiB.
long statusKiB(const char* field) {
    QFile status("/proc/self/status");
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(field)) return line.mid(static_cast<int>(qstrlen(field))).trimmed().split(' ').first().toLong();
    return -1;
}

// Starts a new peak at the present resident size, so the next VmHWM is the peak of what follows.
void resetPeak() {
    QFile clear("/proc/self/clear_refs");
    if (clear.open(QIODevice::WriteOnly)) clear.write("5");
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void report(const char* what, std::vector<double> millis, long peakKiB) {
    std::printf("%s: %d files, median %.1f ms, best %.1f ms, peak memory +%.1f MiB (goal: 100 ms)\n", what,
                captureCount, median(millis), *std::min_element(millis.begin(), millis.end()), peakKiB / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    if (!dir.isValid()) return 1;
    const QString folder = dir.filePath("Screenshots");
    QDir().mkpath(folder);

    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    QImage(8, 6, QImage::Format_RGB32).save(&buffer, "PNG");
    for (int i = 0; i < captureCount; ++i) {
        QFile file(folder + QString::asprintf("/pelvane-2024-01-01-%06d.png", i));
        if (!file.open(QIODevice::WriteOnly) || file.write(png) != png.size()) return 1;
    }

    // The worker's part: listing, dates and image headers.
    // A refresh hands each scan what the one before it read, as the store does.
    HistoryScan::Memory memory;
    HistoryScan::scan(folder, std::nullopt, nullptr, &memory);
    std::vector<double> millis;
    long peak = 0;
    for (int round = 0; round < rounds; ++round) {
        const long before = statusKiB("VmRSS:");
        resetPeak();
        QElapsedTimer timer;
        timer.start();
        HistoryScan::Memory next;
        const std::vector<HistoryItem> items = HistoryScan::scan(folder, std::nullopt, &memory, &next);
        memory = std::move(next);
        millis.push_back(timer.nsecsElapsed() / 1e6);
        peak = std::max(peak, statusKiB("VmHWM:") - before);
        if (items.size() != static_cast<size_t>(captureCount)) return 1;
    }
    report("folder scan", millis, peak);

    // A whole refresh: the scan on the pool, then the merge and sort on the main thread.
    UserDefaults defaults(dir.filePath("settings.json"));
    AppSettings settings(defaults, dir.filePath("autostart.desktop"));
    settings.setSaveDirectoryPath(folder);
    settings.setHistoryRetention(HistoryRetention::forever);
    HistoryStore store(settings, dir.filePath("support"));
    QEventLoop loop;
    QObject::connect(&store, &HistoryStore::itemsChanged, &loop, &QEventLoop::quit);
    loop.exec();
    millis.clear();
    peak = 0;
    for (int round = 0; round < rounds; ++round) {
        const long before = statusKiB("VmRSS:");
        resetPeak();
        QElapsedTimer timer;
        timer.start();
        store.refresh();
        loop.exec();
        millis.push_back(timer.nsecsElapsed() / 1e6);
        peak = std::max(peak, statusKiB("VmHWM:") - before);
        if (store.items().size() != static_cast<size_t>(captureCount)) return 1;
    }
    report("store refresh", millis, peak);
    return 0;
}
