#pragma once

#include <chrono>
#include <functional>

namespace pelvane {

// Catches SIGINT, SIGTERM and SIGHUP from now on: one that comes before quitOnTerminationSignals waits for it
// instead of ending the process. For the start of main, before any thread exists; it may be called again to take
// the signals back from a handler installed since. SIGHUP or SIGINT ignored when the program started (nohup, a
// launcher, a background job of a script) stays ignored, so that the program outlives its terminal; SIGTERM is
// always caught. None of the three stays blocked in the calling thread.
void catchTerminationSignals();

// Whether `signal` is SIGHUP or SIGINT and was ignored when the program started. Read at the first call of this or
// of catchTerminationSignals, which main makes before anything changes the signals; async-signal-safe after that.
bool ignoredAtStart(int signal);

// Turns the signals catchTerminationSignals catches, also those caught earlier, into a call of `quit` on the GUI
// thread (a quit of the Qt event loop when empty), so shutdown code runs. When the GUI thread has not taken up the
// first of them `patience` after it came, it is held, and `unanswered` (if given) runs on a thread of its own
// instead.
void quitOnTerminationSignals(std::function<void()> quit = {}, std::function<void()> unanswered = {},
                              std::chrono::milliseconds patience = std::chrono::seconds(15));

// Whether catchTerminationSignals' handler has caught a signal. Async-signal-safe.
bool terminationCaught();

}  // namespace pelvane
