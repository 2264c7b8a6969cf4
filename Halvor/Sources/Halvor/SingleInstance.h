#pragma once

#include <QString>
#include <functional>
#include <optional>
#include <sys/types.h>
#include <vector>

namespace halvor {

// Only the newest copy of the application runs in a graphical session. A new copy broadcasts a claim with
// its process id and start time on the session bus and quits on a claim of a newer launch from another
// process of the same user; it also asks every older running copy of the same program (same user) in the
// same session (same display, or same session bus) to terminate: the same executable, or in an install root,
// the program of any of its versions. Copies on other desktops are left alone.
class SingleInstance {
public:
    // What places a process in a graphical session: its X display and its session bus address.
    struct Session {
        QString display;
        QString bus;
        // Whether two processes share a display (":0" is ":0.0") or a session bus.
        bool sharedWith(const Session& other) const;
        // This process's session, from its environment.
        static Session current();
        // The session another process started in ("/proc/<pid>/environ"), or nothing when unreadable.
        static std::optional<Session> of(const QString& procRoot, pid_t pid);
    };

    // Once per process; does nothing without an application identifier. `installRoot` is the folder whose
    // versions (<installRoot>/<version>/bin/<name>) this executable is one of, if any.
    static void claim(const QString& identifier, const std::optional<QString>& installRoot = std::nullopt);

    // What a claim from another copy does (tests replace it); quits the application by default.
    static std::function<void()> terminateSelf;
    // Whether claim() has registered its observer in this process.
    static bool hasClaimed();

    // Older processes of `uid` in `session` whose executable is `executable` ("/proc/<pid>/exe", ignoring a
    // " (deleted)" suffix left by an executable replaced on disk), or the program of the same name of another
    // version in `installRoot`, read below `procRoot`. A copy that started after `self` is left alone: the
    // newest launch wins even while an older one still starts up.
    static std::vector<pid_t> runningCopies(const QString& procRoot, const QString& executable, uid_t uid,
                                            pid_t self, const Session& session,
                                            const std::optional<QString>& installRoot = std::nullopt);
    // Whether the launch (`launch`, `pid`) came after (`otherLaunch`, `otherPid`).
    static bool isNewer(unsigned long long launch, pid_t pid, unsigned long long otherLaunch, pid_t otherPid);
    // The start time of a process in clock ticks since boot (field 22 of "stat"), or nothing.
    static std::optional<unsigned long long> startTime(const QString& procRoot, pid_t pid);
};

}  // namespace halvor
