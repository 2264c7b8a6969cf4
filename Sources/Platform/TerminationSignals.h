#pragma once

#include <chrono>
#include <functional>

namespace pelvane {

// Catches SIGINT, SIGTERM and SIGHUP from now on: one that comes before quitOnTerminationSignals waits for it
// instead of ending the process. For the start of main, before any thread exists; it may be called again to take
// the signals back from a handler installed since.
void catchTerminationSignals();

// Turns SIGINT, SIGTERM and SIGHUP, also those caught earlier, into a call of `quit` on the GUI thread (a quit of
// the Qt event loop when empty), so shutdown code runs. When the GUI thread has not taken up the first of them
// `patience` after it came, it is held, and `unanswered` (if given) runs on a thread of its own instead.
void quitOnTerminationSignals(std::function<void()> quit = {}, std::function<void()> unanswered = {},
                              std::chrono::milliseconds patience = std::chrono::seconds(15));

// Whether catchTerminationSignals' handler has caught a signal. Async-signal-safe.
bool terminationCaught();

}  // namespace pelvane
