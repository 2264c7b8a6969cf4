#pragma once

#include <QString>

namespace halvor {

// Writes a raw record of a fatal signal or an uncaught exception into the pending folder, from inside
// the dying process, using only async-signal-safe calls. The next launch turns each record into a crash
// payload (PendingCrashSource). Install it first thing in main(), before any other thread starts.
namespace CrashCatcher {

// Creates the folder, prepares the record's path and installs the handlers. False when the folder cannot
// be made or the build runs under a sanitizer (which has its own handlers).
bool install(const QString& pendingFolder, const QString& version, const QString& build);

}  // namespace CrashCatcher

}  // namespace halvor
