#include "HalvorUpdates/FeedUpdateEngine.h"

#include "HalvorUpdates/VersionNotes.h"
#include "Platform/BundleInfo.h"
#include "Platform/Log.h"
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
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QTimer>

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace halvor {

namespace {

const QString invalidSignature = QStringLiteral("The update's signature is not valid.");

bool isLoopback(const QUrl& url) {
    const QString host = url.host();
    if (host.compare("localhost", Qt::CaseInsensitive) == 0) return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

QString systemError() { return QString::fromLocal8Bit(std::strerror(errno)); }

// Runs work on the thread pool and done with its result on the object's thread, while the object lives.
void inBackground(QObject* owner, std::function<std::optional<QString>()> work,
                  std::function<void(std::optional<QString>)> done) {
    QPointer<QObject> guard(owner);
    QThreadPool::globalInstance()->start([guard, work = std::move(work), done = std::move(done)] {
        std::optional<QString> result = work();
        // The guard is read on the GUI thread only, where the owner lives and dies.
        QMetaObject::invokeMethod(QCoreApplication::instance(), [guard, done, result] {
            if (guard) done(result);
        }, Qt::QueuedConnection);
    });
}

bool writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

}  // namespace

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
        options_.relaunch = [](const QString& executable) { return QProcess::startDetached(executable, {}); };
    }
    if (!options_.quit) options_.quit = [] { QCoreApplication::quit(); };
    timer_->setSingleShot(true);
    connect(timer_, &QTimer::timeout, this, &FeedUpdateEngine::runScheduledCheck);
}

FeedUpdateEngine::~FeedUpdateEngine() = default;

FeedUpdateEngine::Options FeedUpdateEngine::fromBundle() {
    using pelvane::BundleInfo;
    Options options;
    options.feedURL = BundleInfo::value("UpdateFeedURL");
    options.publicKey = BundleInfo::value("UpdatePublicKey");
    options.currentVersion = BundleInfo::shortVersion();
    options.appName = QString::fromLatin1(BundleInfo::name);
    options.installRoot = installRootFor(QCoreApplication::applicationFilePath());
    return options;
}

std::optional<QString> FeedUpdateEngine::installRootFor(const QString& executablePath) {
    const QFileInfo executable(executablePath);
    QDir bin = executable.absoluteDir();
    if (bin.dirName() != "bin") return std::nullopt;
    QDir root = bin;
    if (!root.cdUp() || !root.cdUp()) return std::nullopt;
    if (!QFileInfo(root.filePath("current")).isSymLink()) return std::nullopt;
    return root.absolutePath();
}

QString FeedUpdateEngine::key(const char* name) const { return QStringLiteral("updateEngine.") + QLatin1String(name); }

bool FeedUpdateEngine::isSafeVersionName(const QString& version) {
    static const QRegularExpression pattern("^[0-9A-Za-z][0-9A-Za-z._+-]{0,63}$");
    return pattern.match(version).hasMatch() && version != "current" && !version.endsWith(".staging") &&
           !version.contains("..");
}

bool FeedUpdateEngine::allowedURL(const QUrl& url) const {
    if (!url.isValid() || url.host().isEmpty()) return false;
    const QString scheme = url.scheme().toLower();
    if (scheme == "https") return true;
    return scheme == "http" && options_.allowLoopbackHttp && isLoopback(url);
}

std::optional<QString> FeedUpdateEngine::start() {
    if (started_) return std::nullopt;
    std::optional<QString> feed = delegate_.feedURL(*this);
    if (!feed) feed = options_.feedURL;
    if (!feed || !options_.publicKey) return QStringLiteral("no update feed or public key is configured");
    feed_ = QUrl(*feed, QUrl::StrictMode);
    if (!allowedURL(feed_)) return QStringLiteral("the update feed is not an https address");
    publicKey_ = QByteArray::fromBase64(options_.publicKey->toLatin1());
    if (publicKey_.size() != 32) return QStringLiteral("the update public key is not a base64 Ed25519 key");
    if (!options_.installRoot) return QStringLiteral("this copy is not installed in a folder of its own");
    const QFileInfo root(*options_.installRoot);
    if (!root.isDir() || ::access(QFile::encodeName(root.absoluteFilePath()).constData(), W_OK | X_OK) != 0) {
        return QStringLiteral("the install folder is not writable");
    }
    root_ = root.absoluteFilePath();
    started_ = true;

    if (const auto installed = defaults_.string(key("installedVersion"))) {
        defaults_.remove(key("installedVersion"));
        if (*installed == options_.currentVersion) driver_.installedAndRelaunched(true, [] {});
    }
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
            if (installOnQuit_) install(*std::exchange(installOnQuit_, std::nullopt), false);
        });
    }
    schedule();
    return std::nullopt;
}

