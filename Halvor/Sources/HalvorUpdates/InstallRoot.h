#pragma once

#include <QString>
#include <functional>
#include <optional>

namespace halvor {

// The per-user install root: <root>/<version>/bin/<app>, <root>/<version>/VERSION and <root>/current ->
// <version>. Copies of one user on several displays share it.
//
// Every change of the root is made under an advisory lock on <root>/.lock, held briefly. A folder in use
// (the version a copy runs, a version being unpacked or waiting to be switched to) is held with a shared
// lock on the folder itself, and nothing removes a held folder.
//
// The first start of a version switched to is watched. <root>/.first-start names that version, the one
// before it, how long its start may take and the start being watched. Each start of that version forks a
// watcher before anything else and confirms once its launch is done, which removes the record. A start
// that fails before it confirms (a crash, an exit with an error, no confirmation in time) has `current` put
// back by its watcher, which then starts the version before; that one tells the user. A start that ends
// because it was asked to (by the user, the session or a newer start of the version) hands the record back,
// and the next start is watched in its place. A start that finds an earlier start of its own version ended
// unconfirmed and unwatched puts the version before back itself, before it claims anything.
class InstallRoot {
public:
    explicit InstallRoot(QString path);
    const QString& path() const { return path_; }

    // A shared lock on a folder, released when the hold goes.
    class Hold {
    public:
        Hold() = default;
        explicit Hold(const QString& folder);
        Hold(Hold&& other) noexcept;
        Hold& operator=(Hold&& other) noexcept;
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        ~Hold();
        bool held() const { return fd_ >= 0; }
        void release();

    private:
        int fd_ = -1;
    };

    // The root's lock, while it lives. Blocks while another copy changes the root: never on the GUI thread.
    // With `waitMs`, gives up after that long; `held()` then says no and `error()` why.
    class Lock {
    public:
        explicit Lock(const QString& root, int waitMs = -1);
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;
        ~Lock();
        bool held() const { return held_; }
        const QString& error() const { return error_; }

    private:
        int fd_ = -1;
        bool held_ = false;
        QString error_;
    };

    // What the record of a watched first start holds.
    struct FirstStart {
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
    };

    // The rules for a version's folder name.
    static bool isSafeVersionName(const QString& version);
    // <root> when the executable is <root>/<version>/bin/<name> and <root>/current is a link.
    static std::optional<QString> rootFor(const QString& executablePath);
    // Unpacks the archive into `destination` (new, or an empty folder): at most maxBytes (each entry counts at
    // least one block); paths and links must stay inside. `itemFault`, when given, tells a failure of what the
    // archive holds from one of this machine.
    static std::optional<QString> extract(const QString& archive, const QString& destination, qint64 maxBytes,
                                          bool* itemFault = nullptr);
    // The released program in `folder` holds bin/<appName> as a regular file and a VERSION naming `version`.
    static std::optional<QString> checkRelease(const QString& folder, const QString& appName, const QString& version);
    // Points `current` at `version` in one step, whatever is there.
    static std::optional<QString> swapCurrent(const QString& root, const QString& version);
    // Whether another process holds the folder.
    static bool isHeld(const QString& folder);
    // When the process started (clock ticks since boot); nothing once it is gone or has ended. A process id
    // with its start time names one process: signals go only where both still match.
    static std::optional<unsigned long long> processStart(qint64 pid);

    // The folder `current` names; empty without one.
    QString currentVersion() const;
    std::optional<FirstStart> firstStart() const;

    // What an interrupted update left: unpacking folders, versions above `current` never switched to or
    // switched away from, and folders moved aside. `running` and every held folder stay. Blocks.
    void clearLeftovers(const QString& running) const;
    // Versions below `keepPrevious`, except `keepNew` and held ones. Blocks.
    void removeOlderThan(const QString& keepNew, const QString& keepPrevious) const;
    // Moves the folder aside at once, when no one holds it, and removes it in the background. A link at the name
    // goes as a link.
    void discard(const QString& name) const;

    // An empty <version>.staging, held by `hold`; a leftover of the same name no one holds is replaced.
    std::optional<QString> makeStaging(const QString& version, Hold& hold) const;
    // Puts <version>.staging in place as <version>. A whole <version> that another copy holds, or that
    // `current` names, is kept and the staging folder dropped; `hold` then holds the folder kept.
    std::optional<QString> placeStaging(const QString& version, const QString& appName, Hold& hold) const;

    // Switches `current` to `version` after checking, under the lock, that its folder is there and whole,
    // and records its first start as to be watched (the record names `item` and `startLimitMs`).
    // `previous` gets the version switched from. Nothing changes on failure.
    std::optional<QString> switchTo(const QString& version, const QString& appName, const QString& item, int startLimitMs,
                                    QString* previous) const;

    struct RollBack {
        bool acted = false;              // the record still waited as `stillWaiting` asked
        std::optional<QString> error;    // going back failed: `current` stays
        FirstStart record;
    };
    // Under the lock: when the record still waits for `version` and `stillWaiting` agrees, points `current`
    // back at the version before. With `told`, the caller tells the user and the record goes; otherwise the
    // record keeps `why` for the version rolled back to. `itemFault` holds only while the version's folder
    // is still whole.
    RollBack rollBack(const QString& version, const std::function<bool(const FirstStart&)>& stillWaiting,
                      const QString& why, bool itemFault, bool told) const;
    // The record of a rollback to `running`, taken so that it is told once.
    std::optional<FirstStart> takeRollback(const QString& running) const;
    // `version` came up: its record goes.
    void confirm(const QString& version) const;
    // The start `pid` (started at `since`) of `version` ended as asked before it confirmed: no start is
    // registered any more, and the next one is watched as it was.
    void handBack(const QString& version, qint64 pid, unsigned long long since) const;

    // Texts of a rollback.
    static QString stoppedText(const QString& version, const QString& app, const QString& previous);
    static QString tooSlowText(const QString& version, int limitMs, const QString& app, const QString& previous);

    // The program's first step, while it has a single thread: holds the running version's folder and, on a
    // watched first start, forks the watcher (or puts the version before back, see above). It waits for the
    // root's lock a few seconds at most, and otherwise goes on without changing the root. A watched start
    // handles SIGTERM, SIGINT and SIGHUP until the program sets its own handlers: the watcher is told that
    // the start ends as asked, then the signal ends it.
    static void atStart(const QString& appName, const QString& runningVersion);
    // Once the launch is done: confirms a first start of the version watched, off the calling thread (also
    // one that found the lock busy and did not register, once the lock is free). The watcher is told once the
    // record is gone.
    static void confirmStart();
    // The program ends because it was asked to (by the user, the session or a newer start), whatever state its
    // confirmation is in: the watcher hands the record back and leaves; when it is gone or does not answer, the
    // start hands the record back itself if it still names it. Waits a few seconds at most.
    static void leaveStart();

private:
    bool writeRecord(const FirstStart& record, QString* error) const;
    void removeRecord() const;

    QString path_;
};

}  // namespace halvor
