#pragma once

#include <QString>
#include <functional>
#include <optional>

namespace halvor {

// The first start of a version switched to in an install root (InstallRoot), watched.
//
// <root>/.first-start names that version, the one before it, how long its start may take and the start being
// watched. Each start of that version forks a watcher before anything else and confirms once its launch is
// done, which removes the record. A start that fails before it confirms (a crash, an exit with an error, no
// confirmation in time) has `current` put back by its watcher, which then starts the version before; that one
// tells the user. A start that ends because it was asked to (by the user, the session or a newer start of the
// version) hands the record back, and the next start is watched in its place. A start that finds an earlier
// start of its own version ended unconfirmed and unwatched puts the version before back itself, before it
// claims anything. When going back fails, `current` stays on the version given up on: the watcher (or that start)
// posts a notice saying so, and the next start tells it when none could be posted.
//
// A start that ends as asked while its watcher is gone and the root's lock is busy cannot hand the record back:
// it leaves <root>/.first-start.<pid>.ended-as-asked beside it instead, naming its version, process id and start
// time. Whoever reads the record takes a record that names that very start as handed back, and the next change
// under the lock removes every note. A start that found the lock busy and never registered leaves the same note
// when it ends as asked, for the copy that launched it.
class FirstStartWatch {
public:
    // What the record holds.
    struct Record {
        QString version;
        QString previous;
        QString app;
        QString item;            // how the engine remembers the item it came from
        int limitMs = 0;
        qint64 pid = 0;          // the start being watched; 0 before one registered
        unsigned long long since = 0;
        bool handedBack = false; // a start ended as asked before it confirmed; the next one is watched
        bool rolledBack = false;
        QString why;             // what the user is told after a rollback
        bool itemFault = false;  // the rollback was for what the item holds
        bool backFailed = false; // going back failed: `current` still names `version`, given up on
        bool failureTold = false; // that failure was told in a notice of its own (tellFailedRollback)
    };

    explicit FirstStartWatch(QString root);

    std::optional<Record> record() const;
    // For the switch to a version, which holds the root's lock.
    bool writeLocked(const Record& record, QString* error) const;
    void removeLocked() const;

    struct RollBack {
        bool acted = false;              // the record still waited as `stillWaiting` asked
        bool busy = false;               // the lock stayed busy for `lockWaitMs`: nothing was looked at
        std::optional<QString> error;    // going back failed: `current` stays
        bool errorKept = false;          // with `error`: the record keeps it (not on a full disk)
        Record record;
    };
    // Under the lock: when the record still waits for `version` and `stillWaiting` agrees, points `current`
    // back at the version before. With `told`, the caller tells the user and the record goes; otherwise the
    // record keeps `why` for the version rolled back to, or the error when going back failed, for whichever
    // version runs next. `itemFault` holds only while the version's folder is still whole. Waits for the lock
    // `lockWaitMs` at most, without end when negative.
    RollBack rollBack(const QString& version, const std::function<bool(const Record&)>& stillWaiting,
                      const QString& why, bool itemFault, bool told, int lockWaitMs = -1) const;
    // The record of a rollback to `running`, or of one that failed while `running` is either of its versions,
    // taken so that it is told once. Waits for the lock until the program's quit at most.
    std::optional<Record> takeRollback(const QString& running) const;
    // A rollback that failed while `running` is either of its versions, not told yet: posts its notice over a bus
    // connection of its own (no threads, no application object: the watcher and a start's first step can), and
    // notes in the record that it was told, under the lock, so that nothing tells it again. Left untold when no
    // notice could be posted (no notification server), for the next start. Waits `lockWaitMs` for the lock at
    // most, without end when negative.
    void tellFailedRollback(const QString& running, int lockWaitMs) const;
    // `version` came up: its record goes, unless its first start was rolled back meanwhile. False when the program
    // was asked to end (a termination signal, also its watcher's at its deadline) or its quit began before the
    // lock was free.
    bool confirm(const QString& version) const;
    // The start `pid` (started at `since`) of `version` ended as asked before it confirmed: no start is
    // registered any more, and the next one is watched as it was.
    void handBack(const QString& version, qint64 pid, unsigned long long since) const;
    // Whether the start `pid` (started at `since`) of `version` left its note as it ended as asked: also one that
    // found the lock busy and never registered.
    bool endedAsAsked(const QString& version, qint64 pid, unsigned long long since) const;

    // Texts of a rollback.
    static QString stoppedText(const QString& version, const QString& app, const QString& previous);
    static QString tooSlowText(const QString& version, int limitMs, const QString& app, const QString& previous);
    // The title of the notice of a rollback that failed.
    static QString failedTitle();

    // When the process started (clock ticks since boot); nothing once it is gone or has ended. A process id
    // with its start time names one process: signals go only where both still match.
    static std::optional<unsigned long long> processStart(qint64 pid);

    // The program's first step, while it has a single thread: holds the running version's folder and, on a
    // watched first start, forks the watcher (or puts the version before back, see above). It waits for the
    // root's lock a few seconds at most, and otherwise goes on without changing the root. Termination signals
    // wait meanwhile. A start of the version watched handles SIGTERM, SIGINT and SIGHUP (but one ignored at its
    // start, which stays ignored) until the program sets its own handlers: the watcher is told that the start
    // ends as asked (or the start leaves its note), then the signal ends it.
    static void atStart(const QString& appName, const QString& runningVersion);
    // Once the launch is done: confirms a first start of the version watched, off the calling thread (also
    // one that found the lock busy and did not register, once the lock is free). The watcher is told once the
    // record is gone.
    static void confirmStart();
    // The program ends because it was asked to (by the user, the session or a newer start), whatever state its
    // confirmation is in: the watcher hands the record back and leaves; when it is gone or does not answer, the
    // start hands the record back itself, or leaves its note when the lock is busy. Waits a few seconds at most.
    static void leaveStart();

private:
    QString root_;
};

}  // namespace halvor
