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

// Called once a quit has saved and closed everything and every thread of the program has ended: a fatal
// signal after it is recorded as one after a clean quit, which the next launch does not offer as a crash.
void markQuitDone();

}  // namespace CrashCatcher

}  // namespace halvor
