#pragma once

#include <QDBusMessage>
#include <QObject>
#include <QString>
#include <functional>
#include <sys/types.h>
#include <vector>

namespace halvor {

// Only the newest copy of the application runs for a user. A new copy broadcasts a claim with its
// process id on the session bus and quits on any later claim from another process of the same user; it
// also asks every other running copy of the same executable (same user) to terminate.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    // Once per process; does nothing without an application identifier.
    static void claim(const QString& identifier);

    // What a claim from another copy does (tests replace it); quits the application by default.
    static std::function<void()> terminateSelf;
    // Whether claim() has registered its observer in this process.
    static bool hasClaimed();

    // Other processes of `uid` whose executable is `executable` ("/proc/<pid>/exe", ignoring a
    // " (deleted)" suffix left by an executable replaced on disk), read below `procRoot`.
    static std::vector<pid_t> runningCopies(const QString& procRoot, const QString& executable, uid_t uid,
                                            pid_t self);

    static constexpr const char* objectPath = "/com/tallowin/pelvane/SingleInstance";

private slots:
    void onClaim(const QString& token, const QDBusMessage& message);

private:
    QString token_;
};

}  // namespace halvor
