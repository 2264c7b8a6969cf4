/*
 * Brings the process to an orderly end: begin() raises a one-way flag, drops queued work of the
 * pools that allow it and runs the registered stop actions. The idle checks then tell whether
 * pools and counted threads have finished, and exitNow() leaves. The mutex guards the pool list
 * and the thread count but not the stop list, so whenBegun() and begin() have to run on one
 * thread.
 */
#include "Platform/Shutdown.h"
#include "Platform/FileClaim.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QPointer>
#include <QThreadPool>
#include <QTimer>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <unistd.h>
#include <utility>
#include <vector>

namespace pelvane {

namespace {

struct Pool {
    // Not owned, and entries are never removed, so a tracked pool has to outlive the later calls
    // here.
    QThreadPool* pool;
    bool dropQueued;
};

struct State {
    std::atomic<bool> begun{false};
    std::mutex mutex;
    std::condition_variable threadEnded;
    int threads = 0;
    std::vector<Pool> pools;
    std::vector<std::pair<QPointer<QObject>, std::function<void()>>> stops;
};

// Never destroyed: threads may still count themselves out while the process ends.
State& state() {
    static State* s = new State;
    return *s;
}

// Returns a copy so that callers wait without the mutex, which a finishing Running needs. The
// global pool is waited for even when untracked, but begin() clears only tracked ones.
std::vector<QThreadPool*> allPools() {
    State& s = state();
    std::vector<QThreadPool*> pools{QThreadPool::globalInstance()};
    const std::lock_guard lock(s.mutex);
    for (const Pool& p : s.pools) pools.push_back(p.pool);
    return pools;
}

}  // namespace

bool Shutdown::begun() { return state().begun.load(std::memory_order_acquire); }

void Shutdown::whenBegun(QObject* context, std::function<void()> stop) {
    if (begun()) {
        QTimer::singleShot(0, context, std::move(stop));
        return;
    }
    // The size test holds at powers of two from 64 up (64 & 63 is 0), so if nothing is removed the
    // next sweep comes at 128.
    auto& stops = state().stops;
    // Short-lived contexts (a card's preview) would otherwise pile up over a long session.
    if (stops.size() >= 64 && (stops.size() & (stops.size() - 1)) == 0)
        std::erase_if(stops, [](const auto& entry) { return !entry.first; });
    stops.emplace_back(context, std::move(stop));
}

void Shutdown::track(QThreadPool* pool, bool dropQueued) {
    State& s = state();
    const std::lock_guard lock(s.mutex);
    s.pools.push_back({pool, dropQueued});
}

Shutdown::Running::Running() {
    State& s = state();
    const std::lock_guard lock(s.mutex);
    ++s.threads;
}

Shutdown::Running::~Running() {
    State& s = state();
    {
        // Changed under the mutex, or waitIdle() could check the count and miss the notification
        // before it sleeps.
        const std::lock_guard lock(s.mutex);
        --s.threads;
    }
    s.threadEnded.notify_all();
}

void Shutdown::begin() {
    State& s = state();
    if (s.begun.exchange(true, std::memory_order_acq_rel)) return;
    {
        const std::lock_guard lock(s.mutex);
        for (const Pool& p : s.pools)
            if (p.dropQueued) p.pool->clear();
    }
    // A stop action may add another (a window that closes stops its player).
    for (auto stops = std::exchange(s.stops, {}); !stops.empty(); stops = std::exchange(s.stops, {}))
        for (auto& [context, stop] : stops)
            if (context) stop();
}

bool Shutdown::idle() {
    for (QThreadPool* pool : allPools())
        if (!pool->waitForDone(0)) return false;
    State& s = state();
    const std::lock_guard lock(s.mutex);
    return s.threads == 0;
}

void Shutdown::whenIdle(int msecs, std::function<void(bool)> done) {
    // Owned by the application, so that a loop that ends before the deadline leaves nothing behind.
    auto* poll = new QTimer(QCoreApplication::instance());
    poll->setInterval(20);
    const QDeadlineTimer deadline(msecs);
    QObject::connect(poll, &QTimer::timeout, [poll, deadline, done = std::move(done)] {
        const bool now = idle();
        if (!now && !deadline.hasExpired()) return;
        // Stopped before done runs, since an event loop started in there could fire the timer
        // again.
        poll->stop();
        poll->deleteLater();
        done(now);
    });
    poll->start();
}

bool Shutdown::waitIdle(int msecs) {
    const QDeadlineTimer deadline(msecs);
    do {
        // One deadline covers all waits: if the first pool takes 700 of 1000 ms, the next gets
        // 300.
        for (QThreadPool* pool : allPools())
            if (!pool->waitForDone(int(std::max<qint64>(deadline.remainingTime(), 0)))) return false;
        State& s = state();
        // A counted thread may have queued work in a pool already waited for, hence the recheck in
        // the loop condition. This lock ends with the loop body, before idle() takes the mutex
        // again.
        std::unique_lock lock(s.mutex);
        if (!s.threadEnded.wait_for(lock, std::chrono::milliseconds(std::max<qint64>(deadline.remainingTime(), 0)),
                                    [&] { return s.threads == 0; }))
            return false;
    } while (!idle() && !deadline.hasExpired());
    return idle();
}

void Shutdown::exitNow(int status) {
    FileClaim::removeUnfinishedBeforeExit();
    // _exit() flushes no stdio streams, so buffered output would be lost without this.
    std::fflush(nullptr);
    ::_exit(status);
}

}  // namespace pelvane
