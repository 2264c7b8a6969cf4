#pragma once

#include "HalvorUpdates/UpdateEngine.h"

#include <QPointer>
#include <memory>

class QNetworkAccessManager;
class QNetworkReply;
class QTemporaryDir;
class QTimer;

namespace pelvane {
class UserDefaults;
}

namespace halvor {

// Our update engine: reads a JSON feed over https, offers the newest version above the running one,
// downloads it, checks its SHA-256 and Ed25519 signature before anything is unpacked, unpacks it with
// path checks into a per-user install root and swaps the root's `current` link to it atomically. It keeps
// its switches, last check and skipped version in the defaults store, under keys of its own.
//
// Install root layout: <root>/<version>/bin/<app>, and <root>/current -> <version>.
class FeedUpdateEngine : public UpdateEngine {
    Q_OBJECT
public:
    struct Options {
        std::optional<QString> feedURL;
        std::optional<QString> publicKey;  // base64 of the raw 32-byte Ed25519 key
        QString currentVersion;
        QString appName;                   // the executable's name under bin/
        std::optional<QString> installRoot;
        bool allowLoopbackHttp = false;    // plain http to a loopback address, for tests only
        std::function<QDateTime()> now = &QDateTime::currentDateTimeUtc;
        // Starts the installed program; false when it could not be started.
        std::function<bool(const QString& executable)> relaunch;
        std::function<void()> quit;
    };

    static constexpr qint64 checkInterval = 86400;
    static constexpr int firstCheckDelayMs = 60000;
    static constexpr qint64 maxArchiveBytes = qint64(1) << 30;

    FeedUpdateEngine(Options options, pelvane::UserDefaults& defaults, UpdateUserDriver& driver,
                     UpdateEngineDelegate& delegate, QObject* parent = nullptr);
    ~FeedUpdateEngine() override;

    // This program's values: the feed and key from the install-time bundle values, and the install root
    // that holds the running executable, when it has the per-user layout.
    static Options fromBundle();
    // <root> when the executable is <root>/<version>/bin/<name> and <root>/current is a link.
    static std::optional<QString> installRootFor(const QString& executablePath);

    std::optional<QString> start() override;
    bool canCheckForUpdates() const override;
    void checkForUpdates() override;
    bool automaticallyChecks() const override;
    void setAutomaticallyChecks(bool value) override;
    bool automaticallyDownloads() const override;
    void setAutomaticallyDownloads(bool value) override;
    std::optional<QDateTime> lastCheckDate() const override;

    // The schedule: due once a day after the last check, while automatic checks are on.
    bool scheduledCheckDue() const;
    void runScheduledCheck();
    // True while a downloaded update waits for the application to quit.
    bool installsOnQuit() const { return installOnQuit_.has_value(); }

    // The parts, for tests. Each returns an error text, or nothing on success.
    static std::optional<QString> verify(const QString& archive, const QByteArray& sha256, const QByteArray& signature,
                                         const QByteArray& publicKey);
    static std::optional<QString> extract(const QString& archive, const QString& destination);
    static std::optional<QString> swapCurrent(const QString& root, const QString& version);
    static bool isSafeVersionName(const QString& version);

private:
    struct Prepared;

    void fetchFeed(bool userInitiated);
    void feedArrived(QNetworkReply* reply, bool userInitiated);
    void offer(const FeedItem& item, bool userInitiated);
    void download(const FeedItem& item, bool silent);
    void downloaded(bool silent);
    void prepared(const FeedItem& item, bool silent, const std::optional<QString>& error);
    void install(const FeedItem& item, bool relaunch);
    void fail(const QString& error);
    void schedule();
    bool allowedURL(const QUrl& url) const;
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
    QPointer<QNetworkReply> download_;
    std::unique_ptr<QTemporaryDir> downloadDir_;
    QString downloadPath_;
    std::optional<FeedItem> downloading_;
    std::optional<FeedItem> installOnQuit_;
    std::shared_ptr<bool> alive_;
};

}  // namespace halvor
