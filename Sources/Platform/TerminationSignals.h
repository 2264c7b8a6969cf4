#pragma once

#include <functional>

namespace pelvane {

// Turns SIGINT, SIGTERM and SIGHUP into a call of `quit` on the GUI thread (a quit of the Qt event loop
// when empty), so shutdown code runs.
void quitOnTerminationSignals(std::function<void()> quit = {});

}  // namespace pelvane
