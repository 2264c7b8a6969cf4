#pragma once

#include "HalvorUpdates/FirstStartWatch.h"
#include "HalvorUpdates/InstallRoot.h"
#include "HalvorUpdates/UpdateEngine.h"

#include <QPointer>
#include <memory>

class QNetworkAccessManager;
class QNetworkReply;
class QTimer;

namespace pelvane {
class UserDefaults;
}

namespace halvor {

// Our update engine: reads a signed JSON feed over https, offers the newest release above the running one,
// downloads it, checks its length, SHA-256 and Ed25519 signature before anything is unpacked, unpacks it
// with path and size checks into a per-user install root, makes sure the unpacked release is the version
// the feed named, and swaps the root's `current` link to it atomically. It keeps its switches, last check,
// skipped version and the newest feed seen in the defaults store, under keys of its own.
//
// The feed is an envelope {"payload": base64 of the feed's JSON, "signature": base64 Ed25519 signature of
// those bytes}; the feed's JSON is {"sequence": n, "expires": Unix seconds, "items": [{"version",
// "displayVersion", "url", "length", "sha256", "signature", "notes"}]}. A feed whose sequence is below the
// newest one seen, or that has expired or names no expiry, is refused. An item that failed to install for
// what it holds is not offered again, so it cannot hide a good one.
//
// The install root (InstallRoot) keeps the versions: cleanup and the switch of its `current` link. The first
// start of a version switched to is watched (FirstStartWatch), which puts the version before back when it does
// not come up.
class FeedUpdateEngine : public UpdateEngine {
    Q_OBJECT
public:
    struct Options {
        std::optional<QString> feedURL;
        std::optional<QString> publicKey;  // base64 of the raw 32-byte Ed25519 key
        QString currentVersion;
        QString appName;                   // the executable's name under bin/
        std::optional<QString> installRoot;
        // Where archives are downloaded: a private folder whose contents are cleared at start.
        QString downloadFolder;
        // The install-time values file carried into every new version (bin/bundle-info.json); none when empty.
        QString bundleInfoFile;
        int feedTimeLimitMs = 2 * 60 * 1000;
        int downloadTimeLimitMs = 30 * 60 * 1000;
        // A transfer during which nothing arrives for this long has stalled.
        int stallTimeLimitMs = 60 * 1000;
        // How long a relaunched version has to confirm that it came up.
        int startTimeLimitMs = 2 * 60 * 1000;
        bool allowLoopbackHttp = false;    // plain http to a loopback address, for tests only
        std::function<QDateTime()> now = &QDateTime::currentDateTimeUtc;
        // Starts the installed program; its process id, or 0 when it could not be started.
        std::function<qint64(const QString& executable)> relaunch;
        std::function<void()> quit;
        // Called on a worker thread once the update is unpacked into its held folder, before it is checked (tests).
        std::function<void()> unpacked;
    };

    static constexpr qint64 checkInterval = 86400;
    static constexpr int firstCheckDelayMs = 60000;
    static constexpr qint64 maxArchiveBytes = qint64(1) << 30;
    static constexpr qint64 maxFeedBytes = 4 * 1024 * 1024;
    static constexpr int maxRedirects = 10;
    // Failed items remembered, and versions whose notes are kept.
    static constexpr int maxFailedItems = 16;
    static constexpr int maxNotedVersions = 64;
    static constexpr int maxNotesChars = 4000;
    // The unpacked total may be this many times the archive (plus a little for small archives).
    static constexpr qint64 unpackedRatio = 16;
    static qint64 unpackLimit(qint64 archiveBytes) { return archiveBytes * unpackedRatio + 16 * 1024 * 1024; }

    FeedUpdateEngine(Options options, pelvane::UserDefaults& defaults, UpdateUserDriver& driver,
                     UpdateEngineDelegate& delegate, QObject* parent = nullptr);
    ~FeedUpdateEngine() override;

    // This program's values: the feed and key from the install-time bundle values, and the install root
    // that holds the running executable, when it has the per-user layout.
    static Options fromBundle();
    // <root> when the executable is <root>/<version>/bin/<name> and <root>/current is a link.
    static std::optional<QString> installRootFor(const QString& executablePath);
    // The path that keeps starting this program across updates: <root>/current/bin/<name> when it is
    // installed in the per-user layout, else the executable itself.
    static QString launcherFor(const QString& executablePath);

