/*
 * Checks a signed update feed, then downloads, verifies, unpacks and switches to a newer version,
 * and goes back when that version doesn't start. Control runs from start() and the timer through
 * fetchFeed, readFeed and offer to download, downloaded, prepared, install, launch and watchStart,
 * with rollBack as the way out. File work runs on the thread pool with copied values, while
 * members are touched on the engine's own thread. busy_ keeps a second check from starting
 * meanwhile, and the held folders keep other copies from clearing work in progress. Settings carry
 * the feed's sequence, failed items and notes from one run to the next.
 */
#include "HalvorUpdates/FeedUpdateEngine.h"

#include "HalvorUpdates/Ed25519Key.h"
#include "HalvorUpdates/ReleaseVersion.h"
#include "Platform/BundleInfo.h"
#include "Platform/PrivateFile.h"
#include "Platform/UserDefaults.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QThreadPool>
#include <QTimer>

#include <openssl/evp.h>

#include <cerrno>
#include <csignal>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace halvor {

namespace {

const QString invalidSignature = QStringLiteral("The update's signature is not valid.");
const QString noProgram = QStringLiteral("The update doesn't hold the program.");
const QString connectionHint = QStringLiteral(" Check your internet connection, then try again.");

// Names from outside, shortened for a one-line message.
QString shortName(const QString& text) { return text.size() > 80 ? text.left(79) + QChar(0x2026) : text; }

QString redirectRefused(const QUrl& to) {
    return "The update server sent it to another address (" + shortName(to.toDisplayString()) + "), which isn't allowed.";
}

QString tooManyRedirects() {
    return QString("The update server redirected it more than %1 times, so it was stopped.").arg(FeedUpdateEngine::maxRedirects);
}

// Gives milliseconds as seconds for a message, without trailing zeros: 30000 becomes "30" and 1500
// becomes "1.5".
QString seconds(int ms) { return QString::number(ms / 1000.0); }

// How a failed item is remembered: its version and what its archive is.
QString failedItemName(const FeedItem& item) { return item.version + ' ' + QString::fromLatin1(item.sha256.toHex()); }

// What went wrong with a transfer, in a sentence; only failures of the connection itself get the hint.
QString transferError(QNetworkReply* reply, const QString& what) {
    // A refusal aborts the reply, which by itself would read as a cancelled operation, so the
    // stored reason goes first. Next comes an HTTP status other than 200; status 0 means that no
    // HTTP answer arrived.
    if (const QString refused = reply->property("refused").toString(); !refused.isEmpty()) return refused;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status != 0 && status != 200) return QString("The update server answered HTTP %1 for the %2.").arg(status).arg(what);
    // Qt numbers its connection and proxy errors below ContentAccessDenied and its content errors
    // from there on, so this comparison picks out the failures for which a look at the connection
    // can help.
    if (reply->error() < QNetworkReply::ContentAccessDenied) {
        return QString("Couldn't reach the update server for the %1: %2.%3").arg(what, reply->errorString(), connectionHint);
    }
    return QString("Couldn't read the %1 from the update server: %2.").arg(what, reply->errorString());
}

// Stops a transfer for a reason of the engine's own. The first reason stays when several follow,
// and it is set before abort(), because the finished handler that abort() leads to reads it.
void refuse(QNetworkReply* reply, const QString& why) {
    if (reply->property("refused").toString().isEmpty()) reply->setProperty("refused", why);
    reply->abort();
}

// True only when the key could be built, the context set up and the signature matched; each
// failure counts as not valid. Ed25519 takes its message whole and does its own hashing, hence the
// one-shot call without a digest. An empty message may come with null data, which a valid pointer
// then replaces.
bool verifySignature(const uchar* data, size_t size, const QByteArray& signature, const QByteArray& publicKey) {
    EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                                reinterpret_cast<const unsigned char*>(publicKey.constData()),
                                                size_t(publicKey.size()));
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    const bool valid = key && context && EVP_DigestVerifyInit(context, nullptr, nullptr, nullptr, key) == 1 &&
                       EVP_DigestVerify(context, reinterpret_cast<const unsigned char*>(signature.constData()),
                                        size_t(signature.size()), data ? data : reinterpret_cast<const uchar*>(""),
                                        size) == 1;
    // Both free functions accept null, so a key or context that couldn't be made needs no branch
    // of its own.
    EVP_MD_CTX_free(context);
    EVP_PKEY_free(key);
    return valid;
}

// A whole number in [low, high] from JSON, checked before any conversion.
std::optional<qint64> wholeNumber(const QJsonValue& value, qint64 low, qint64 high) {
    if (!value.isDouble()) return std::nullopt;
    const double number = value.toDouble();
    // The range test is written as a negation so that NaN, for which each comparison is false, is
    // refused too. It must come before the cast, since converting a double outside qint64's range
    // is undefined. With the range 1 to 10, 3 passes while 0, 2.5 and 11 don't.
    if (!(number >= double(low) && number <= double(high)) || std::floor(number) != number) return std::nullopt;
    return qint64(number);
}

