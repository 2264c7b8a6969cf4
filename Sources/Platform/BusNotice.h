#pragma once

#include <QString>

namespace pelvane {

// One notice to org.freedesktop.Notifications on the session bus, over a connection of its own made with plain
// system calls: no threads, no event loop and no application object, so that a process without them (a watcher
// forked while its parent had a single thread) can post it. The notice looks like the program's own (see
// FreedesktopNotifications): the body is escaped where the server reads markup. True once the server answered
// that it took the notice; waits `timeoutMs` at most in all.
bool postBusNotice(const QString& appName, const QString& title, const QString& body, int timeoutMs);

}  // namespace pelvane