bool FeedUpdateEngine::canCheckForUpdates() const { return started_ && !busy_; }

bool FeedUpdateEngine::automaticallyChecks() const { return defaults_.boolLenient(key("automaticChecks")); }

void FeedUpdateEngine::setAutomaticallyChecks(bool value) {
    defaults_.setBool(key("automaticChecks"), value);
    schedule();
}

bool FeedUpdateEngine::automaticallyDownloads() const { return defaults_.boolLenient(key("automaticDownloads")); }

void FeedUpdateEngine::setAutomaticallyDownloads(bool value) { defaults_.setBool(key("automaticDownloads"), value); }

std::optional<QDateTime> FeedUpdateEngine::lastCheckDate() const {
    const auto text = defaults_.string(key("lastCheck"));
    if (!text) return std::nullopt;
    const QDateTime date = QDateTime::fromString(*text, Qt::ISODate);
    if (!date.isValid()) return std::nullopt;
    return date;
}

bool FeedUpdateEngine::scheduledCheckDue() const {
    if (!started_ || !automaticallyChecks()) return false;
    const auto last = lastCheckDate();
    return !last || last->secsTo(options_.now()) >= checkInterval;
}

void FeedUpdateEngine::schedule() {
    timer_->stop();
    if (!started_ || !automaticallyChecks()) return;
    qint64 waitMs = firstCheckDelayMs;
    if (const auto last = lastCheckDate()) {
        waitMs = std::max<qint64>(waitMs, (checkInterval - last->secsTo(options_.now())) * 1000);
    }
    timer_->start(int(std::min<qint64>(waitMs, qint64(checkInterval) * 1000)));
}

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
    if (busy_) return;
    driver_.userInitiatedCheckStarted([] {});
    fetchFeed(true);
}

void FeedUpdateEngine::fetchFeed(bool userInitiated) {
    busy_ = true;
    QNetworkRequest request(feed_);
    request.setTransferTimeout(60000);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    QNetworkReply* reply = network_->get(request);
    connect(reply, &QNetworkReply::redirected, reply, [this, reply](const QUrl& url) {
        if (allowedURL(url)) emit reply->redirectAllowed();
        else reply->abort();
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply, userInitiated] { feedArrived(reply, userInitiated); });
}

void FeedUpdateEngine::feedArrived(QNetworkReply* reply, bool userInitiated) {
    reply->deleteLater();
    busy_ = false;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (reply->error() != QNetworkReply::NoError || status != 200) {
        fail(QString("Couldn't read the update feed: %1").arg(reply->error() != QNetworkReply::NoError
                                                                  ? reply->errorString()
                                                                  : QString("HTTP status %1").arg(status)));
        schedule();
        return;
    }
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(reply->read(4 * 1024 * 1024), &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.object().value("items").isArray()) {
        fail("The update feed is not readable.");
        schedule();
        return;
    }
    const QString skipped = defaults_.string(key("skippedVersion")).value_or(QString());
    std::optional<FeedItem> best;
    for (const QJsonValue& value : document.object().value("items").toArray()) {
        const QJsonObject object = value.toObject();
        FeedItem item;
        item.version = object.value("version").toString();
        item.displayVersion = object.value("displayVersion").toString(item.version);
        item.url = feed_.resolved(QUrl(object.value("url").toString()));
        item.length = qint64(object.value("length").toDouble());
        item.sha256 = QByteArray::fromHex(object.value("sha256").toString().toLatin1());
        item.signature = QByteArray::fromBase64(object.value("signature").toString().toLatin1());
        // Items that could never be verified or installed are not offered.
        if (!isSafeVersionName(item.version) || !allowedURL(item.url) || item.sha256.size() != 32 ||
            item.signature.size() != 64) {
            continue;
        }
        if (VersionNotes::compare(item.version, options_.currentVersion) <= 0) continue;
        if (!userInitiated && item.version == skipped) continue;
        if (!best || VersionNotes::compare(item.version, best->version) > 0) best = item;
    }
    defaults_.setString(key("lastCheck"), options_.now().toUTC().toString(Qt::ISODate));
    emit lastCheckDateChanged(lastCheckDate());
    schedule();
    if (!best) {
        driver_.noUpdateFound({}, [] {});
        return;
    }
    offer(*best, userInitiated);
}