// Decides from the text of the host alone, without a name lookup: "localhost" in either case or a
// numeric loopback address. Another name gives a null QHostAddress and so counts as remote, even
// if it would resolve to this machine.
bool isLoopback(const QUrl& url) {
    const QString host = url.host();
    if (host.compare("localhost", Qt::CaseInsensitive) == 0) return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

QString systemError() { return QString::fromLocal8Bit(std::strerror(errno)); }

// Runs work on the thread pool and done with its result on the object's thread, while the object lives.
template <typename Result = std::optional<QString>>
void inBackground(QObject* owner, std::type_identity_t<std::function<Result()>> work,
                  std::type_identity_t<std::function<void(Result)>> done) {
    // The work runs to its end even when the owner dies meanwhile; only done is dropped. Work must
    // therefore capture copies, not the owner or its members, while done may use the owner freely.
    QPointer<QObject> guard(owner);
    QThreadPool::globalInstance()->start([guard, work = std::move(work), done = std::move(done)] {
        Result result = work();
        // The guard is read on the GUI thread only, where the owner lives and dies.
        QMetaObject::invokeMethod(QCoreApplication::instance(), [guard, done, result] {
            if (guard) done(result);
        }, Qt::QueuedConnection);
    });
}

// Whether the process still runs; one that ended and was not reaped yet does not.
bool processRunning(qint64 pid) {
    // Signal 0 sends nothing and only asks whether the process exists. Just ESRCH means that it is
    // gone; a refusal for lack of permission still proves that there is one.
    if (pid <= 0 || (::kill(pid_t(pid), 0) != 0 && errno == ESRCH)) return false;
    QFile stat(QString("/proc/%1/stat").arg(pid));
    // Without a readable stat file the answer of kill() stands, and the process counts as running.
    if (!stat.open(QIODevice::ReadOnly)) return true;
    const QByteArray line = stat.read(1024);
    // The stat line reads "pid (name) state ...", and the name may itself hold spaces and
    // brackets, so the state is looked for after the last ')'. For "812 (a) b) Z 1" the rest
    // starts with "Z", a process that ended but was not reaped.
    const qsizetype end = line.lastIndexOf(')');
    return end < 0 || line.mid(end + 1).trimmed().left(1) != "Z";
}

// The download's file, closed when the last transfer callback lets go of it.
struct DownloadFile {
    // -1 means that no file is open. The finished handler swaps it in when it closes the
    // descriptor itself, so that the destructor doesn't close the same number again after it may
    // have been given to another file.
    int fd = -1;
    ~DownloadFile() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

// A download's own folder, removed with what it holds when it goes; a link put in its place goes as a link.
struct FeedUpdateEngine::DownloadFolder {
    explicit DownloadFolder(QString made) : path(std::move(made)) {}
    // A copy would remove the folder a second time, or while the other one still uses it, so the
    // engine holds it through a unique_ptr.
    DownloadFolder(const DownloadFolder&) = delete;
    DownloadFolder& operator=(const DownloadFolder&) = delete;
    ~DownloadFolder() { pelvane::PrivateFile::removeTree(path); }
    const QString path;
};

// Fills in the callbacks and the folder that the options leave empty, so later code can call
// relaunch and quit without checking them. Nothing is scheduled or fetched until start(). alive_
// is handed out as a weak_ptr to driver and delegate callbacks, which outlive the engine's control
// and must find out that it is gone.
FeedUpdateEngine::FeedUpdateEngine(Options options, pelvane::UserDefaults& defaults, UpdateUserDriver& driver,
                                   UpdateEngineDelegate& delegate, QObject* parent)
    : UpdateEngine(parent),
      options_(std::move(options)),
      defaults_(defaults),
      driver_(driver),
      delegate_(delegate),
      network_(new QNetworkAccessManager(this)),
      timer_(new QTimer(this)),
      alive_(std::make_shared<bool>(true)) {
    if (!options_.relaunch) {
        options_.relaunch = [](const QString& executable) {
            qint64 pid = 0;
            // A failed start is told as 0, which launch() takes as the sign to go back to the
            // previous version at once.
            return QProcess::startDetached(executable, {}, {}, &pid) ? pid : qint64(0);
        };
    }
    if (!options_.quit) options_.quit = [] { QCoreApplication::quit(); };
    if (options_.downloadFolder.isEmpty()) {
        options_.downloadFolder =
            QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) + "/pelvane/Updates";
    }
    // One shot per schedule(): the next wait depends on how the check went, so each outcome arms
    // the timer anew.
    timer_->setSingleShot(true);
    connect(timer_, &QTimer::timeout, this, &FeedUpdateEngine::runScheduledCheck);
}

FeedUpdateEngine::~FeedUpdateEngine() = default;

// Gathers the options from the bundle's values and the running program's path. Missing values
// aren't reported here; start() names the first one that keeps updates from working.
FeedUpdateEngine::Options FeedUpdateEngine::fromBundle() {
    using pelvane::BundleInfo;
    Options options;
    options.feedURL = BundleInfo::value("UpdateFeedURL");
    options.publicKey = BundleInfo::value("UpdatePublicKey");
    options.currentVersion = BundleInfo::shortVersion();
    options.appName = QString::fromLatin1(BundleInfo::name);
    options.installRoot = installRootFor(QCoreApplication::applicationFilePath());
    options.bundleInfoFile = BundleInfo::filePath();
    // A feed on this machine never crosses a network; the signatures, not the transport, vouch for it.
    options.allowLoopbackHttp = true;
    return options;
}

std::optional<QString> FeedUpdateEngine::installRootFor(const QString& executablePath) {
    return InstallRoot::rootFor(executablePath);
}

// The path through `current` still names the program after an update has switched versions, unlike
// the path of the running file. A program outside an install root gets its own path back
// unchanged.
QString FeedUpdateEngine::launcherFor(const QString& executablePath) {
    const auto root = installRootFor(executablePath);
    if (!root) return executablePath;
    return QDir(*root).filePath("current/bin/" + QFileInfo(executablePath).fileName());
}

// The common prefix keeps the engine's settings apart from others in the same store. Changing it
// would lose the feed sequence, the failed items and the user's choices.
QString FeedUpdateEngine::key(const char* name) const { return QStringLiteral("updateEngine.") + QLatin1String(name); }

// https is allowed to any host, plain http only to this machine and only when the options say so.
// The feed, the redirects and the archive addresses in the feed all pass through this rule.
bool FeedUpdateEngine::allowedURL(const QUrl& url) const {
    if (!url.isValid() || url.host().isEmpty()) return false;
    const QString scheme = url.scheme().toLower();
    if (scheme == "https") return true;
    return scheme == "http" && options_.allowLoopbackHttp && isLoopback(url);
}

bool FeedUpdateEngine::allowedRedirect(const QUrl& from, const QUrl& to) const {
    // A missing port is replaced by the scheme's default, so an https address without a port and
    // one with 443 count as the same server.
    const auto port = [](const QUrl& url) { return url.port(url.scheme().toLower() == "https" ? 443 : 80); };
    // Another port is another server.
    if (!allowedURL(to) || from.host().compare(to.host(), Qt::CaseInsensitive) != 0 || port(from) != port(to)) return false;
    // A redirect may not drop from https to http. The opposite way is open, but only on an equal
    // port: http on 80 to https on 443 has already failed the port comparison.
    return from.scheme().toLower() != "https" || to.scheme().toLower() == "https";
}

// Fetches a URL and follows redirects itself, one reply per hop. onData gets the body data of a
// reply that is no redirect, and onDone is called with the last reply, whether it succeeded or
// not. A refused redirect leaves error() at NoError, so onDone must look at the "refused" property
// and the status as well. The returned function cancels whichever hop is running.
std::function<void()> FeedUpdateEngine::get(const QUrl& url, int timeLimitMs, const QString& noun,
                                            std::function<void(QNetworkReply*)> onData,
                                            std::function<void(QNetworkReply*)> onDone) {
    struct Chain {
        // Cleared by Qt when the reply is deleted, so a late time limit or cancel finds null and
        // does nothing.
        QPointer<QNetworkReply> reply;
        int redirects = 0;
        std::function<void(const QUrl&)> next;
    };
    auto chain = std::make_shared<Chain>();
    // The whole chain's limit: the stall timer only notices silence, this bounds a server that never stops.
    auto* limit = new QTimer(this);
    // Started once for all hops, so that a run of redirects can't stretch the allowed time, while
    // each reply gets a stall timer of its own.
    limit->setSingleShot(true);
    connect(limit, &QTimer::timeout, this, [chain] {
        if (chain->reply) refuse(chain->reply, "The update server took too long to answer.");
    });
    limit->start(timeLimitMs);
    const QString stalled = QString("The update server stopped sending the %1: nothing arrived for %2 seconds.")
                                .arg(noun, seconds(options_.stallTimeLimitMs));
    // The function is stored in the chain itself, so a strong pointer in its capture would be a
    // cycle that keeps the chain alive forever. Between hops the chain is held by the finished
    // connection of the current reply.
    const std::weak_ptr<Chain> weak = chain;
    chain->next = [this, weak, limit, stalled, onData, onDone](const QUrl& target) {
        QNetworkRequest request(target);
        // Redirects are followed here: Qt's own following loses its place on a kept-alive connection.
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
        QNetworkReply* reply = network_->get(request);
        // Qt reads ahead no further than this; the caller drains it as it arrives.
        reply->setReadBufferSize(256 * 1024);
        // Points the time limit and the cancel function at the newest hop.
        if (auto chain = weak.lock()) chain->reply = reply;
        // Qt's own transfer timeout ends a transfer as if it had been cancelled; this one says it stalled.
        auto* stall = new QTimer(reply);
        stall->setSingleShot(true);
        stall->setInterval(options_.stallTimeLimitMs);
        connect(stall, &QTimer::timeout, reply, [reply, stalled] { refuse(reply, stalled); });
        // Headers and body data both count as a sign of life. With a limit of 30 seconds, a server
        // sending a little every 20 seconds passes this timer and is ended by the overall limit
        // instead.
        const auto restart = [stall] { stall->start(); };
        connect(reply, &QNetworkReply::metaDataChanged, stall, restart);
        connect(reply, &QNetworkReply::downloadProgress, stall, restart);
        stall->start();
        // The target of a redirect, or nothing when the reply is an ordinary answer. 304 lies in
        // the same range but names no new place, and a 3xx without Location can't be followed. A
        // relative Location is resolved against the address of this hop, not the first one.
        const auto redirect = [reply]() -> std::optional<QUrl> {
            const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            if (status < 300 || status >= 400 || status == 304 || !reply->hasRawHeader("Location")) return std::nullopt;
            return reply->url().resolved(QUrl(QString::fromUtf8(reply->rawHeader("Location"))));
        };
        connect(reply, &QNetworkReply::readyRead, this, [reply, redirect, onData] {
            // A redirect's own body is of no use.
            if (redirect()) reply->skip(reply->bytesAvailable());
            else onData(reply);
        });
        // The chain lives as long as a reply of it can still finish.
        connect(reply, &QNetworkReply::finished, this, [this, reply, redirect, limit, onDone, chain = weak.lock()] {
            reply->deleteLater();
            const auto to = redirect();
            // Followed only after a clean end: a reply that was cancelled or refused must finish
            // the chain instead of opening another hop.
            if (reply->error() == QNetworkReply::NoError && to && reply->property("refused").toString().isEmpty()) {
                // Counted before the comparison, so exactly maxRedirects hops are followed. If it
                // were 3, the third redirect makes the count 3 and goes on, and the fourth makes
                // it 4 and is refused.
                if (++chain->redirects > maxRedirects) {
                    // The reply has finished, so there is nothing to abort; the property alone
                    // carries the reason to onDone.
                    reply->setProperty("refused", tooManyRedirects());
                } else if (!allowedRedirect(reply->url(), *to)) {
                    reply->setProperty("refused", redirectRefused(*to));
                } else {
                    chain->next(*to);
                    return;
                }
            }
            // Only the end of the whole chain gets here. The timer belongs to the engine, not to a
            // reply, so it would otherwise stay until the engine goes.
            limit->deleteLater();
            chain->next = nullptr;
            onDone(reply);
        });
    };
    chain->next(url);
    // Marks the reply before aborting it, so that the finished handler can tell the user's cancel
    // from a failure. Once the chain has ended, the call does nothing.
    return [weak] {
        if (auto chain = weak.lock(); chain && chain->reply) {
            chain->reply->setProperty("cancelled", true);
            chain->reply->abort();
        }
    };
}

// Returns nothing on success, also when called again, and otherwise the reason why updates can't
// work here. started_ is set only after each check has passed, and the other entry points do
// nothing before that, so a failed start leaves the engine idle and may be tried again.
std::optional<QString> FeedUpdateEngine::start() {
    if (started_) return std::nullopt;
    // An address from the delegate takes precedence over the one in the options.
    std::optional<QString> feed = delegate_.feedURL(*this);
    if (!feed) feed = options_.feedURL;
    if (!feed || !options_.publicKey) return QStringLiteral("no update feed or public key is configured");
    feed_ = QUrl(*feed, QUrl::StrictMode);
    if (!allowedURL(feed_)) return QStringLiteral("the update feed is not an https address");
    const QByteArray keyBytes = QByteArray::fromBase64(options_.publicKey->toLatin1());
    if (keyBytes.size() != 32) return QStringLiteral("the update public key is not a base64 Ed25519 key");
    switch (Ed25519Key::check(reinterpret_cast<const unsigned char*>(keyBytes.constData()))) {
    case Ed25519Key::Check::usable: break;
    case Ed25519Key::Check::notAPoint:
        return QStringLiteral("the update public key is not an Ed25519 key: its bytes are no point on the curve");
    case Ed25519Key::Check::smallOrder:
        return QStringLiteral("the update public key is a point of small order, under which signatures made without "
                              "any private key verify");
    }
    publicKey_ = keyBytes;
    if (!options_.installRoot) return QStringLiteral("this copy is not installed in a folder of its own");
    const QFileInfo root(*options_.installRoot);
    // Putting a version in place creates and renames entries in this folder, for which a directory
    // needs both write and search permission.
    if (!root.isDir() || ::access(QFile::encodeName(root.absoluteFilePath()).constData(), W_OK | X_OK) != 0) {
        return QStringLiteral("the install folder is not writable");
    }
    root_ = root.absoluteFilePath();
    // Must come before schedule() below, which leaves the timer stopped while this is false.
    started_ = true;
    // An interrupted download or update: nothing in it is of use any more, unless another copy still uses it.
    const QString downloads = options_.downloadFolder;
    const QString running = options_.currentVersion;
    // Clearing and reading the record touch the disk, so they run on the pool with copies of the
    // paths. A version that was given up on before this start is then reported on the engine's
    // thread.
    inBackground<std::optional<FirstStartWatch::Record>>(this, [downloads, root = root_, running] {
        for (const QFileInfo& entry : QDir(downloads).entryInfoList({"download-*"}, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System)) {
            if (!InstallRoot::isHeld(entry.absoluteFilePath())) pelvane::PrivateFile::removeTree(entry.absoluteFilePath());
        }
        const InstallRoot installRoot(root);
        installRoot.clearLeftovers(running);
        return FirstStartWatch(root).takeRollback(running);
    }, [this](std::optional<FirstStartWatch::Record> rolledBack) {
        if (rolledBack) tellRollback(*rolledBack);
    });
    // The note an updater of an earlier release waits for after it reopened the program as this version.
    if (const auto installed = defaults_.string(key("installedVersion"))) {
        // Removed before the comparison, so the note is used up by one start even when it names a
        // different version.
        defaults_.remove(key("installedVersion"));
        if (*installed == options_.currentVersion) driver_.installedAndRelaunched(true, [] {});
    }
    // Asked until an answer has been stored. Without one the setting stays absent, automatic
    // checks stay off, and the next start asks again.
    if (!defaults_.contains(key("automaticChecks"))) {
        std::weak_ptr<bool> alive = alive_;
        driver_.permissionRequest([this, alive](PermissionResponse response) {
            if (alive.expired()) return;
            // The system profile is never sent, whatever the answer.
            setAutomaticallyChecks(response.automaticChecks);
        });
    }
    if (QCoreApplication* app = QCoreApplication::instance()) {
        connect(app, &QCoreApplication::aboutToQuit, this, [this] {
            // The item is taken out before it is installed, so that a further quit signal finds
            // nothing left to do. Without a relaunch, install() makes the switch before it
            // returns.
            if (installOnQuit_) install(*std::exchange(installOnQuit_, std::nullopt), false);
        });
    }
    schedule();
    return std::nullopt;
}

bool FeedUpdateEngine::canCheckForUpdates() const { return started_ && !busy_; }

bool FeedUpdateEngine::automaticallyChecks() const { return defaults_.boolLenient(key("automaticChecks")); }

// schedule() stops the timer first and arms it only when checks are on, so it serves for turning
// them off as well.
void FeedUpdateEngine::setAutomaticallyChecks(bool value) {
    defaults_.setBool(key("automaticChecks"), value);
    schedule();
}

bool FeedUpdateEngine::automaticallyDownloads() const { return defaults_.boolLenient(key("automaticDownloads")); }

void FeedUpdateEngine::setAutomaticallyDownloads(bool value) { defaults_.setBool(key("automaticDownloads"), value); }

// A stored text that can't be read counts as no check at all, which makes the next scheduled check
// due.
std::optional<QDateTime> FeedUpdateEngine::lastCheckDate() const {
    const auto text = defaults_.string(key("lastCheck"));
    if (!text) return std::nullopt;
    const QDateTime date = QDateTime::fromString(*text, Qt::ISODate);
    if (!date.isValid()) return std::nullopt;
    return date;
}

// Without an earlier check one is due at once; otherwise the interval must have passed in full.
bool FeedUpdateEngine::scheduledCheckDue() const {
    if (!started_ || !automaticallyChecks()) return false;
    const auto last = lastCheckDate();
    return !last || last->secsTo(options_.now()) >= checkInterval;
}

// Arms the timer for the time left until the next check, but no sooner than the first-check delay.
// If the interval were 86400 seconds and the last check 80000 seconds ago, it would wait 6400
// seconds.
void FeedUpdateEngine::schedule() {
    timer_->stop();
    if (!started_ || !automaticallyChecks()) return;
    qint64 waitMs = firstCheckDelayMs;
    if (const auto last = lastCheckDate()) {
        waitMs = std::max<qint64>(waitMs, (checkInterval - last->secsTo(options_.now())) * 1000);
    }
    // A last check that lies in the future, after the clock was set back, would give a wait longer
    // than the interval. The cap makes the timer look again after one interval at most.
    timer_->start(int(std::min<qint64>(waitMs, qint64(checkInterval) * 1000)));
}

// Both ways arm the timer again: fetchFeed through feedArrived, the other one directly. A check
// that is due but blocked by a download or an open offer is tried again after the first-check
// delay.
void FeedUpdateEngine::runScheduledCheck() {
    if (scheduledCheckDue() && !busy_ && !offerPending_ && !installOnQuit_) fetchFeed(false);
    else schedule();
}

void FeedUpdateEngine::checkForUpdates() {
    if (!started_) return;
    if (offerPending_ && offered_) {
        // The offer is still open: bring it forward instead of asking the feed again.
        driver_.showUpdateInFocus();
        return;
    }
    // An ongoing check or download goes on undisturbed; its outcome is told through the driver
    // anyway.
    if (busy_) return;
    driver_.userInitiatedCheckStarted([] {});
    fetchFeed(true);
}

void FeedUpdateEngine::fetchFeed(bool userInitiated) {
    busy_ = true;
    // Read as it streams: a feed past the cap is abandoned, not buffered.
    auto body = std::make_shared<QByteArray>();
    // Takes what has arrived into the shared body. The size is tested before the append, so the
    // body never grows past the cap; with a cap of 100 and 90 bytes held, a chunk of 11 ends the
    // transfer.
    const auto drain = [body](QNetworkReply* reply) {
        const QByteArray chunk = reply->readAll();
        if (body->size() + chunk.size() > maxFeedBytes) {
            refuse(reply, QString("The update feed is larger than %1 MB, so it was not read.").arg(maxFeedBytes >> 20));
            return;
        }
        body->append(chunk);
    };
    get(feed_, options_.feedTimeLimitMs, "feed", drain, [this, body, drain, userInitiated](QNetworkReply* reply) {
        // The last bytes can arrive together with the end, without a readyRead of their own. This
        // drain may still refuse the reply, so feedArrived looks at the property afterwards.
        if (reply->error() == QNetworkReply::NoError) drain(reply);
        feedArrived(reply, *body, userInitiated);
    });
}

// Ends a check. busy_ is cleared first, so a download started from offer() can set it again, and
// each way out calls schedule(), without which automatic checks would stop.
void FeedUpdateEngine::feedArrived(QNetworkReply* reply, const QByteArray& body, bool userInitiated) {
    busy_ = false;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (reply->error() != QNetworkReply::NoError || status != 200 || !reply->property("refused").toString().isEmpty()) {
        fail(transferError(reply, "feed"));
        // The last check date is not moved on a failure, so an overdue check is tried again after
        // the short first delay instead of a whole interval.
        schedule();
        return;
    }
    std::optional<FeedItem> best;
    if (const auto error = readFeed(body, userInitiated, best)) {
        fail(*error);
        schedule();
        return;
    }
    // Written only for a feed that readFeed accepted, and before schedule(), which computes the
    // next wait from it.
    defaults_.setString(key("lastCheck"), options_.now().toUTC().toString(Qt::ISODate));
    emit lastCheckDateChanged(lastCheckDate());
    schedule();
    if (!best) {
        // Nothing newer than the version already switched to was found, so the driver repeats that
        // it waits for the next start instead of saying that there is no update.
        if (switchedTo_) driver_.installedForNextStart(*switchedTo_);
        else driver_.noUpdateFound({}, [] {});
        return;
    }
    offer(*best, userInitiated);
}

// Returns an error text, or nothing when the feed was accepted; best stays empty when no item
// qualifies. The order matters: signature, then sequence, then expiry, and only then are the items
// read and settings changed.
std::optional<QString> FeedUpdateEngine::readFeed(const QByteArray& body, bool userInitiated, std::optional<FeedItem>& best) {
    const QString unreadable = QStringLiteral("The update feed is not readable.");
    // Broken JSON gives an empty object, whose missing members decode to an empty payload and so
    // end in the unreadable error.
    const QJsonObject envelope = QJsonDocument::fromJson(body).object();
    const auto decoded = QByteArray::fromBase64Encoding(envelope.value("payload").toString().toLatin1(),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    const auto signature = QByteArray::fromBase64Encoding(envelope.value("signature").toString().toLatin1(),
                                                          QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || (*decoded).isEmpty() || !signature) return unreadable;
    const QByteArray& payload = *decoded;
    // The signature covers the decoded payload byte for byte, so the payload is checked before it
    // is parsed, and its formatting plays no part. 64 bytes is the fixed length of an Ed25519
    // signature.
    if ((*signature).size() != 64 ||
        !verifySignature(reinterpret_cast<const uchar*>(payload.constData()), size_t(payload.size()), *signature, publicKey_)) {
        return QStringLiteral("The update feed's signature is not valid, so nothing in it was offered.");
    }
    const QJsonObject feed = QJsonDocument::fromJson(payload).object();
    // Up to 2^53 a double holds each whole number exactly; above that, neighbouring sequence
    // numbers would become equal.
    const auto sequence = wholeNumber(feed.value("sequence"), 0, qint64(1) << 53);
    if (!sequence || !feed.value("items").isArray()) return unreadable;
    // A replayed older feed could hide every newer release.
    if (*sequence < defaults_.integer(key("feedSequence")).value_or(0)) {
        return QStringLiteral("The update feed is older than one already seen, so it was ignored.");
    }
    // So could a feed frozen in time, replayed before anything newer was seen.
    const QJsonValue expiry = feed.value("expires");
    if (expiry.isUndefined()) {
        return QStringLiteral("The update feed is out of date: it doesn't say until when it is valid, so nothing in it "
                              "was offered.");
    }
    const auto expires = wholeNumber(expiry, 0, qint64(1) << 53);
    if (!expires) return unreadable;
    // The second named in the feed is already too late: the feed is valid only before it.
    if (*expires <= options_.now().toSecsSinceEpoch()) {
        // A clock far ahead makes a fresh feed look expired, just like a replayed one.
        const QString format = QStringLiteral("yyyy-MM-dd HH:mm 'UTC'");
        return QString("The update feed is out of date: it expired on %1, and this computer's date is %2, so nothing in it "
                       "was offered. If this computer's date is wrong, correct it and check again.")
            .arg(QDateTime::fromSecsSinceEpoch(*expires, Qt::UTC).toString(format), options_.now().toUTC().toString(format));
    }
    // Stored only now, after the expiry check, so an expired feed with a high sequence can't shut
    // out the feeds that follow. It is stored even when no item is offered.
    defaults_.setInteger(key("feedSequence"), *sequence);

    const QString skipped = defaults_.string(key("skippedVersion")).value_or(QString());
    QMap<QString, QString> notes;
    for (const QJsonValue& value : feed.value("items").toArray()) {
        const QJsonObject object = value.toObject();
        FeedItem item;
        item.version = object.value("version").toString();
        item.displayVersion = object.value("displayVersion").toString(item.version);
        // Relative addresses are taken from the configured feed address, not from where a redirect
        // led.
        item.url = feed_.resolved(QUrl(object.value("url").toString()));
        // A missing, zero, fractional or too large length leaves this empty, and the item is
        // passed over below. The 0 put into the item therefore never reaches a download.
        const auto length = wholeNumber(object.value("length"), 1, maxArchiveBytes);
        item.length = length.value_or(0);
        item.sha256 = QByteArray::fromHex(object.value("sha256").toString().toLatin1());
        item.signature = QByteArray::fromBase64(object.value("signature").toString().toLatin1());
        item.notes = object.value("notes").toString().left(maxNotesChars);
        // Collected before the filters below, so that the notes of the running version and of
        // older ones are kept too, not just those of an item on offer.
        if (isSafeVersionName(item.version) && !item.notes.trimmed().isEmpty()) notes.insert(item.version, item.notes);
        // Items that could never be verified or installed are not offered.
        if (!isSafeVersionName(item.version) || !allowedURL(item.url) || !length || item.sha256.size() != 32 ||
            item.signature.size() != 64) {
            continue;
        }
        // Equal or older versions are dropped, so the feed can't lead back to an earlier release.
        if (ReleaseVersion::compare(item.version, options_.currentVersion) <= 0) continue;
        // After a switch that waits for the next start, this program still runs the old version,
        // and without this test it would offer the same update again.
        if (switchedTo_ && ReleaseVersion::compare(item.version, switchedTo_->version) <= 0) continue;
        // Skipping silences only the scheduled checks; a user who asks gets to see the version
        // again.
        if (!userInitiated && item.version == skipped) continue;
        if (hasFailed(item)) continue;
        // The comparison is strict, so of two items with equal versions the first in the feed
        // stays.
        if (!best || ReleaseVersion::compare(item.version, best->version) > 0) best = item;
    }
    keepNotes(notes);
    return std::nullopt;
}

// Version and archive hash must both match, so a new archive published under the same version is
// offered again.
bool FeedUpdateEngine::hasFailed(const FeedItem& item) const {
    return defaults_.string(key("failedItems")).value_or(QString()).split('\n').contains(failedItemName(item));
}

// Remembers an item that must not be offered again, at the end of a list with the newest last. An
// item already known moves to the end instead of appearing twice. With room for three, adding d to
// a, b, c leaves b, c, d.
void FeedUpdateEngine::markFailed(const QString& itemName) {
    if (itemName.isEmpty()) return;
    QStringList failed = defaults_.string(key("failedItems")).value_or(QString()).split('\n', Qt::SkipEmptyParts);
    failed.removeAll(itemName);
    failed << itemName;
    if (failed.size() > maxFailedItems) failed = failed.mid(failed.size() - maxFailedItems);
    defaults_.setString(key("failedItems"), failed.join('\n'));
}

// Reads the stored notes under the same name and length rules as the feed's. Missing or broken
// text gives an empty map instead of an error.
QMap<QString, QString> FeedUpdateEngine::releaseNotes() const {
    QMap<QString, QString> notes;
    const QJsonObject stored = QJsonDocument::fromJson(defaults_.string(key("releaseNotes")).value_or(QString()).toUtf8()).object();
    for (auto it = stored.begin(); it != stored.end(); ++it) {
        if (isSafeVersionName(it.key()) && it.value().isString()) notes.insert(it.key(), it.value().toString().left(maxNotesChars));
    }
    return notes;
}

void FeedUpdateEngine::keepNotes(const QMap<QString, QString>& fromFeed) {
    // Kept past the feed's life, so that the version installed from it still has its notes.
    QMap<QString, QString> notes = releaseNotes();
    const QMap<QString, QString> before = notes;
    // Where both have notes for a version, the feed's replace the stored ones.
    notes.insert(fromFeed);
    QStringList versions = notes.keys();
    // The map's keys come in text order, where 1.10 stands before 1.9, so they are sorted as
    // versions, newest first. What lies past maxNotedVersions is then the oldest.
    std::sort(versions.begin(), versions.end(), [](const QString& a, const QString& b) { return ReleaseVersion::compare(a, b) > 0; });
    for (qsizetype i = maxNotedVersions; i < versions.size(); ++i) notes.remove(versions[i]);
    // Spares a settings write at each check that brought nothing new.
    if (notes == before) return;
    QJsonObject object;
    for (auto it = notes.begin(); it != notes.end(); ++it) object.insert(it.key(), it.value());
    defaults_.setString(key("releaseNotes"), QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact)));
}

