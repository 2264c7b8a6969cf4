#pragma once

namespace pelvane {

// Turns SIGINT, SIGTERM and SIGHUP into a normal quit of the Qt event loop, so shutdown code runs.
void quitOnTerminationSignals();

}  // namespace pelvane