void FeedUpdateEngine::offer(const FeedItem& item, bool userInitiated) {
    if (!userInitiated && automaticallyDownloads()) {
        download(item, true);
        return;
    }
    offered_ = item;
    offerPending_ = true;
    std::weak_ptr<bool> alive = alive_;
    driver_.updateFound(item, UpdateState{userInitiated}, [this, alive, item](UpdateChoice choice) {
        if (alive.expired() || !offered_ || !(*offered_ == item)) return;
        offerPending_ = false;
        switch (choice) {
        case UpdateChoice::skip: defaults_.setString(key("skippedVersion"), item.version); break;
        case UpdateChoice::dismiss: break;
        case UpdateChoice::install: download(item, false); break;
        }
    });
}

void FeedUpdateEngine::download(const FeedItem& item, bool silent) {
    busy_ = true;
    downloading_ = item;
    downloadDir_ = std::make_unique<QTemporaryDir>();
    downloadPath_ = downloadDir_->filePath("update.archive");
    auto file = std::make_shared<QFile>(downloadPath_);
    if (!downloadDir_->isValid() || !file->open(QIODevice::WriteOnly)) {
        busy_ = false;
        fail("Couldn't save the update: " + file->errorString());
        return;
    }
    QNetworkRequest request(item.url);
    request.setTransferTimeout(60000);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    QNetworkReply* reply = network_->get(request);
    download_ = reply;
    if (!silent) {
        driver_.downloadStarted([reply = QPointer<QNetworkReply>(reply)] {
            if (reply) reply->abort();
        });
        if (item.length > 0) driver_.expectedContentLength(quint64(item.length));
    }
    connect(reply, &QNetworkReply::redirected, reply, [this, reply](const QUrl& url) {
        if (allowedURL(url)) emit reply->redirectAllowed();
        else reply->abort();
    });
    auto announced = std::make_shared<bool>(item.length > 0);
    auto total = std::make_shared<qint64>(0);
    connect(reply, &QNetworkReply::readyRead, this, [this, reply, file, silent, announced, total] {
        if (!*announced) {
            *announced = true;
            const qint64 length = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong();
            if (!silent && length > 0) driver_.expectedContentLength(quint64(length));
        }
        const QByteArray chunk = reply->readAll();
        *total += chunk.size();
        if (*total > maxArchiveBytes || file->write(chunk) != chunk.size()) {
            reply->setProperty("writeFailed", true);
            reply->abort();
            return;
        }
        if (!silent && !chunk.isEmpty()) driver_.dataReceived(quint64(chunk.size()));
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply, file, silent] {
        reply->deleteLater();
        file->close();
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (reply->property("writeFailed").toBool()) {
            busy_ = false;
            fail("Couldn't save the update.");
            return;
        }
        if (reply->error() != QNetworkReply::NoError || status != 200) {
            busy_ = false;
            const bool cancelled = reply->error() == QNetworkReply::OperationCanceledError;
            fail(QString("Couldn't download the update: %1").arg(reply->error() != QNetworkReply::NoError
                                                                     ? reply->errorString()
                                                                     : QString("HTTP status %1").arg(status)));
            if (cancelled) driver_.dismissUpdateInstallation();
            return;
        }
        downloaded(silent);
    });
}

