#pragma once

#include <QString>
#include <optional>

namespace halvor {

// The per-user install root: <root>/<version>/bin/<app>, <root>/<version>/VERSION and <root>/current ->
// <version>. Copies of one user on several displays share it.
//
// Every change of the root is made under an advisory lock on <root>/.lock, held briefly; without it nothing
// changes (a link or anything but a regular file there is never taken as the lock). A folder in use
// (the version a copy runs, a version being unpacked or waiting to be switched to) is held with a shared
// lock on the folder itself, and nothing removes a held folder.
//
// The first start of a version switched to is watched (FirstStartWatch).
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
    // With `waitMs`, gives up after that long, and with Quit::givesUp once the program's quit has begun (work
    // that the quit need not wait for); `held()` then says no and `error()` why, as it does at once for a link
    // or anything else but a regular file at the name.
    class Lock {
    public:
        enum class Quit { waits, givesUp };
        explicit Lock(const QString& root, int waitMs = -1, Quit quit = Quit::waits);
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
    // The folder `current` names; empty without one.
    QString currentVersion() const;

    // What an interrupted update left: unpacking folders, versions above `current` never switched to or
    // switched away from, and folders moved aside. `running` and every held folder stay. Blocks, until the
    // program's quit at most.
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

private:
    QString path_;
};

}  // namespace halvor
