#include "HalvorUpdates/FirstStartWatch.h"

#include "HalvorUpdates/InstallRoot.h"
#include "Platform/BusNotice.h"
#include "Platform/Log.h"
#include "Platform/PrivateFile.h"
#include "Platform/TerminationSignals.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QThreadPool>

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

using Record = FirstStartWatch::Record;

const QString recordName = QStringLiteral(".first-start");
constexpr qint64 maxRecordBytes = 16 * 1024;
// A hung start is asked to end, then ended.
constexpr int termGraceMs = 5000;
// How long a start waits for the root's lock. A start that ends as asked waits for its watcher to hand the record
// back, and then for the lock to do so itself, before it leaves its note instead.
constexpr int startLockWaitMs = 5000;
constexpr int watcherAnswerWaitMs = 3000;
constexpr int ownLockWaitMs = 1000;
// How long the notice of a failed rollback may take; the root's lock is held meanwhile.
constexpr int noticeWaitMs = 2000;

QByteArray native(const QString& path) { return QFile::encodeName(path); }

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

QByteArray recordBytes(const Record& record) {
    const QJsonObject object{
        {"version", record.version},  {"previous", record.previous},     {"app", record.app},
        {"item", record.item},        {"limitMs", record.limitMs},       {"pid", double(record.pid)},
        {"since", QString::number(record.since)}, {"rolledBack", record.rolledBack}, {"why", record.why},
        {"itemFault", record.itemFault},          {"handedBack", record.handedBack},
        {"backFailed", record.backFailed},       {"failureTold", record.failureTold},
    };
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// The note of a start that ended as asked and could not hand the record back: named after its process id, and
// naming its version, process id and start time, so that a later process with the same id is never taken for it.
QString noteName(qint64 pid) { return QString("%1.%2.ended-as-asked").arg(recordName).arg(pid); }
QByteArray noteText(const QString& version, qint64 pid, unsigned long long since) {
    return QString("%1 %2 %3\n").arg(version).arg(pid).arg(since).toUtf8();
}

// Whether the start `pid` (started at `since`) of `version` ended as asked: its note is there, a file of ours.
bool leftNote(const QString& root, const QString& version, qint64 pid, unsigned long long since) {
    if (pid <= 0) return false;
    const auto note = pelvane::PrivateFile::readOwn(QDir(root).filePath(noteName(pid)), 256,
                                                    pelvane::PrivateFile::HardLinks::refuse);
    return note.status == pelvane::PrivateFile::ReadResult::Status::ok && note.bytes == noteText(version, pid, since);
}

// Under the lock, once the record changed: every note (with what an interrupted write of one left) says nothing
// any more, also one of an earlier process with the id and start time of the start the record now names. Links
// go as links.
void removeNotes(const QString& root) {
    const QDir folder(root);
    for (const QString& name : folder.entryList({recordName + ".*.ended-as-asked*"}, QDir::Files | QDir::System | QDir::Hidden)) {
        ::unlink(native(folder.filePath(name)).constData());
    }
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

// Whether the watcher said that the start is too late ('n', unread): it says so at its deadline, before it decides
// under the lock and asks the start to end, so a confirmation that takes the lock after that confirms nothing,
// whichever thread the request to end reaches and however late that thread takes it up.
bool watcherGaveUp() {
    const int fd = watcherFd.load();
    char byte = 0;
    return fd >= 0 && ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 1 && byte == 'n';
}

// A watched start's own hand back of the record, for when its watcher cannot make it (killed, or no answer in
// time). Everything is prepared at registration, so that it also runs from a signal handler. A start that could
// not register only leaves its note, for the copy that launched it.
struct OwnHandBack {
    std::atomic<bool> armed{false};
    bool noteOnly = false;
    std::string root;
    std::string lock;
    std::string record;
    std::string temporary;
    std::string registered;  // the record as this start wrote it
    std::string handedBack;  // the same record with no start registered
    std::string note;        // where the start's note goes when the lock is busy, and what it says
    std::string noteTemporary;
    std::string noteText;
    char read[maxRecordBytes + 1];
};
OwnHandBack ownHandBack;

void prepareHandBack(const QString& root, const Record& registered, bool noteOnly) {
    OwnHandBack& own = ownHandBack;
    own.noteOnly = noteOnly;
    own.root = native(root).toStdString();
    own.lock = native(QDir(root).filePath(".lock")).toStdString();
    own.record = native(QDir(root).filePath(recordName)).toStdString();
    // Named as the other temporaries of PrivateFile are.
    const auto temporaryOf = [](const std::string& name) {
        static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
        std::string temporary = name + '.';
        for (int i = 0; i < 6; ++i) temporary += alphabet[QRandomGenerator::global()->bounded(int(sizeof alphabet - 1))];
        return temporary;
    };
    own.temporary = temporaryOf(own.record);
    own.note = native(QDir(root).filePath(noteName(registered.pid))).toStdString();
    own.noteTemporary = temporaryOf(own.note);
    own.noteText = noteText(registered.version, registered.pid, registered.since).toStdString();
    own.registered = recordBytes(registered).toStdString();
    Record handedBack = registered;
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

// Puts the bytes at `path` in one rename of a new 0600 file `temporary` beside it: a link at the name is replaced,
// never followed. Only async-signal-safe calls.
void replaceFile(const std::string& folder, const std::string& path, const std::string& temporary, const std::string& bytes) {
    ::unlink(temporary.c_str());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    ::fchmod(fd, 0600);
    const bool written = pelvane::PrivateFile::writeAll(fd, bytes.data(), bytes.size()) && ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    if (!written || !closed || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return;
    }
    const int at = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (at >= 0) {
        ::fsync(at);
        ::close(at);
    }
}

// Hands the record back as the watcher does (no start registered, the next one watched), while it is exactly as
// this start registered it: a record confirmed, handed back or taken by another start since then stays. Waits
// for the root's lock until `deadline` at most; while another process keeps it, leaves the start's note instead,
// which tells every later reader of the record the same. Once only; only async-signal-safe calls.
void handBackOwn(const timespec& deadline) {
    OwnHandBack& own = ownHandBack;
    if (!own.armed.exchange(false)) return;
    if (own.noteOnly) {
        replaceFile(own.root, own.note, own.noteTemporary, own.noteText);
        return;
    }
    const int lock = ::open(own.lock.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (lock < 0) {
        replaceFile(own.root, own.note, own.noteTemporary, own.noteText);
        return;
    }
    while (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
        if ((errno != EWOULDBLOCK && errno != EINTR) || msUntil(deadline) == 0) {
            ::close(lock);
            replaceFile(own.root, own.note, own.noteTemporary, own.noteText);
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
        replaceFile(own.root, own.record, own.temporary, own.handedBack);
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
    // One the program found ignored, the version started in its place finds ignored too.
    for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGPIPE})
        std::signal(signal, pelvane::ignoredAtStart(signal) ? SIG_IGN : SIG_DFL);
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
// the record back ('k'), or it is ending a start that did not come up in time ('n', which it also says at its
// deadline). False when it is gone or did not answer. Only async-signal-safe calls.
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
// start does, or leaves its note. Only async-signal-safe calls.
void leave() {
    const int fd = watcherFd.exchange(-1);
    if (fd >= 0 && leaveWatcher(fd, after(watcherAnswerWaitMs))) return;
    handBackOwn(after(ownLockWaitMs));
}

// A request to end while the program starts, before it handles one its own way: no fault of the version, and
// nothing of the program's to save yet, so it ends by its own exit.
void endAsAsked(int) {
    leave();
    ::_exit(0);
}

// Until the program handles them its own way (which calls leaveStart). One ignored at the start stays ignored.
void handleTermination() {
    struct sigaction action {};
    action.sa_handler = endAsAsked;
    action.sa_mask = terminationSignals();
    for (int signal : {SIGTERM, SIGINT, SIGHUP})
        if (!pelvane::ignoredAtStart(signal)) ::sigaction(signal, &action, nullptr);
}

[[noreturn]] void startCurrent(const QString& root, const QString& app) {
    restoreSignals();
    const QByteArray program = native(QDir(root).filePath("current/bin/" + app));
    const QByteArray name = native(app);
    char* const argv[] = {const_cast<char*>(name.constData()), nullptr};
    ::execv(program.constData(), argv);
    ::_exit(127);
}

// Going back failed: told in a notice now, since nothing may ever start that would. Once, as the record keeps it;
// when the record could not keep the failure (a full disk), it is tried again at every start, and told each time.
void tellFailed(const QString& root, const FirstStartWatch::RollBack& result, int lockWaitMs) {
    if (!result.acted || !result.error) return;
    if (result.errorKept) FirstStartWatch(root).tellFailedRollback(result.record.version, lockWaitMs);
    else pelvane::postBusNotice(result.record.app, FirstStartWatch::failedTitle(), *result.error, noticeWaitMs);
}

// After the watcher's rollback: the version before starts and tells the user, or, when going back failed, the
// watcher tells it.
[[noreturn]] void goBack(const QString& root, const Record& record, const FirstStartWatch::RollBack& result) {
    tellFailed(root, result, -1);
    if (!result.acted || result.error) ::_exit(0);
    startCurrent(root, record.app);
}

// Waits for the start to confirm ("c" on the socket), to end as asked ("q"), to end otherwise (the socket
// closes) or to run out of time (then it is ended). A crash, an exit with an error or no confirmation in
// time puts the version before back and starts it; an end as asked hands the record back.
[[noreturn]] void watch(const QString& root, const Record& record, qint64 app, unsigned long long since,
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
        FirstStartWatch(root).handBack(record.version, app, since);
        tell(fd, 'k');
        ::_exit(0);
    }
    // Or no start is registered any more: another start of the version handed the record back.
    const auto stillWaiting = [app, since](const Record& now) {
        return (now.pid == app && now.since == since) || (now.pid == 0 && now.handedBack);
    };
    if (heard == Heard::late) {
        // Said first, so that a confirmation that takes the lock from now on confirms nothing, whichever thread of
        // the start the request to end reaches and however late. Then decided under the lock before the start is
        // ended: a confirmation that came first keeps the version and its start runs on; otherwise the version is
        // rolled back. While the lock stays busy (the start may hold it, hung), the start is ended first.
        tell(fd, 'n');
        const QString why = FirstStartWatch::tooSlowText(record.version, record.limitMs, record.app, record.previous);
        auto result = FirstStartWatch(root).rollBack(record.version, stillWaiting, why, false, false, termGraceMs);
        if (!result.busy && !result.acted) ::_exit(0);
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
        // While the lock stayed busy: a confirmation that took it before the start was told has confirmed (it says
        // so once it let go of the lock), and its start runs on.
        if (result.busy) {
            const Heard said = wait(QDeadlineTimer(0));
            if (said == Heard::confirmed) ::_exit(0);
            if (said == Heard::leaving) tell(fd, 'n');
        }
        end(SIGTERM);
        if (!endsWithin(termGraceMs)) {
            end(SIGKILL);
            endsWithin(termGraceMs);
        }
        if (result.busy) result = FirstStartWatch(root).rollBack(record.version, stillWaiting, why, false, false);
        goBack(root, record, result);
    }
    // Confirmed after all, or another start of the version took over.
    goBack(root, record, FirstStartWatch(root).rollBack(record.version, stillWaiting,
        FirstStartWatch::stoppedText(record.version, record.app, record.previous), true, false));
}

}  // namespace

FirstStartWatch::FirstStartWatch(QString root) : root_(std::move(root)) {}

std::optional<unsigned long long> FirstStartWatch::processStart(qint64 pid) { return startTime(pid); }

std::optional<Record> FirstStartWatch::record() const {
    const auto file = pelvane::PrivateFile::readOwn(QDir(root_).filePath(recordName), maxRecordBytes,
                                                     pelvane::PrivateFile::HardLinks::allow);
    if (file.status != pelvane::PrivateFile::ReadResult::Status::ok) return std::nullopt;
    const QJsonObject object = QJsonDocument::fromJson(file.bytes).object();
    Record found;
    found.version = object.value("version").toString();
    found.previous = object.value("previous").toString();
    found.app = object.value("app").toString();
    found.item = object.value("item").toString();
    found.limitMs = object.value("limitMs").toInt();
    // Anything but a process id, however large, is no start registered.
    const double pid = object.value("pid").toDouble();
    found.pid = pid >= 1 && pid <= double(std::numeric_limits<pid_t>::max()) ? qint64(pid) : 0;
    found.since = object.value("since").toString().toULongLong();
    found.rolledBack = object.value("rolledBack").toBool();
    found.why = object.value("why").toString().left(1000);
    found.itemFault = object.value("itemFault").toBool();
    found.handedBack = object.value("handedBack").toBool();
    found.backFailed = found.rolledBack && object.value("backFailed").toBool();
    found.failureTold = found.backFailed && object.value("failureTold").toBool();
    if (!InstallRoot::isSafeVersionName(found.version) || !InstallRoot::isSafeVersionName(found.previous) ||
        found.app.isEmpty() || found.app.contains('/')) {
        return std::nullopt;
    }
    // The start it names ended as asked while the lock was busy: handed back, as the next change under the lock
    // writes it.
    if (!found.rolledBack && leftNote(root_, found.version, found.pid, found.since)) {
        found.pid = 0;
        found.since = 0;
        found.handedBack = true;
    }
    return found;
}

bool FirstStartWatch::writeLocked(const Record& record, QString* error) const {
    if (!pelvane::PrivateFile::write(QDir(root_).filePath(recordName), recordBytes(record), error, ".aside")) return false;
    removeNotes(root_);
    return true;
}

void FirstStartWatch::removeLocked() const {
    QFile::remove(QDir(root_).filePath(recordName));
    removeNotes(root_);
}

FirstStartWatch::RollBack FirstStartWatch::rollBack(const QString& version, const std::function<bool(const Record&)>& stillWaiting,
                                                    const QString& why, bool itemFault, bool told, int lockWaitMs) const {
    InstallRoot::Lock lock(root_, lockWaitMs);
    RollBack result;
    if (lockWaitMs >= 0 && !lock.held()) {
        result.busy = true;
        return result;
    }
    const auto found = record();
    if (!found || found->version != version || found->rolledBack || !stillWaiting(*found)) return result;
    result.acted = true;
    result.record = *found;
    // What failed, which version is left and what to do.
    const auto failed = [&](const QString& how) {
        return QString("Version %1 didn't come up, and going back to version %2 failed%3 %4 stays at version %1; to "
                       "repair it, install %4 again with “make install”.").arg(version, found->previous, how, found->app);
    };
    if (InstallRoot::checkRelease(QDir(root_).filePath(found->previous), found->app, found->previous)) {
        result.error = failed(": its folder is missing or incomplete.");
    } else if (const auto error = InstallRoot::swapCurrent(root_, found->previous)) {
        result.error = failed(". " + *error + ".");
    }
    if (result.error) {
        // No confirmation of the version: the record stays given up on, so that no start of it is watched any
        // more, and says what failed to whichever version runs next. Unwritten (a full disk), it stays as it was,
        // and the next start of the version tries again.
        Record failed = *found;
        failed.rolledBack = true;
        failed.backFailed = true;
        failed.itemFault = false;
        failed.why = *result.error;
        if (told) removeLocked();
        else result.errorKept = writeLocked(failed, nullptr);
        return result;
    }
    // A folder that is gone or emptied says nothing of what the item holds.
    result.record.itemFault = itemFault && !InstallRoot::checkRelease(QDir(root_).filePath(version), found->app, version);
    result.record.rolledBack = true;
    result.record.why = why;
    if (told || !writeLocked(result.record, nullptr)) removeLocked();
    return result;
}

std::optional<Record> FirstStartWatch::takeRollback(const QString& running) const {
    InstallRoot::Lock lock(root_, -1, InstallRoot::Lock::Quit::givesUp);
    if (!lock.held()) return std::nullopt;
    auto found = record();
    if (!found || !found->rolledBack || (found->previous != running && !(found->backFailed && found->version == running))) {
        return std::nullopt;
    }
    removeLocked();
    return found;
}

void FirstStartWatch::tellFailedRollback(const QString& running, int lockWaitMs) const {
    InstallRoot::Lock lock(root_, lockWaitMs);
    if (!lock.held()) return;
    auto found = record();
    if (!found || !found->backFailed || found->failureTold || (found->version != running && found->previous != running)) return;
    if (!pelvane::postBusNotice(found->app, failedTitle(), found->why, noticeWaitMs)) return;
    found->failureTold = true;
    writeLocked(*found, nullptr);
}

bool FirstStartWatch::confirm(const QString& version) const {
    InstallRoot::Lock lock(root_, -1, InstallRoot::Lock::Quit::givesUp);
    // Asked to end before its confirmation took effect: it ends unconfirmed, as asked.
    if (!lock.held() || pelvane::terminationCaught() || watcherGaveUp()) return false;
    const auto found = record();
    if (found && found->version == version && !found->rolledBack) removeLocked();
    return true;
}

bool FirstStartWatch::endedAsAsked(const QString& version, qint64 pid, unsigned long long since) const {
    return leftNote(root_, version, pid, since);
}

void FirstStartWatch::handBack(const QString& version, qint64 pid, unsigned long long since) const {
    InstallRoot::Lock lock(root_);
    auto found = record();
    if (!found || found->version != version || found->rolledBack || found->pid != pid || found->since != since) return;
    found->pid = 0;
    found->since = 0;
    found->handedBack = true;
    writeLocked(*found, nullptr);
}

QString FirstStartWatch::stoppedText(const QString& version, const QString& app, const QString& previous) {
    return QString("Version %1 stopped right after it started, so %2 went back to version %3.").arg(version, app, previous);
}

QString FirstStartWatch::failedTitle() { return QStringLiteral("Couldn't install the update"); }

QString FirstStartWatch::tooSlowText(const QString& version, int limitMs, const QString& app, const QString& previous) {
    return QString("Version %1 didn't finish starting within %2 seconds, so %3 went back to version %4.")
        .arg(version, QString::number(limitMs / 1000.0), app, previous);
}

void FirstStartWatch::atStart(const QString& appName, const QString& runningVersion) {
    char* resolved = ::realpath("/proc/self/exe", nullptr);
    if (!resolved) return;
    const QString executable = QFile::decodeName(resolved);
    std::free(resolved);
    const auto rootPath = InstallRoot::rootFor(executable);
    if (!rootPath) return;
    // Kept for the life of the process: no other copy removes the version that runs.
    static InstallRoot::Hold own(QFileInfo(executable).absoluteDir().absolutePath() + "/..");
    const FirstStartWatch root(*rootPath);
    const auto watchesThis = [&](const std::optional<Record>& record) {
        return record && !record->rolledBack && record->version == runningVersion && record->app == appName;
    };
    // The record is written before `current` names its version: a start with nothing to watch need not wait.
    const auto found = root.record();
    // Going back failed, and no notice said so yet: told before anything else, however this start ends.
    if (found && found->backFailed && !found->failureTold && found->app == appName &&
        (found->version == runningVersion || found->previous == runningVersion)) {
        root.tellFailedRollback(runningVersion, startLockWaitMs);
    }
    if (!watchesThis(found)) return;
    std::optional<Record> record;
    bool earlierEnded = false;
    // Termination signals wait, from before the wait for the lock, until the start can end as asked (see
    // endAsAsked): an end asked for meanwhile is no failure either.
    const sigset_t termination = terminationSignals();
    sigset_t unblocked;
    ::sigprocmask(SIG_BLOCK, &termination, &unblocked);
    const auto letThrough = qScopeGuard([&unblocked] { ::sigprocmask(SIG_SETMASK, &unblocked, nullptr); });
    {
        InstallRoot::Lock lock(*rootPath, startLockWaitMs);
        if (!lock.held()) {
            pelvane::appLog("Updates").error("The install folder's lock (%s/.lock) isn't free: %s. This start goes on without "
                                             "changing the folder.", qPrintable(*rootPath), qPrintable(lock.error()));
            // Unwatched, it still confirms once the lock is free: the copy that switched waits for that. Should it
            // end as asked before, it leaves its note, which that copy reads for the start it launched.
            watched = {*rootPath, runningVersion};
            Record unregistered;
            unregistered.version = runningVersion;
            unregistered.pid = ::getpid();
            unregistered.since = startTime(unregistered.pid).value_or(0);
            prepareHandBack(*rootPath, unregistered, true);
            handleTermination();
            return;
        }
        record = root.record();
        if (!watchesThis(record)) return;
        earlierEnded = record->pid != 0 && !isRunning(record->pid, record->since);
        if (!earlierEnded) {
            // The first start, or another start of the version while one runs: the newest is watched.
            record->pid = ::getpid();
            record->since = startTime(record->pid).value_or(0);
            record->handedBack = false;
            if (!root.writeLocked(*record, nullptr)) return;
            prepareHandBack(*rootPath, *record, false);
        }
    }
    if (earlierEnded) {
        // An earlier start of this version ended without confirming, and nothing put the version before back.
        // This start is not watched: a signal ends it by its own exit while it waits for the lock, and one caught
        // before is not lost to the start of the version before.
        struct sigaction ends {};
        ends.sa_handler = [](int) { ::_exit(0); };
        for (int signal : {SIGTERM, SIGINT, SIGHUP})
            if (!pelvane::ignoredAtStart(signal)) ::sigaction(signal, &ends, nullptr);
        ::sigprocmask(SIG_SETMASK, &unblocked, nullptr);
        const auto rolled = root.rollBack(runningVersion, [earlier = *record](const Record& now) {
            return now.pid == earlier.pid && now.since == earlier.since;
        }, stoppedText(runningVersion, record->app, record->previous), false, false);
        tellFailed(*rootPath, rolled, startLockWaitMs);
        if (rolled.acted && !rolled.error) {
            own.release();
            // Asked to end before the roll back: the version before is back for the next launch.
            if (pelvane::terminationCaught()) ::_exit(0);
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
    handleTermination();
}

void FirstStartWatch::confirmStart() {
    if (watched.root.isEmpty()) return;
    QThreadPool::globalInstance()->start([confirming = std::exchange(watched, Watched{})] {
        // A quit that began while the lock was busy: the start ends unconfirmed, as asked.
        if (!FirstStartWatch(confirming.root).confirm(confirming.version)) return;
        // Only now is there nothing left to hand back: until the record is gone, an end as asked must reach the
        // watcher, however long the lock keeps the confirmation waiting.
        ownHandBack.armed = false;
        const int fd = watcherFd.exchange(-1);
        if (fd < 0) return;
        tell(fd, 'c');
        ::close(fd);
    });
}

void FirstStartWatch::leaveStart() { leave(); }

}  // namespace halvor