void FeedUpdateEngine::downloaded(bool silent) {
    const FeedItem item = *downloading_;
    const QString archive = downloadPath_;
    const QByteArray key = publicKey_;
    const QString staging = QDir(root_).filePath(item.version + ".staging");
    const QString target = QDir(root_).filePath(item.version);
    const QString executable = "bin/" + options_.appName;
    // Verification first, then unpacking: nothing of an unverified archive reaches the disk.
    inBackground(this, [archive, item, key] { return verify(archive, item.sha256, item.signature, key); },
                 [this, item, silent, archive, staging, target, executable](std::optional<QString> error) {
                     if (error) {
                         prepared(item, silent, error);
                         return;
                     }
                     if (!silent) driver_.extractionStarted();
                     inBackground(this, [archive, staging, target, executable]() -> std::optional<QString> {
                         QDir(staging).removeRecursively();
                         if (auto failure = extract(archive, staging)) {
                             QDir(staging).removeRecursively();
                             return failure;
                         }
                         const QFileInfo program(QDir(staging).filePath(executable));
                         if (!program.isFile() || program.isSymLink() || !program.isExecutable()) {
                             QDir(staging).removeRecursively();
                             return QStringLiteral("The update doesn't hold the program.");
                         }
                         QDir(target).removeRecursively();
                         if (::rename(QFile::encodeName(staging).constData(), QFile::encodeName(target).constData()) != 0) {
                             return "Couldn't put the update in place: " + systemError();
                         }
                         return std::nullopt;
                     }, [this, item, silent](std::optional<QString> failure) { prepared(item, silent, failure); });
                 });
}

void FeedUpdateEngine::prepared(const FeedItem& item, bool silent, const std::optional<QString>& error) {
    downloadDir_.reset();
    busy_ = false;
    if (error) {
        fail(*error);
        return;
    }
    if (silent) {
        std::weak_ptr<bool> alive = alive_;
        installOnQuit_ = item;
        // When the delegate does not install it now, it installs when the application quits.
        delegate_.willInstallUpdateOnQuit(*this, item, [this, alive, item] {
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
        if (choice == UpdateChoice::install) install(item, true);
        else installOnQuit_ = item;
    });
}

void FeedUpdateEngine::install(const FeedItem& item, bool relaunch) {
    driver_.installing(false, [] {});
    if (const auto error = swapCurrent(root_, item.version)) {
        fail(*error);
        return;
    }
    if (!relaunch) return;
    defaults_.setString(key("installedVersion"), item.version);
    const QString executable = QDir(root_).filePath("current/bin/" + options_.appName);
    if (!options_.relaunch(executable)) {
        defaults_.remove(key("installedVersion"));
        fail("The new version is installed but didn't start; it opens the next time you start " + options_.appName + ".");
        return;
    }
    options_.quit();
}

void FeedUpdateEngine::fail(const QString& error) { driver_.updaterError(error, [] {}); }

std::optional<QString> FeedUpdateEngine::verify(const QString& archive, const QByteArray& sha256,
                                                const QByteArray& signature, const QByteArray& publicKey) {
    QFile file(archive);
    if (!file.open(QIODevice::ReadOnly)) return "Couldn't read the update: " + file.errorString();
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!hash.addData(&file) || hash.result() != sha256) return invalidSignature;
    const qint64 size = file.size();
    const uchar* bytes = size > 0 ? file.map(0, size) : nullptr;
    if (size > 0 && !bytes) return "Couldn't read the update: " + file.errorString();
    EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                                reinterpret_cast<const unsigned char*>(publicKey.constData()),
                                                size_t(publicKey.size()));
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    const bool valid = key && context && EVP_DigestVerifyInit(context, nullptr, nullptr, nullptr, key) == 1 &&
                       EVP_DigestVerify(context, reinterpret_cast<const unsigned char*>(signature.constData()),
                                        size_t(signature.size()), bytes ? bytes : reinterpret_cast<const uchar*>(""),
                                        size_t(size)) == 1;
    EVP_MD_CTX_free(context);
    EVP_PKEY_free(key);
    if (!valid) return invalidSignature;
    return std::nullopt;
}