    std::optional<QString> start() override;
    bool canCheckForUpdates() const override;
    void checkForUpdates() override;
    bool automaticallyChecks() const override;
    void setAutomaticallyChecks(bool value) override;
    bool automaticallyDownloads() const override;
    void setAutomaticallyDownloads(bool value) override;
    std::optional<QDateTime> lastCheckDate() const override;
    QMap<QString, QString> releaseNotes() const override;

    // The schedule: due once a day after the last check, while automatic checks are on.
    bool scheduledCheckDue() const;
    void runScheduledCheck();
    // True while a downloaded update waits for the application to quit.
    bool installsOnQuit() const { return installOnQuit_.has_value(); }

    // The parts, for tests. Each returns an error text, or nothing on success.
    // `itemFault`, when given, tells a failure of the item itself (which recurs on every try) from one of
    // this machine or the transfer.
    static std::optional<QString> verify(const QString& archive, const QByteArray& sha256, const QByteArray& signature,
                                         const QByteArray& publicKey, bool* itemFault = nullptr);
    static bool isSafeVersionName(const QString& version) { return InstallRoot::isSafeVersionName(version); }

private:
    struct Prepared;
    struct DownloadFolder;

    void fetchFeed(bool userInitiated);
    void feedArrived(QNetworkReply* reply, const QByteArray& body, bool userInitiated);
    std::optional<QString> readFeed(const QByteArray& body, bool userInitiated, std::optional<FeedItem>& best);
    // Reads the address, following redirects here within the rules: `onData` drains the final answer as it
    // arrives, `onDone` judges it once (a "refused" property says why a rule or limit stopped it). `noun`
    // names what is read in a stall message ("feed", "update"). Returns what cancels it.
    std::function<void()> get(const QUrl& url, int timeLimitMs, const QString& noun, std::function<void(QNetworkReply*)> onData,
                              std::function<void(QNetworkReply*)> onDone);
    void tellRollback(const FirstStartWatch::Record& record);
    void offer(const FeedItem& item, bool userInitiated);
    void download(const FeedItem& item, bool silent);
    void downloaded(bool silent);
    void prepared(const FeedItem& item, bool silent, const std::optional<QString>& error, bool itemFault);
    void install(const FeedItem& item, bool relaunch);
    void launch(const FeedItem& item, const QString& previous);
    void watchStart(const FeedItem& item, const QString& previous, qint64 pid, qint64 deadlineMs);
    // Puts the version before back for a start that no watcher of its own looks after, while the record is
    // still as `stillWaiting` expects; `endStart` then ends the start this copy launched.
    void rollBack(const FeedItem& item, const QString& previous, const std::function<bool(const FirstStartWatch::Record&)>& stillWaiting,
                  const QString& why, bool itemFault, qint64 deadlineMs, bool endStart = false);
    bool hasFailed(const FeedItem& item) const;
    void markFailed(const QString& itemName);
    void keepNotes(const QMap<QString, QString>& notes);
    void fail(const QString& error);
    void failInstall(const QString& error);
    void schedule();
    bool allowedURL(const QUrl& url) const;
    bool allowedRedirect(const QUrl& from, const QUrl& to) const;
    QString key(const char* name) const;

    Options options_;
    pelvane::UserDefaults& defaults_;
    UpdateUserDriver& driver_;
    UpdateEngineDelegate& delegate_;
    QNetworkAccessManager* network_;
    QTimer* timer_;
    QUrl feed_;
    QByteArray publicKey_;
    QString root_;
    bool started_ = false;
    bool busy_ = false;
    std::optional<FeedItem> offered_;
    bool offerPending_ = false;
    std::unique_ptr<DownloadFolder> downloadDir_;
    QString downloadPath_;
    std::optional<FeedItem> downloading_;
    std::optional<FeedItem> installOnQuit_;
    // Switched to, but its start ended as asked: it starts next time, and nothing up to it is offered.
    std::optional<FeedItem> switchedTo_;
    // The version being unpacked or waiting to be switched to, held against other copies' cleanup.
    std::shared_ptr<InstallRoot::Hold> held_;
    InstallRoot::Hold downloadHold_;
    qint64 launched_ = 0;
    std::optional<unsigned long long> launchedSince_;  // when it started: it alone is ever ended
    std::shared_ptr<bool> alive_;
};

}  // namespace halvor
