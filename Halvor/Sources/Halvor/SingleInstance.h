#pragma once

#include <QString>
#include <functional>
#include <optional>
#include <sys/types.h>
#include <vector>

namespace halvor {

// Only the newest copy of the application runs for a user. A new copy broadcasts a claim with its
// process id and start time on the session bus and quits on a claim of a newer launch from another process
// of the same user; it also asks every older running copy of the same executable (same user) to terminate.
class SingleInstance {
public:
    // Once per process; does nothing without an application identifier.
    static void claim(const QString& identifier);

    // What a claim from another copy does (tests replace it); quits the application by default.
    static std::function<void()> terminateSelf;
    // Whether claim() has registered its observer in this process.
    static bool hasClaimed();

    // Older processes of `uid` whose executable is `executable` ("/proc/<pid>/exe", ignoring a
    // " (deleted)" suffix left by an executable replaced on disk), read below `procRoot`. A copy that
    // started after `self` is left alone: the newest launch wins even while an older one still starts up.
    static std::vector<pid_t> runningCopies(const QString& procRoot, const QString& executable, uid_t uid,
                                            pid_t self);
    // Whether the launch (`launch`, `pid`) came after (`otherLaunch`, `otherPid`).
    static bool isNewer(unsigned long long launch, pid_t pid, unsigned long long otherLaunch, pid_t otherPid);
    // The start time of a process in clock ticks since boot (field 22 of "stat"), or nothing.
    static std::optional<unsigned long long> startTime(const QString& procRoot, pid_t pid);
};

}  // namespace halvor