std::optional<QString> FeedUpdateEngine::extract(const QString& archivePath, const QString& destination) {
    if (::mkdir(QFile::encodeName(destination).constData(), 0700) != 0) return "Couldn't unpack the update: " + systemError();
    struct archive* a = archive_read_new();
    archive_read_support_filter_all(a);
    archive_read_support_format_tar(a);
    archive_read_support_format_gnutar(a);
    archive_read_support_format_zip(a);
    const auto done = [a](std::optional<QString> result) {
        archive_read_free(a);
        return result;
    };
    if (archive_read_open_filename(a, QFile::encodeName(archivePath).constData(), 65536) != ARCHIVE_OK) {
        return done(QString("Couldn't unpack the update: %1").arg(QString::fromUtf8(archive_error_string(a))));
    }
    const QDir root(destination);
    QSet<QString> links;
    struct archive_entry* entry = nullptr;
    for (;;) {
        const int status = archive_read_next_header(a, &entry);
        if (status == ARCHIVE_EOF) break;
        if (status != ARCHIVE_OK && status != ARCHIVE_WARN) {
            return done(QString("Couldn't unpack the update: %1").arg(QString::fromUtf8(archive_error_string(a))));
        }
        const char* rawName = archive_entry_pathname_utf8(entry);
        if (!rawName) rawName = archive_entry_pathname(entry);
        QString name = QString::fromUtf8(rawName ? rawName : "");
        const QString unsafe = "The update holds an unsafe path: " + name;
        if (name.startsWith('/')) return done(unsafe);
        QStringList parts;
        for (const QString& part : name.split('/', Qt::SkipEmptyParts)) {
            if (part == ".") continue;
            if (part == "..") return done(unsafe);
            parts << part;
        }
        if (parts.isEmpty()) continue;
        // No entry may lead through a link made by an earlier entry.
        for (qsizetype n = 1; n < parts.size(); ++n) {
            if (links.contains(parts.mid(0, n).join('/'))) return done(unsafe);
        }
        const QString relative = parts.join('/');
        const QString path = root.filePath(relative);
        const QByteArray nativePath = QFile::encodeName(path);
        if (archive_entry_hardlink(entry)) return done(unsafe);
        if (parts.size() > 1 && !root.mkpath(parts.mid(0, parts.size() - 1).join('/'))) {
            return done("Couldn't unpack the update: " + systemError());
        }
        switch (archive_entry_filetype(entry)) {
        case AE_IFDIR:
            if (::mkdir(nativePath.constData(), 0700) != 0 && errno != EEXIST) {
                return done("Couldn't unpack the update: " + systemError());
            }
            break;
        case AE_IFLNK: {
            const QString target = QString::fromUtf8(archive_entry_symlink(entry) ? archive_entry_symlink(entry) : "");
            if (target.isEmpty() || target.startsWith('/')) return done(unsafe);
            // The link's target, resolved from its folder, stays inside the destination.
            qsizetype depth = parts.size() - 1;
            for (const QString& part : target.split('/', Qt::SkipEmptyParts)) {
                if (part == ".") continue;
                depth += part == ".." ? -1 : 1;
                if (depth < 0) return done(unsafe);
            }
            if (::symlink(QFile::encodeName(target).constData(), nativePath.constData()) != 0) {
                return done("Couldn't unpack the update: " + systemError());
            }
            links.insert(relative);
            break;
        }
        case AE_IFREG: {
            const mode_t mode = (archive_entry_perm(entry) & 0100) ? 0700 : 0600;
            const int fd = ::open(nativePath.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
            if (fd < 0) return done("Couldn't unpack the update: " + systemError());
            const void* block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            int read = ARCHIVE_OK;
            bool written = true;
            while ((read = archive_read_data_block(a, &block, &size, &offset)) == ARCHIVE_OK) {
                if (::lseek(fd, off_t(offset), SEEK_SET) < 0 || !writeAll(fd, static_cast<const char*>(block), size)) {
                    written = false;
                    break;
                }
            }
            const bool closed = ::fsync(fd) == 0 && ::close(fd) == 0;
            if (!written || !closed) return done("Couldn't unpack the update: " + systemError());
            if (read != ARCHIVE_EOF) {
                return done(QString("Couldn't unpack the update: %1").arg(QString::fromUtf8(archive_error_string(a))));
            }
            break;
        }
        default: return done(unsafe);
        }
    }
    return done(std::nullopt);
}

std::optional<QString> FeedUpdateEngine::swapCurrent(const QString& root, const QString& version) {
    const QByteArray next = QFile::encodeName(QDir(root).filePath("current.new"));
    const QByteArray current = QFile::encodeName(QDir(root).filePath("current"));
    ::unlink(next.constData());
    if (::symlink(QFile::encodeName(version).constData(), next.constData()) != 0 ||
        ::rename(next.constData(), current.constData()) != 0) {
        const QString error = "Couldn't switch to the new version: " + systemError();
        ::unlink(next.constData());
        return error;
    }
    return std::nullopt;
}

}  // namespace halvor
