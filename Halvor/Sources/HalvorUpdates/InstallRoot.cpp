#include "HalvorUpdates/InstallRoot.h"

#include "HalvorUpdates/ReleaseVersion.h"
#include "Platform/Log.h"
#include "Platform/PrivateFile.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSet>
#include <QThreadPool>

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <string>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace halvor {

namespace {

const QString recordName = QStringLiteral(".first-start");
const QString noProgram = QStringLiteral("The update doesn't hold the program.");
constexpr qint64 maxRecordBytes = 16 * 1024;
// A hung start is asked to end, then ended.
constexpr int termGraceMs = 5000;
// How long a start waits for the root's lock, and a start that ends for its watcher to hand the record back.
constexpr int startLockWaitMs = 5000;
constexpr int handBackWaitMs = 5000;

QByteArray native(const QString& path) { return QFile::encodeName(path); }

QString systemError() { return QString::fromLocal8Bit(std::strerror(errno)); }

// Where the path finally leads, through every link; empty for a dangling link or a loop.
QString resolvedPath(const QString& path) {
    char* resolved = ::realpath(QFile::encodeName(path).constData(), nullptr);
    if (!resolved) return {};
    const QString result = QFile::decodeName(resolved);
    std::free(resolved);
    return result;
}

// Names from an archive, shortened for a one-line message.
QString shortName(const QString& text) { return text.size() > 80 ? text.left(79) + QChar(0x2026) : text; }

int openFolder(const QString& folder) {
    return ::open(native(folder).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

bool lockFile(int fd, int operation) {
    int result = 0;
    do result = ::flock(fd, operation);
    while (result != 0 && errno == EINTR);
    return result == 0;
}

// The start time of a process in clock ticks since boot, or nothing when it is gone or has ended.
std::optional<unsigned long long> startTime(qint64 pid) {
    if (pid <= 0) return std::nullopt;
    QFile stat(QString("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return std::nullopt;
    const QByteArray text = stat.read(4096);
    const qsizetype close = text.lastIndexOf(')');
    if (close < 0) return std::nullopt;
    const QList<QByteArray> fields = text.mid(close + 2).split(' ');
    if (fields.size() < 20 || fields[0] == "Z" || fields[0] == "X") return std::nullopt;
    bool ok = false;
    const unsigned long long ticks = fields[19].toULongLong(&ok);
    return ok ? std::optional(ticks) : std::nullopt;
}

bool isRunning(qint64 pid, unsigned long long since) { return startTime(pid) == since; }

// Renames the folder aside and removes it in the background, unless another process holds it. A link at the
// name goes as a link, never what it leads to.
void discardLocked(const QString& root, const QString& name) {
    QString doomed = QDir(root).filePath(name);
    if (!name.startsWith(".removing-")) {
        const int fd = openFolder(doomed);
        if (fd >= 0 && !lockFile(fd, LOCK_EX | LOCK_NB)) {
            ::close(fd);
            return;
        }
        // Renamed first, so that a later update of the same version never meets a folder half removed.
        const QString aside = QDir(root).filePath(
            QString(".removing-%1-%2").arg(name).arg(QRandomGenerator::global()->generate(), 8, 16, QChar('0')));
        const bool moved = ::rename(native(doomed).constData(), native(aside).constData()) == 0;
        if (fd >= 0) ::close(fd);
        if (!moved) return;
        doomed = aside;
    }
    QThreadPool::globalInstance()->start([doomed] { pelvane::PrivateFile::removeTree(doomed); });
}

QString folderText(const QString& version) {
    return QString("Couldn't switch to version %1: its folder is missing or incomplete, so the update was abandoned.").arg(version);
}

QByteArray recordBytes(const InstallRoot::FirstStart& record) {
    const QJsonObject object{
        {"version", record.version},  {"previous", record.previous},     {"app", record.app},
        {"item", record.item},        {"limitMs", record.limitMs},       {"pid", double(record.pid)},
        {"since", QString::number(record.since)}, {"rolledBack", record.rolledBack}, {"why", record.why},
        {"itemFault", record.itemFault},          {"handedBack", record.handedBack},
    };
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// What a watched start keeps for its confirmation.
struct Watched {
    QString root;
    QString version;
};
Watched watched;
// The socket to the watcher, taken by whoever tells the watcher first, also from a signal handler. The
// confirmation takes it only once the record is gone, so that an end as asked before that still reaches it.
std::atomic<int> watcherFd{-1};

// A watched start's own hand back of the record, for when its watcher cannot make it (killed, or no answer in
// time). Everything is prepared at registration, so that it also runs from a signal handler.
struct OwnHandBack {
    std::atomic<bool> armed{false};
    std::string root;
    std::string lock;
    std::string record;
    std::string temporary;
    std::string registered;  // the record as this start wrote it
    std::string handedBack;  // the same record with no start registered
    char read[maxRecordBytes + 1];
};
OwnHandBack ownHandBack;

void prepareHandBack(const QString& root, const InstallRoot::FirstStart& registered) {
    OwnHandBack& own = ownHandBack;
    own.root = native(root).toStdString();
    own.lock = native(QDir(root).filePath(".lock")).toStdString();
    own.record = native(QDir(root).filePath(recordName)).toStdString();
    // Named as the record's other temporaries are.
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    own.temporary = own.record + '.';
    for (int i = 0; i < 6; ++i) own.temporary += alphabet[QRandomGenerator::global()->bounded(int(sizeof alphabet - 1))];
    own.registered = recordBytes(registered).toStdString();
    InstallRoot::FirstStart handedBack = registered;
    handedBack.pid = 0;
    handedBack.since = 0;
    handedBack.handedBack = true;
    own.handedBack = recordBytes(handedBack).toStdString();
    own.armed = true;
}

// A point on the monotonic clock `ms` from now, and the milliseconds left until one (0 once it passed).
timespec after(int ms) {
    timespec at {};
    ::clock_gettime(CLOCK_MONOTONIC, &at);
    at.tv_sec += ms / 1000;
    at.tv_nsec += long(ms % 1000) * 1000000;
    if (at.tv_nsec >= 1000000000) {
        ++at.tv_sec;
        at.tv_nsec -= 1000000000;
    }
    return at;
}

int msUntil(const timespec& deadline) {
    timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const long long left = (deadline.tv_sec - now.tv_sec) * 1000LL + (deadline.tv_nsec - now.tv_nsec) / 1000000;
    return int(std::clamp<long long>(left, 0, std::numeric_limits<int>::max()));
}

// Hands the record back as the watcher does (no start registered, the next one watched), while it is exactly as
// this start registered it: a record confirmed, handed back or taken by another start since then stays. Waits
// for the root's lock until `deadline` at most. Once only; only async-signal-safe calls.
void handBackOwn(const timespec& deadline) {
    OwnHandBack& own = ownHandBack;
    if (!own.armed.exchange(false)) return;
    const int lock = ::open(own.lock.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (lock < 0) return;
    while (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
        if ((errno != EWOULDBLOCK && errno != EINTR) || msUntil(deadline) == 0) {
            ::close(lock);
            return;
        }
        const timespec pause{0, 20 * 1000 * 1000};
        ::nanosleep(&pause, nullptr);
    }
    size_t filled = 0;
    const int record = ::open(own.record.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (record >= 0) {
        while (filled < sizeof own.read) {
            const ssize_t n = ::read(record, own.read + filled, sizeof own.read - filled);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            filled += size_t(n);
        }
        ::close(record);
    }
    if (record >= 0 && filled == own.registered.size() && std::memcmp(own.read, own.registered.data(), filled) == 0) {
        ::unlink(own.temporary.c_str());
        const int fd = ::open(own.temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::fchmod(fd, 0600);
            const bool written = pelvane::PrivateFile::writeAll(fd, own.handedBack.data(), own.handedBack.size()) &&
                                 ::fsync(fd) == 0;
            const bool closed = ::close(fd) == 0;
            if (written && closed && ::rename(own.temporary.c_str(), own.record.c_str()) == 0) {
                const int folder = ::open(own.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                if (folder >= 0) {
                    ::fsync(folder);
                    ::close(folder);
                }
            } else {
                ::unlink(own.temporary.c_str());
            }
        }
    }
    ::close(lock);
}

// The signals that ask the program to end.
sigset_t terminationSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, signal);
    return set;
}

void restoreSignals() {
    for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) std::signal(signal, SIG_DFL);
    const sigset_t held = terminationSignals();
    ::sigprocmask(SIG_UNBLOCK, &held, nullptr);
}

// One byte to the watcher. A watcher that is gone never ends the program (no SIGPIPE).
bool tell(int fd, char byte) {
    ssize_t n = 0;
    do n = ::send(fd, &byte, 1, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return n == 1;
}

// What the watcher hears from the start.
enum class Heard { confirmed, leaving, ended, late };

// Tells the watcher that the start ends as asked and waits, until `deadline` at most, for its answer: it handed
// the record back ('k'), or it is ending a start that did not come up in time ('n'). False when it is gone or
// did not answer. Only async-signal-safe calls.
bool leaveWatcher(int fd, const timespec& deadline) {
    bool answered = false;
    if (tell(fd, 'q')) {
        for (;;) {
            pollfd entry{fd, POLLIN, 0};
            const int ready = ::poll(&entry, 1, msUntil(deadline));
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) break;
            char byte = 0;
            const ssize_t n = ::read(fd, &byte, 1);
            if (n < 0 && errno == EINTR) continue;
            answered = n == 1 && (byte == 'k' || byte == 'n');
            break;
        }
    }
    ::close(fd);
    return answered;
}

// The start ends as asked, whatever state its confirmation is in: the watcher hands the record back, or else the
// start does. Only async-signal-safe calls.
void leave() {
    const timespec deadline = after(handBackWaitMs);
    const int fd = watcherFd.exchange(-1);
    if (fd >= 0 && leaveWatcher(fd, deadline)) return;
    handBackOwn(deadline);
}

// A request to end while the program starts, before it handles one its own way: no fault of the version.
void endAsAsked(int signal) {
    leave();
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    ::sigaction(signal, &byDefault, nullptr);
    ::raise(signal);
}

[[noreturn]] void startCurrent(const QString& root, const QString& app) {
    restoreSignals();
    const QByteArray program = native(QDir(root).filePath("current/bin/" + app));
    const QByteArray name = native(app);
    char* const argv[] = {const_cast<char*>(name.constData()), nullptr};
    ::execv(program.constData(), argv);
    ::_exit(127);
}

// Waits for the start to confirm ("c" on the socket), to end as asked ("q"), to end otherwise (the socket
// closes) or to run out of time (then it is ended). A crash, an exit with an error or no confirmation in
// time puts the version before back and starts it; an end as asked hands the record back.
[[noreturn]] void watch(const QString& root, const InstallRoot::FirstStart& record, qint64 app, unsigned long long since,
                        int fd) {
    for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) std::signal(signal, SIG_IGN);
    const auto wait = [fd](const QDeadlineTimer& deadline) {
        for (;;) {
            pollfd entry{fd, POLLIN, 0};
            const qint64 left = deadline.remainingTime();
            const int ready = ::poll(&entry, 1, left < 0 ? -1 : int(std::min<qint64>(left, 1 << 30)));
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) return Heard::late;
            char byte = 0;
            const ssize_t n = ::read(fd, &byte, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return Heard::ended;
            if (byte == 'c') return Heard::confirmed;
            if (byte == 'q') return Heard::leaving;
        }
    };
    const Heard heard = wait(QDeadlineTimer(std::max(record.limitMs, 0)));
    if (heard == Heard::confirmed) ::_exit(0);
    if (heard == Heard::leaving) {
        // No fault of the version. The start waits for the answer before it ends, and otherwise hands the record
        // back itself.
        InstallRoot(root).handBack(record.version, app, since);
        tell(fd, 'k');
        ::_exit(0);
    }
    if (heard == Heard::late) {
        const auto endsWithin = [&wait, fd](int ms) {
            const QDeadlineTimer deadline(ms);
            for (;;) {
                const Heard next = wait(deadline);
                if (next == Heard::ended) return true;
                if (next == Heard::late) return false;
                // Too late to end as asked: nothing for the start to hand back.
                if (next == Heard::leaving) tell(fd, 'n');
            }
        };
        // Only the start watched: its socket may outlive it in a process it forked.
        const auto end = [app, since](int signal) {
            if (isRunning(app, since)) ::kill(pid_t(app), signal);
        };
        end(SIGTERM);
        if (!endsWithin(termGraceMs)) {
            end(SIGKILL);
            endsWithin(termGraceMs);
        }
    }
    const bool late = heard == Heard::late;
    const QString why = late ? InstallRoot::tooSlowText(record.version, record.limitMs, record.app, record.previous)
                             : InstallRoot::stoppedText(record.version, record.app, record.previous);
    const auto result = InstallRoot(root).rollBack(record.version, [app, since](const InstallRoot::FirstStart& now) {
        // Or no start is registered any more: another start of the version handed the record back.
        return (now.pid == app && now.since == since) || (now.pid == 0 && now.handedBack);
    }, why, !late, false);
    // Confirmed after all, or another start of the version took over.
    if (!result.acted || result.error) ::_exit(0);
    startCurrent(root, record.app);
}

}  // namespace

InstallRoot::InstallRoot(QString path) : path_(std::move(path)) {}

InstallRoot::Hold::Hold(const QString& folder) : fd_(openFolder(folder)) {
    if (fd_ >= 0 && !lockFile(fd_, LOCK_SH | LOCK_NB)) release();
}

InstallRoot::Hold::Hold(Hold&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

InstallRoot::Hold& InstallRoot::Hold::operator=(Hold&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

InstallRoot::Hold::~Hold() { release(); }

void InstallRoot::Hold::release() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

InstallRoot::Lock::Lock(const QString& root, int waitMs)
    : fd_(::open(native(QDir(root).filePath(".lock")).constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600)) {
    if (fd_ < 0) {
        error_ = systemError();
        return;
    }
    if (waitMs < 0) {
        held_ = lockFile(fd_, LOCK_EX);
        if (!held_) error_ = systemError();
        return;
    }
    const QDeadlineTimer deadline(waitMs);
    while (!(held_ = lockFile(fd_, LOCK_EX | LOCK_NB))) {
        if (errno != EWOULDBLOCK) {
            error_ = systemError();
            return;
        }
        if (deadline.hasExpired()) {
            error_ = QString("another process has held it for %1 seconds").arg(waitMs / 1000.0);
            return;
        }
        ::poll(nullptr, 0, 20);
    }
}

InstallRoot::Lock::~Lock() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<unsigned long long> InstallRoot::processStart(qint64 pid) { return startTime(pid); }

bool InstallRoot::isSafeVersionName(const QString& version) {
    // The whole name: "$" alone would also match before a final line feed.
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern("[0-9A-Za-z][0-9A-Za-z._+-]{0,63}"));
    return pattern.match(version).hasMatch() && version != "current" && !version.endsWith(".staging") &&
           !version.contains("..");
}

std::optional<QString> InstallRoot::rootFor(const QString& executablePath) {
    const QFileInfo executable(executablePath);
    QDir bin = executable.absoluteDir();
    if (bin.dirName() != "bin") return std::nullopt;
    QDir root = bin;
    if (!root.cdUp() || !root.cdUp()) return std::nullopt;
    if (!QFileInfo(root.filePath("current")).isSymLink()) return std::nullopt;
    return root.absolutePath();
}

std::optional<QString> InstallRoot::checkRelease(const QString& folder, const QString& appName, const QString& version) {
    // The program must be a file of the archive itself, not reached through a link.
    struct stat info {};
    const QDir release(folder);
    if (::lstat(native(release.filePath("bin")).constData(), &info) != 0 || !S_ISDIR(info.st_mode)) return noProgram;
    if (::lstat(native(release.filePath("bin/" + appName)).constData(), &info) != 0 || !S_ISREG(info.st_mode) ||
        !(info.st_mode & S_IXUSR)) {
        return noProgram;
    }
    const auto file =
        pelvane::PrivateFile::read(release.filePath("VERSION"), 256, pelvane::PrivateFile::HardLinks::allow);
    if (file.status != pelvane::PrivateFile::ReadResult::Status::ok) {
        return QStringLiteral("The update doesn't say which version it is, so it was not installed.");
    }
    const QString named = QString::fromUtf8(file.bytes).trimmed();
    if (named != version) {
        return QString("The update is version %1, not %2 as the feed says, so it was not installed.").arg(shortName(named), version);
    }
    return std::nullopt;
}

std::optional<QString> InstallRoot::extract(const QString& archivePath, const QString& destination, qint64 maxBytes,
                                           bool* itemFault) {
    // What the archive holds is at fault unless this machine failed (no room, no access).
    if (itemFault) *itemFault = true;
    const auto machineFailed = [itemFault] {
        const QString message = "Couldn't unpack the update: " + systemError();
        if (itemFault) *itemFault = false;
        return message;
    };
    // The destination is new, or an empty folder made for it.
    if (::mkdir(QFile::encodeName(destination).constData(), 0700) != 0) {
        const int error = errno;
        const QFileInfo existing(destination);
        if (error != EEXIST || existing.isSymLink() || !existing.isDir() || !QDir(destination).isEmpty()) {
            errno = error;
            return machineFailed();
        }
    }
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
    // Every entry costs a block, and a file what it reaches to, holes included.
    qint64 budget = maxBytes;
    const QString tooLarge = QString("The update unpacks to more than %1 MB, far more than its download, so it was "
                                     "not installed.").arg(maxBytes >> 20);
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
        const QString unsafe = "The update holds an unsafe path: " + shortName(name);
        budget -= 512;
        if (budget < 0) return done(tooLarge);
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
            return done(machineFailed());
        }
        switch (archive_entry_filetype(entry)) {
        case AE_IFDIR:
            if (::mkdir(nativePath.constData(), 0700) != 0 && errno != EEXIST) {
                return done(machineFailed());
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
                return done(machineFailed());
            }
            links.insert(relative);
            break;
        }
        case AE_IFREG: {
            const mode_t mode = (archive_entry_perm(entry) & 0100) ? 0700 : 0600;
            const int fd = ::open(nativePath.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
            if (fd < 0) return done(machineFailed());
            const void* block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            int read = ARCHIVE_OK;
            bool written = true;
            bool withinBudget = true;
            qint64 end = 0;
            while ((read = archive_read_data_block(a, &block, &size, &offset)) == ARCHIVE_OK) {
                if (offset < 0 || offset > maxBytes || qint64(size) > maxBytes || offset + qint64(size) > end + budget) {
                    withinBudget = false;
                    break;
                }
                budget -= std::max<qint64>(0, offset + qint64(size) - end);
                end = std::max<qint64>(end, offset + qint64(size));
                if (::lseek(fd, off_t(offset), SEEK_SET) < 0 || !pelvane::PrivateFile::writeAll(fd, static_cast<const char*>(block), size)) {
                    written = false;
                    break;
                }
            }
            const bool closed = ::fsync(fd) == 0 && ::close(fd) == 0;
            if (!withinBudget) return done(tooLarge);
            if (!written || !closed) return done(machineFailed());
            if (read != ARCHIVE_EOF) {
                return done(QString("Couldn't unpack the update: %1").arg(QString::fromUtf8(archive_error_string(a))));
            }
            break;
        }
        default: return done(unsafe);
        }
    }
    // Each link is judged by where it finally leads, through every other link, not by its own text.
    const QString inside = resolvedPath(destination);
    for (const QString& link : std::as_const(links)) {
        const QString resolved = resolvedPath(root.filePath(link));
        if (resolved.isEmpty() || (resolved != inside && !resolved.startsWith(inside + '/'))) {
            return done("The update holds a link that leads outside it: " + shortName(link));
        }
    }
    return done(std::nullopt);
}

std::optional<QString> InstallRoot::swapCurrent(const QString& root, const QString& version) {
    const QByteArray next = native(QDir(root).filePath("current.new"));
    const QByteArray current = native(QDir(root).filePath("current"));
    ::unlink(next.constData());
    if (::symlink(native(version).constData(), next.constData()) != 0 || ::rename(next.constData(), current.constData()) != 0) {
        const QString error = "Couldn't switch to the new version: " + systemError();
        ::unlink(next.constData());
        return error;
    }
    return std::nullopt;
}

bool InstallRoot::isHeld(const QString& folder) {
    const int fd = openFolder(folder);
    if (fd < 0) return false;
    const bool held = !lockFile(fd, LOCK_EX | LOCK_NB) && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

QString InstallRoot::currentVersion() const {
    char target[512];
    const ssize_t n = ::readlink(native(QDir(path_).filePath("current")).constData(), target, sizeof target);
    if (n <= 0 || size_t(n) >= sizeof target) return {};
    return QFileInfo(QFile::decodeName(QByteArray(target, int(n)))).fileName();
}

std::optional<InstallRoot::FirstStart> InstallRoot::firstStart() const {
    const auto file = pelvane::PrivateFile::readOwn(QDir(path_).filePath(recordName), maxRecordBytes,
                                                     pelvane::PrivateFile::HardLinks::allow);
    if (file.status != pelvane::PrivateFile::ReadResult::Status::ok) return std::nullopt;
    const QJsonObject object = QJsonDocument::fromJson(file.bytes).object();
    FirstStart record;
    record.version = object.value("version").toString();
    record.previous = object.value("previous").toString();
    record.app = object.value("app").toString();
    record.item = object.value("item").toString();
    record.limitMs = object.value("limitMs").toInt();
    // Anything but a process id, however large, is no start registered.
    const double pid = object.value("pid").toDouble();
    record.pid = pid >= 1 && pid <= double(std::numeric_limits<pid_t>::max()) ? qint64(pid) : 0;
    record.since = object.value("since").toString().toULongLong();
    record.rolledBack = object.value("rolledBack").toBool();
    record.why = object.value("why").toString().left(1000);
    record.itemFault = object.value("itemFault").toBool();
    record.handedBack = object.value("handedBack").toBool();
    if (!isSafeVersionName(record.version) || !isSafeVersionName(record.previous) || record.app.isEmpty() ||
        record.app.contains('/')) {
        return std::nullopt;
    }
    return record;
}

bool InstallRoot::writeRecord(const FirstStart& record, QString* error) const {
    return pelvane::PrivateFile::write(QDir(path_).filePath(recordName), recordBytes(record), error, ".aside");
}

void InstallRoot::removeRecord() const { QFile::remove(QDir(path_).filePath(recordName)); }

void InstallRoot::clearLeftovers(const QString& running) const {
    Lock lock(path_);
    const QDir root(path_);
    // A switch is made under the lock: a link beside `current` now is a leftover.
    QFile::remove(root.filePath("current.new"));
    const QString current = currentVersion();
    for (const QFileInfo& entry : root.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks | QDir::Hidden)) {
        const QString name = entry.fileName();
        if (name.endsWith(".staging") || name.startsWith(".removing-")) {
            discardLocked(path_, name);
        } else if (isSafeVersionName(name) && !current.isEmpty() && name != current && name != running &&
                   ReleaseVersion::compare(name, current) > 0) {
            // Unpacked but never switched to (a kill before the switch), or switched away from (a rollback).
            discardLocked(path_, name);
        }
    }
}

void InstallRoot::removeOlderThan(const QString& keepNew, const QString& keepPrevious) const {
    Lock lock(path_);
    for (const QFileInfo& entry : QDir(path_).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks)) {
        const QString name = entry.fileName();
        if (name == keepNew || name == keepPrevious || !isSafeVersionName(name)) continue;
        if (ReleaseVersion::compare(name, keepPrevious) < 0) discardLocked(path_, name);
    }
}

void InstallRoot::discard(const QString& name) const {
    Lock lock(path_);
    discardLocked(path_, name);
}

std::optional<QString> InstallRoot::makeStaging(const QString& version, Hold& hold) const {
    Lock lock(path_);
    const QString name = version + ".staging";
    const QString staging = QDir(path_).filePath(name);
    struct stat info {};
    if (::lstat(native(staging).constData(), &info) == 0) {
        if (isHeld(staging)) return QString("Another copy is installing version %1 right now. Try again once it's done.").arg(version);
        discardLocked(path_, name);
    }
    if (::mkdir(native(staging).constData(), 0700) != 0) return "Couldn't unpack the update: " + systemError();
    hold = Hold(staging);
    return std::nullopt;
}

std::optional<QString> InstallRoot::placeStaging(const QString& version, const QString& appName, Hold& hold) const {
    Lock lock(path_);
    const QString staging = QDir(path_).filePath(version + ".staging");
    const QString target = QDir(path_).filePath(version);
    struct stat info {};
    if (::lstat(native(target).constData(), &info) == 0) {
        const bool inUse = isHeld(target) || currentVersion() == version;
        if (inUse && !checkRelease(target, appName, version)) {
            // The same version, whole, that another copy runs or waits to switch to: it stays as it is.
            hold.release();
            pelvane::PrivateFile::removeTree(staging);
            hold = Hold(target);
            return std::nullopt;
        }
        if (isHeld(target)) return QString("Another copy is using version %1, so it couldn't be replaced.").arg(version);
        discardLocked(path_, version);
    }
    if (::rename(native(staging).constData(), native(target).constData()) != 0) {
        return "Couldn't put the update in place: " + systemError();
    }
    // The hold moves with the folder.
    return std::nullopt;
}

std::optional<QString> InstallRoot::switchTo(const QString& version, const QString& appName, const QString& item,
                                             int startLimitMs, QString* previous) const {
    Lock lock(path_);
    // Another copy's cleanup or a user may have removed or emptied it since it was unpacked.
    if (checkRelease(QDir(path_).filePath(version), appName, version)) return folderText(version);
    const QString before = currentVersion();
    if (previous) *previous = before;
    FirstStart record;
    record.version = version;
    record.previous = before;
    record.app = appName;
    record.item = item;
    record.limitMs = startLimitMs;
    // The record comes first, so that every start through the new `current` finds it, even one that does
    // not wait for the lock. Unwatched, a version that does not come up would stay.
    QString error;
    if (before.isEmpty() || !writeRecord(record, &error)) {
        return "Couldn't switch to the new version: " + (error.isEmpty() ? QStringLiteral("no version runs now") : error);
    }
    if (const auto failed = swapCurrent(path_, version)) {
        removeRecord();
        return failed;
    }
    return std::nullopt;
}

InstallRoot::RollBack InstallRoot::rollBack(const QString& version, const std::function<bool(const FirstStart&)>& stillWaiting,
                                            const QString& why, bool itemFault, bool told) const {
    Lock lock(path_);
    RollBack result;
    const auto record = firstStart();
    if (!record || record->version != version || record->rolledBack || !stillWaiting(*record)) return result;
    result.acted = true;
    result.record = *record;
    if (checkRelease(QDir(path_).filePath(record->previous), record->app, record->previous)) {
        result.error = QString("Version %1 didn't come up, and going back to version %2 failed: its folder is missing or "
                               "incomplete.").arg(version, record->previous);
    } else if (const auto error = swapCurrent(path_, record->previous)) {
        result.error = QString("Version %1 didn't come up, and going back to version %2 failed. %3").arg(version, record->previous, *error);
    }
    if (result.error) {
        removeRecord();
        return result;
    }
    // A folder that is gone or emptied says nothing of what the item holds.
    result.record.itemFault = itemFault && !checkRelease(QDir(path_).filePath(version), record->app, version);
    result.record.rolledBack = true;
    result.record.why = why;
    if (told || !writeRecord(result.record, nullptr)) removeRecord();
    return result;
}

std::optional<InstallRoot::FirstStart> InstallRoot::takeRollback(const QString& running) const {
    Lock lock(path_);
    auto record = firstStart();
    if (!record || !record->rolledBack || record->previous != running) return std::nullopt;
    removeRecord();
    return record;
}

void InstallRoot::confirm(const QString& version) const {
    Lock lock(path_);
    const auto record = firstStart();
    if (record && record->version == version && !record->rolledBack) removeRecord();
}

void InstallRoot::handBack(const QString& version, qint64 pid, unsigned long long since) const {
    Lock lock(path_);
    auto record = firstStart();
    if (!record || record->version != version || record->rolledBack || record->pid != pid || record->since != since) return;
    record->pid = 0;
    record->since = 0;
    record->handedBack = true;
    writeRecord(*record, nullptr);
}

QString InstallRoot::stoppedText(const QString& version, const QString& app, const QString& previous) {
    return QString("Version %1 stopped right after it started, so %2 went back to version %3.").arg(version, app, previous);
}

QString InstallRoot::tooSlowText(const QString& version, int limitMs, const QString& app, const QString& previous) {
    return QString("Version %1 didn't finish starting within %2 seconds, so %3 went back to version %4.")
        .arg(version, QString::number(limitMs / 1000.0), app, previous);
}

void InstallRoot::atStart(const QString& appName, const QString& runningVersion) {
    char* resolved = ::realpath("/proc/self/exe", nullptr);
    if (!resolved) return;
    const QString executable = QFile::decodeName(resolved);
    std::free(resolved);
    const auto rootPath = rootFor(executable);
    if (!rootPath) return;
    // Kept for the life of the process: no other copy removes the version that runs.
    static Hold own(QFileInfo(executable).absoluteDir().absolutePath() + "/..");
    const InstallRoot root(*rootPath);
    const auto watchesThis = [&](const std::optional<FirstStart>& record) {
        return record && !record->rolledBack && record->version == runningVersion && record->app == appName;
    };
    // The record is written before `current` names its version: a start with nothing to watch need not wait.
    if (!watchesThis(root.firstStart())) return;
    std::optional<FirstStart> record;
    bool earlierEnded = false;
    // Termination signals wait from the registration until the watcher can be told (see endAsAsked).
    const sigset_t termination = terminationSignals();
    sigset_t unblocked;
    ::sigprocmask(SIG_BLOCK, nullptr, &unblocked);
    const auto letThrough = qScopeGuard([&unblocked] { ::sigprocmask(SIG_SETMASK, &unblocked, nullptr); });
    {
        Lock lock(*rootPath, startLockWaitMs);
        if (!lock.held()) {
            pelvane::appLog("Updates").error("The install folder's lock (%s/.lock) isn't free: %s. This start goes on without "
                                             "changing the folder.", qPrintable(*rootPath), qPrintable(lock.error()));
            // Unwatched, it still confirms once the lock is free: the copy that switched waits for that.
            watched = {*rootPath, runningVersion};
            return;
        }
        record = root.firstStart();
        if (!watchesThis(record)) return;
        earlierEnded = record->pid != 0 && !isRunning(record->pid, record->since);
        if (!earlierEnded) {
            // The first start, or another start of the version while one runs: the newest is watched.
            ::sigprocmask(SIG_BLOCK, &termination, nullptr);
            record->pid = ::getpid();
            record->since = startTime(record->pid).value_or(0);
            record->handedBack = false;
            if (!root.writeRecord(*record, nullptr)) return;
            prepareHandBack(*rootPath, *record);
        }
    }
    if (earlierEnded) {
        // An earlier start of this version ended without confirming, and nothing put the version before back.
        const auto rolled = root.rollBack(runningVersion, [earlier = *record](const FirstStart& now) {
            return now.pid == earlier.pid && now.since == earlier.since;
        }, stoppedText(runningVersion, record->app, record->previous), false, false);
        if (rolled.acted && !rolled.error) {
            own.release();
            startCurrent(*rootPath, record->app);
        }
        return;
    }
    watched = {*rootPath, runningVersion};
    int fds[2];
    // Without a watcher (no socket or process to be had) the start still confirms, or hands the record back.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
        const pid_t child = ::fork();
        if (child == 0) {
            // Detached from this process, so that it is not left for it to reap.
            ::setsid();
            if (::fork() != 0) ::_exit(0);
            ::close(fds[1]);
            watch(*rootPath, *record, record->pid, record->since, fds[0]);
        }
        ::close(fds[0]);
        if (child > 0) {
            while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {}
            watcherFd = fds[1];
        } else {
            ::close(fds[1]);
        }
    }
    // Until the program handles them its own way (which calls leaveStart).
    struct sigaction action {};
    action.sa_handler = endAsAsked;
    action.sa_mask = termination;
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal, &action, nullptr);
}

void InstallRoot::confirmStart() {
    if (watched.root.isEmpty()) return;
    QThreadPool::globalInstance()->start([confirming = std::exchange(watched, Watched{})] {
        InstallRoot(confirming.root).confirm(confirming.version);
        // Only now is there nothing left to hand back: until the record is gone, an end as asked must reach the
        // watcher, however long the lock keeps the confirmation waiting.
        ownHandBack.armed = false;
        const int fd = watcherFd.exchange(-1);
        if (fd < 0) return;
        tell(fd, 'c');
        ::close(fd);
    });
}

void InstallRoot::leaveStart() { leave(); }

}  // namespace halvor
