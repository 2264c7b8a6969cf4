#pragma once

#include <QObject>
#include <functional>
#include <stdexcept>

class QThreadPool;

namespace pelvane {

// The program's one way out. Every quit ends here: the work of ours that runs in the background is told to
// stop, and the quit waits for it while the event loop still runs, so that nothing of ours runs once main
// returns and static objects are destroyed. Work that cannot end in time is left to a fast exit.
class Shutdown {
public:
    // True once quitting has begun: long jobs look at it between steps and give up.
    static bool begun();

    // What work that gave up for the quit throws: it is no failure, and nobody is told.
    class Stopped : public std::runtime_error {
    public:
        Stopped() : std::runtime_error("stopped by the quit") {}
    };

    // Runs `stop` on the GUI thread when quitting begins, if `context` still lives (players, previews).
    static void whenBegun(QObject* context, std::function<void()> stop);
    // A pool of ours that the quit waits for; it must live until the process ends. With `dropQueued`, its jobs
    // that have not started are dropped when quitting begins (previews nobody will see).
    static void track(QThreadPool* pool, bool dropQueued = false);

    // Counts a thread of ours outside the pools while it lives, or work that holds the GUI thread in a loop of its
    // own until the quit stops it (never across the end of the event loop); the quit waits for it too.
    class Running {
    public:
        Running();
        ~Running();
        Running(const Running&) = delete;
        Running& operator=(const Running&) = delete;
    };

    // Marks the quit begun, drops the queued jobs that may go and runs the stop actions. Only the first call
    // acts; GUI thread.
    static void begin();
    // True when no job of ours runs or waits, in the tracked pools, Qt's global pool or a counted thread.
    static bool idle();
    // Calls `done` on the GUI thread once idle, or when `msecs` have passed, with whether it became idle.
    // The event loop keeps running meanwhile, so work that hands its result to the GUI thread can end.
    static void whenIdle(int msecs, std::function<void(bool idle)> done);
    // Blocks up to `msecs` until idle; for after the event loop.
    static bool waitIdle(int msecs);
    // Ends the process at once with `status`, without running any exit handler: what is still running would
    // fault under the static destructors, and a library's own end-of-process teardown may abort (Qt
    // Multimedia's sound engine). Hidden files of saves still being written are removed, and buffered output
    // is flushed.
    [[noreturn]] static void exitNow(int status);
};

}  // namespace pelvane