void FeedUpdateEngine::offer(const FeedItem& item, bool userInitiated) {
    // A scheduled find goes straight to the download when the user allowed that; a check the user
    // asked for is always answered with an offer.
    if (!userInitiated && automaticallyDownloads()) {
        download(item, true);
        return;
    }
    offered_ = item;
    offerPending_ = true;
    std::weak_ptr<bool> alive = alive_;
    driver_.updateFound(item, UpdateState{userInitiated}, [this, alive, item](UpdateChoice choice) {
        // The driver may answer much later. An answer is dropped when the engine is gone or
        // another offer has taken this one's place.
        if (alive.expired() || !offered_ || !(*offered_ == item)) return;
        offerPending_ = false;
        switch (choice) {
        case UpdateChoice::skip: defaults_.setString(key("skippedVersion"), item.version); break;
        case UpdateChoice::dismiss: break;
        case UpdateChoice::install: download(item, false); break;
        }
    });
}

// Streams the archive into a fresh private folder and hands it to downloaded() once the length is
// exact. busy_ stays set through unpacking until prepared(), so each early way out here must clear
// it itself.
void FeedUpdateEngine::download(const FeedItem& item, bool silent) {
    busy_ = true;
    downloading_ = item;
    QString error;
    if (!pelvane::PrivateFile::ensureFolder(options_.downloadFolder, &error)) {
        busy_ = false;
        failInstall("Couldn't save the update: " + error);
        return;
    }
    // mkdtemp replaces the six X in place with a free name and creates the folder for this user
    // only. The prefix must match the pattern that start() clears.
    QByteArray folder = QFile::encodeName(QDir(options_.downloadFolder).filePath("download-XXXXXX"));
    if (!::mkdtemp(folder.data())) {
        busy_ = false;
        failInstall("Couldn't save the update: " + systemError());
        return;
    }
    // Assigning also destroys the folder object of an earlier download, which removes that folder
    // from the disk.
    downloadDir_ = std::make_unique<DownloadFolder>(QFile::decodeName(folder));
    // Held, so that another copy starting meanwhile leaves it alone.
    downloadHold_ = InstallRoot::Hold(downloadDir_->path);
    downloadPath_ = QDir(downloadDir_->path).filePath("update.archive");
    auto file = std::make_shared<DownloadFile>();
    // O_EXCL and O_NOFOLLOW make the open fail when something already has this name, a link
    // included. O_CLOEXEC keeps the descriptor out of the program started later, and 0600 keeps
    // other users out.
    file->fd = ::open(QFile::encodeName(downloadPath_).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (file->fd < 0) {
        busy_ = false;
        failInstall("Couldn't save the update: " + systemError());
        return;
    }
    auto total = std::make_shared<qint64>(0);
    const qint64 expected = item.length;
    const auto drain = [this, file, silent, total, expected](QNetworkReply* reply) {
        const QByteArray chunk = reply->readAll();
        *total += chunk.size();
        // The feed signed the length: anything past it is not the update.
        if (*total > expected) {
            refuse(reply, "The update is larger than the feed says, so its download was stopped.");
            return;
        }
        // The system's own reason ("No space left on device"), which a buffered file would lose.
        if (!pelvane::PrivateFile::writeAll(file->fd, chunk.constData(), size_t(chunk.size()))) {
            // The text is built from errno before refuse() runs, so the abort can't overwrite the
            // reason.
            refuse(reply, "Couldn't save the update: " + systemError());
            return;
        }
        if (!silent && !chunk.isEmpty()) driver_.dataReceived(quint64(chunk.size()));
    };
    const auto cancel = get(item.url, options_.downloadTimeLimitMs, "update", drain,
                            [this, file, drain, total, expected, silent](QNetworkReply* reply) {
        // Writes what is left in the reply before the file is closed below; a drain after that
        // would have no descriptor.
        if (reply->error() == QNetworkReply::NoError) drain(reply);
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const int fd = std::exchange(file->fd, -1);
        // Some file systems report a failed write only at close, so the result counts. The reply
        // has finished by now, and refuse() mainly leaves the reason for the test below.
        if (::close(fd) != 0 && reply->error() == QNetworkReply::NoError) {
            refuse(reply, "Couldn't save the update: " + systemError());
        }
        const bool refused = !reply->property("refused").toString().isEmpty();
        if (reply->error() != QNetworkReply::NoError || status != 200 || refused) {
            busy_ = false;
            // A reply can be cancelled and refused at once, for example when a write failed; then
            // the real reason is told instead of the cancel.
            const bool cancelled = reply->property("cancelled").toBool() && !refused;
            failInstall(cancelled ? QStringLiteral("The download was cancelled.") : transferError(reply, "download"));
            if (cancelled) driver_.dismissUpdateInstallation();
            return;
        }
        // More than the expected length was refused in drain, so only a short file gets here, such
        // as 900 of 1000 bytes after the connection closed early.
        if (*total != expected) {
            busy_ = false;
            failInstall(QString("The update's download ended after %1 of %2 bytes.").arg(*total).arg(expected) + connectionHint);
            return;
        }
        downloaded(silent);
    });
    if (!silent) {
        driver_.downloadStarted(cancel);
        driver_.expectedContentLength(quint64(item.length));
    }
}

// Runs two pool jobs in turn, first the check of the archive, then unpacking and placing it, and
// ends both in prepared(). All values are copied beforehand, as the jobs may not touch the engine.
// The staging folder lies inside the install root, next to the versions.
void FeedUpdateEngine::downloaded(bool silent) {
    const FeedItem item = *downloading_;
    const QString archive = downloadPath_;
    const QByteArray key = publicKey_;
    const QString root = root_;
    const QString staging = QDir(root_).filePath(item.version + ".staging");
    const QString appName = options_.appName;
    const QString bundleInfo = options_.bundleInfoFile;
    // Set on the pool before each result hops back, read on this thread after it.
    auto itemFault = std::make_shared<bool>(false);
    // Shared by the pool job, which fills it, and the callback, which passes it on to held_. If
    // the engine dies in between, it is let go with the last of them.
    auto hold = std::make_shared<InstallRoot::Hold>();
    // Verification first, then unpacking: nothing of an unverified archive reaches the disk.
    inBackground(this, [archive, item, key, itemFault] { return verify(archive, item.sha256, item.signature, key, itemFault.get()); },
                 [this, item, silent, archive, root, staging, appName, bundleInfo, itemFault, hold](std::optional<QString> error) {
                     if (error) {
                         // Ends here with nothing unpacked. itemFault tells whether the item
                         // itself is to blame or a later try may go better.
                         prepared(item, silent, error, *itemFault);
                         return;
                     }
                     if (!silent) driver_.extractionStarted();
                     inBackground(this, [archive, root, staging, appName, bundleInfo, item, itemFault, hold,
                                         unpacked = options_.unpacked]() -> std::optional<QString> {
                         const InstallRoot installRoot(root);
                         // Returns before the cleanup at the end, which is meant only for a
                         // staging folder that makeStaging has delivered to this job.
                         if (auto failure = installRoot.makeStaging(item.version, *hold)) return failure;
                         // The limit grows with the signed archive length, so an archive that
                         // unpacks to far more than its size is stopped instead of filling the
                         // disk.
                         auto failure = InstallRoot::extract(archive, staging, unpackLimit(item.length), itemFault.get());
                         if (unpacked) unpacked();
                         if (!failure) {
                             failure = InstallRoot::checkRelease(staging, appName, item.version);
                             *itemFault = failure.has_value();
                             // checkRelease fails for a missing folder as it does for a bad
                             // release, so the folder is looked at afterwards to tell the two
                             // apart; otherwise a good item could be marked as failed for good.
                             if (failure && !QFileInfo(staging).isDir()) {
                                 // A folder that vanished says nothing of what the item holds.
                                 *itemFault = false;
                                 failure = QStringLiteral("Couldn't put the update in place: its folder was removed while it "
                                                          "was unpacked.");
                             }
                         }
                         if (!failure && !bundleInfo.isEmpty()) {
                             // The install-time values go with the program into every version.
                             const auto values = pelvane::PrivateFile::read(bundleInfo, 64 * 1024,
                                                                            pelvane::PrivateFile::HardLinks::allow);
                             QString writeError;
                             // Only a failed write stops the update. When the values can't be
                             // read, the release keeps what it was unpacked with.
                             if (values.status == pelvane::PrivateFile::ReadResult::Status::ok &&
                                 !pelvane::PrivateFile::write(QDir(staging).filePath("bin/bundle-info.json"), values.bytes,
                                                              &writeError, ".aside")) {
                                 failure = "Couldn't put the update in place: " + writeError;
                             }
                         }
                         // The last step, so a folder gets its final version name only when it is
                         // complete and checked.
                         if (!failure) failure = installRoot.placeStaging(item.version, appName, *hold);
                         if (failure) {
                             // Frees what was unpacked, also on a full disk.
                             hold->release();
                             pelvane::PrivateFile::removeTree(staging);
                         }
                         return failure;
                     }, [this, item, silent, itemFault, hold](std::optional<QString> failure) {
                         // From here the engine keeps the version's folder in use until install()
                         // has switched to it, or until the attempt fails.
                         if (!failure) held_ = hold;
                         prepared(item, silent, failure, *itemFault);
                     });
                 });
}

// Closes the download for both outcomes. The archive is no longer needed, because the unpacked
// version already stands in the install root or the update has failed.
void FeedUpdateEngine::prepared(const FeedItem& item, bool silent, const std::optional<QString>& error, bool itemFault) {
    downloadDir_.reset();
    downloadHold_.release();
    busy_ = false;
    if (error) {
        // It would fail the same way every time: it must not stand in front of the others.
        if (itemFault) markFailed(failedItemName(item));
        failInstall(*error);
        return;
    }
    if (silent) {
        std::weak_ptr<bool> alive = alive_;
        // Set before the delegate is asked, because the delegate may call the install function at
        // once, and that function does nothing while this is empty.
        installOnQuit_ = item;
        // When the delegate does not install it now, it installs when the application quits.
        delegate_.willInstallUpdateOnQuit(*this, item, [this, alive, item] {
            // Also empty after the quit handler took the item, so the same update isn't installed
            // twice.
            if (alive.expired() || !installOnQuit_) return;
            installOnQuit_.reset();
            install(item, true);
        });
        return;
    }
    driver_.extractionProgress(1.0);
    std::weak_ptr<bool> alive = alive_;
    driver_.readyToInstallAndRelaunch([this, alive, item](UpdateChoice choice) {
        if (alive.expired()) return;
        // Any other answer keeps the prepared version, which is then installed when the
        // application quits.
        if (choice == UpdateChoice::install) install(item, true);
        else installOnQuit_ = item;
    });
}

// Switches `current` to the prepared version. With relaunch it works on the pool and goes on to
// launch(); without, it finishes before it returns. held_ covers the version's folder until the
// switch is done, and each failure lets go of it.
void FeedUpdateEngine::install(const FeedItem& item, bool relaunch) {
    driver_.installing(false, [] {});
    // Checked again at the last moment, since the item may have waited a long time between the
    // offer and this call.
    if (ReleaseVersion::compare(item.version, options_.currentVersion) <= 0) {
        held_.reset();
        failInstall(QString("Version %1 is not newer than this one, so it was not installed.").arg(item.version));
        return;
    }
    struct Switched {
        std::optional<QString> error;
        QString previous;
    };
    // Captures copies only, so the same steps can run on this thread while quitting and on the
    // pool otherwise.
    const auto switchNow = [root = root_, appName = options_.appName, name = failedItemName(item), version = item.version,
                            limit = options_.startTimeLimitMs] {
        Switched result;
        const InstallRoot installRoot(root);
        result.error = installRoot.switchTo(version, appName, name, limit, &result.previous);
        // Cleared only after the switch worked. The previous version is named too, as it is the
        // one to go back to if the new one doesn't start.
        if (!result.error) installRoot.removeOlderThan(version, result.previous);
        return result;
    };
    if (!relaunch) {
        // The application is quitting: the switch is made before it ends. The version's first start is
        // watched like any other.
        const Switched result = switchNow();
        held_.reset();
        if (result.error) failInstall(*result.error);
        return;
    }
    // Stays set until the start of the new version has been confirmed, given up or put off, so no
    // other check or install begins meanwhile.
    busy_ = true;
    // The new version reads the settings as it starts: they must be on disk first.
    pelvane::UserDefaults* defaults = &defaults_;
    inBackground<Switched>(this, [switchNow, defaults] {
        const Switched result = switchNow();
        if (!result.error) defaults->flush();
        return result;
    }, [this, item](Switched result) {
        if (result.error) {
            busy_ = false;
            held_.reset();
            failInstall(*result.error);
            return;
        }
        launch(item, result.previous);
    });
}

// Starts the program through `current`, which already names the new version. The deadline is fixed
// once here and passed along, so repeated looks don't extend it.
void FeedUpdateEngine::launch(const FeedItem& item, const QString& previous) {
    const QString executable = QDir(root_).filePath("current/bin/" + options_.appName);
    const qint64 pid = options_.relaunch(executable);
    launched_ = pid;
    // A process number can be given to another process later. Together with the start time it
    // names just this one, which rollBack() checks before it sends a signal.
    launchedSince_ = FirstStartWatch::processStart(pid);
    const qint64 deadlineMs = QDateTime::currentMSecsSinceEpoch() + options_.startTimeLimitMs;
    if (pid <= 0) {
        // No process came up, so going back is right only while the record shows no registered
        // start. The item isn't blamed, since a failed launch may have other causes than its
        // content.
        rollBack(item, previous, [](const FirstStartWatch::Record& record) { return record.pid == 0; },
                 QString("Version %1 couldn't be started, so %2 went back to version %3.").arg(item.version, options_.appName, previous),
                 false, deadlineMs);
        return;
    }
    watchStart(item, previous, pid, deadlineMs);
}

// Looks at the start every 200 ms and decides among five outcomes: the watch is over, the start
// ended as asked, it died, it took too long, or it is still open. Only the last one arms another
// look. The files are read on the pool, so the window of the old version stays responsive.
void FeedUpdateEngine::watchStart(const FeedItem& item, const QString& previous, qint64 pid, qint64 deadlineMs) {
    QTimer::singleShot(200, this, [this, item, previous, pid, deadlineMs] {
        struct Seen {
            std::optional<FirstStartWatch::Record> record;
            QString current;
            bool running = false;
            bool endedAsAsked = false;  // it never registered, and left its note as it ended as asked
        };
        inBackground<Seen>(this, [root = root_, pid, since = launchedSince_, version = item.version] {
            const InstallRoot installRoot(root);
            // Read before the process, so that a start that registered and then ended is seen as registered.
            Seen seen{FirstStartWatch(root).record(), installRoot.currentVersion(), false};
            // Zombies don't count as running here, so a start that crashed is noticed even before
            // it has been reaped.
            seen.running = processRunning(pid);
            // After the process: a note is left before it ends.
            seen.endedAsAsked = !seen.running && since && FirstStartWatch(root).endedAsAsked(version, pid, *since);
            return seen;
        }, [this, item, previous, pid, deadlineMs](Seen seen) {
            // A missing record, one for another version or one already rolled back all mean that
            // this copy has nothing left to watch.
            if (!seen.record || seen.record->version != item.version || seen.record->rolledBack) {
                busy_ = false;
                held_.reset();
                // Confirmed: the new version runs. Otherwise its watcher put this version back and starts it
                // again, and that copy tells the user; when going back failed, it started nothing, and this copy
                // tells.
                if (!seen.record && seen.current == item.version) options_.quit();
                // takeRollback runs on the pool again, and its record goes the same way as one
                // found at start().
                if (seen.record && seen.record->backFailed) {
                    inBackground<std::optional<FirstStartWatch::Record>>(this, [root = root_, running = options_.currentVersion] {
                        return FirstStartWatch(root).takeRollback(running);
                    }, [this](std::optional<FirstStartWatch::Record> failed) {
                        if (failed) tellRollback(*failed);
                    });
                }
                return;
            }
            const FirstStartWatch::Record record = *seen.record;
            if (record.pid == 0 && (record.handedBack || seen.endedAsAsked)) {
                // The start ended as it was asked to (a logout, a quit): no fault of the version, whose next
                // start is watched in its place.
                busy_ = false;
                held_.reset();
                // Later feed checks compare against this version, so they offer only what is newer
                // still.
                switchedTo_ = item;
                driver_.installedForNextStart(item);
                return;
            }
            // Reading and rolling back are two separate steps. This test lets the rollback act
            // only on the state that was judged here; a start that registers in between changes
            // the pid and so isn't undone.
            const auto unchanged = [record](const FirstStartWatch::Record& now) {
                return now.pid == record.pid && now.since == record.since && now.handedBack == record.handedBack;
            };
            // It ended without registering and without a note that it was asked to, so the version
            // itself is blamed and won't be offered again.
            if (record.pid == 0 && !seen.running) {
                rollBack(item, previous, unchanged, FirstStartWatch::stoppedText(item.version, options_.appName, previous), true,
                         deadlineMs);
                return;
            }
            // A start that registered is watched by its own watcher; the wait still ends in time, also when the
            // start ended before its watcher was there.
            if (QDateTime::currentMSecsSinceEpoch() >= deadlineMs) {
                // Slowness may come from the machine, so the item isn't marked as failed. The last
                // argument asks for the process to be ended, since it may still be running.
                rollBack(item, previous, unchanged,
                         FirstStartWatch::tooSlowText(item.version, options_.startTimeLimitMs, options_.appName, previous), false,
                         deadlineMs, true);
                return;
            }
            watchStart(item, previous, pid, deadlineMs);
        });
    });
}

// Puts the previous version back if stillWaiting still agrees with the record, then discards the
// failed one and tells the user. itemFault decides whether the item is remembered as failed, and
// endStart whether its process is ended as well.
void FeedUpdateEngine::rollBack(const FeedItem& item, const QString& previous,
                                const std::function<bool(const FirstStartWatch::Record&)>& stillWaiting, const QString& why,
                                bool itemFault, qint64 deadlineMs, bool endStart) {
    // The version's folder goes once `current` no longer names it.
    held_.reset();
    inBackground<FirstStartWatch::RollBack>(this, [root = root_, version = item.version, stillWaiting, why, itemFault] {
        const InstallRoot installRoot(root);
        auto result = FirstStartWatch(root).rollBack(version, stillWaiting, why, itemFault, true);
        // Only after a rollback without error: otherwise `current` might still name the folder
        // that is removed here.
        if (result.acted && !result.error) installRoot.discard(version);
        return result;
    }, [this, item, previous, why, deadlineMs, endStart](FirstStartWatch::RollBack result) {
        // busy_ stays set on this path, as the watch goes on with the old deadline.
        if (!result.acted) {
            // The record changed meanwhile (the start registered, confirmed or handed it back): look again.
            watchStart(item, previous, launched_, deadlineMs);
            return;
        }
        // Ended only once `current` is back, so that it cannot come up as the version given up on.
        if (endStart && launchedSince_ && FirstStartWatch::processStart(launched_) == launchedSince_) {
            ::kill(pid_t(launched_), SIGTERM);
        }
        busy_ = false;
        // Going back failed, so the user gets this error in place of the reason for the rollback,
        // and the item is not marked.
        if (result.error) {
            downloadDir_.reset();
            driver_.rollbackFailed(*result.error, false);
            return;
        }
        // Taken from the record that the rollback returned, which names the item by version and
        // hash as failedItemName() wrote it.
        if (result.record.itemFault) markFailed(result.record.item);
        failInstall(why);
    });
}

// Reports a rollback that a record left behind, either one found by start() or one whose way back
// failed while this copy watched. The item is marked first, so the next check can't offer it
// again.
void FeedUpdateEngine::tellRollback(const FirstStartWatch::Record& record) {
    if (record.itemFault) markFailed(record.item);
    if (record.backFailed) {
        downloadDir_.reset();
        driver_.rollbackFailed(record.why, record.failureTold);
        return;
    }
    failInstall(record.why);
}

// For checks that failed; failInstall() below does the same for downloads and installs but reaches
// the driver as an install error. Both remove the download's folder and leave busy_ to the caller.
void FeedUpdateEngine::fail(const QString& error) {
    downloadDir_.reset();
    driver_.updaterError(error, [] {});
}

void FeedUpdateEngine::failInstall(const QString& error) {
    downloadDir_.reset();
    driver_.installError(error, [] {});
}

// Checks hash and signature without touching the engine, so it can run on the pool. The hash comes
// first: it shows whether these are the bytes the feed named, which decides who is to blame for a
// bad signature.
std::optional<QString> FeedUpdateEngine::verify(const QString& archive, const QByteArray& sha256,
                                                const QByteArray& signature, const QByteArray& publicKey, bool* itemFault) {
    if (itemFault) *itemFault = false;
    QFile file(archive);
    if (!file.open(QIODevice::ReadOnly)) return "Couldn't read the update: " + file.errorString();
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // Other bytes than the feed named: the transfer or the server, which a later try may not meet.
    if (!hash.addData(&file) || hash.result() != sha256) return invalidSignature;
    const qint64 size = file.size();
    // Mapping gives the signature check the whole archive in one piece without copying it to
    // memory. An empty file can't be mapped, so it goes on as null with size 0, which
    // verifySignature() accepts.
    const uchar* bytes = size > 0 ? file.map(0, size) : nullptr;
    if (size > 0 && !bytes) return "Couldn't read the update: " + file.errorString();
    if (!verifySignature(bytes, size_t(size), signature, publicKey)) {
        // The hash matched, so the feed itself named these bytes, and another download would bring
        // the same bad signature.
        if (itemFault) *itemFault = true;
        return invalidSignature;
    }
    return std::nullopt;
}

}  // namespace halvor
