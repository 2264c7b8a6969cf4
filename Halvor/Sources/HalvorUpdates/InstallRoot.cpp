/*
 * Keeps an install root in which each version has its own folder and the link `current` names the
 * one to start. An update is unpacked in a `.staging` folder (`makeStaging`, `extract`), renamed
 * to its version (`placeStaging`) and made current (`switchTo`). Two kinds of flock guard this: a
 * `Lock` on the root's `.lock` file lets one process at a time change the root, and a shared
 * `Hold` on a folder marks it as in use. Steps that return an optional text give nothing on
 * success and the message on failure.
 */
#include "HalvorUpdates/InstallRoot.h"

#include "HalvorUpdates/FirstStartWatch.h"
#include "HalvorUpdates/ReleaseVersion.h"
#include "Platform/Log.h"
#include "Platform/PrivateFile.h"
#include "Platform/Shutdown.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>
#include <QThreadPool>

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace halvor {

namespace {

const QString noProgram = QStringLiteral("The update doesn't hold the program.");

QByteArray native(const QString& path) { return QFile::encodeName(path); }

// Reads errno, so it must be called before any other call can change it.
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

// The descriptor serves only to flock the folder, for which reading is enough. A flock belongs to
// the open file and lasts until its last descriptor closes; close-on-exec keeps a started program
// from inheriting one and holding the folder on.
int openFolder(const QString& folder) {
    return ::open(native(folder).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

bool lockFile(int fd, int operation) {
    int result = 0;
    // A signal can interrupt the wait, which is then taken up again. Any other failure leaves its
    // errno for the caller, who tells a busy lock by EWOULDBLOCK.
    do result = ::flock(fd, operation);
    while (result != 0 && errno == EINTR);
    return result == 0;
}

// Renames the folder aside and removes it in the background, unless another process holds it. A link at the
// name goes as a link, never what it leads to.
void discardLocked(const QString& root, const QString& name) {
    // The caller already has the root's `Lock`. Taking it again here would open `.lock` a second
    // time, and flock treats that as a rival even within one process.
    QString doomed = QDir(root).filePath(name);
    if (!name.startsWith(".removing-")) {
        const int fd = openFolder(doomed);
        // A `Hold` anywhere makes this exclusive lock fail, and the folder stays. Once taken, it
        // is kept until after the rename, so no new `Hold` can come between the test and the
        // rename.
        if (fd >= 0 && !lockFile(fd, LOCK_EX | LOCK_NB)) {
            ::close(fd);
            return;
        }
        // Renamed first, so that a later update of the same version never meets a folder half removed.
        const QString aside = QDir(root).filePath(
            QString(".removing-%1-%2").arg(name).arg(QRandomGenerator::global()->generate(), 8, 16, QChar('0')));
        // `1.4.0` becomes, say, `.removing-1.4.0-0a1b2c3d`; the random part keeps two removals of
        // one version apart. If the rename fails, the folder stays whole under its own name.
        const bool moved = ::rename(native(doomed).constData(), native(aside).constData()) == 0;
        if (fd >= 0) ::close(fd);
        if (!moved) return;
        doomed = aside;
    }
    // The slow part runs without the root's lock. If the process ends before it is done,
    // `clearLeftovers` finds the `.removing-` name at a later start and goes on with it.
    QThreadPool::globalInstance()->start([doomed] { pelvane::PrivateFile::removeTree(doomed); });
}

// Nothing changes in the root without its lock: the update is refused and the user told why.
QString lockText(const QString& root, const QString& error) {
    return QString("The install folder's lock (%1) can't be taken: %2.")
        .arg(QDir(root).filePath(".lock"), error);
}

QString folderText(const QString& version) {
    return QString("Couldn't switch to version %1: its folder is missing or incomplete, so the update was abandoned.").arg(version);
}

}  // namespace


InstallRoot::InstallRoot(QString path) : path_(std::move(path)) {}

// Marks a version or staging folder as in use for as long as the object lives. The lock is shared,
// so several copies can hold one folder. It never waits: if the folder can't be opened or is
// locked exclusively, the object is left holding nothing.
InstallRoot::Hold::Hold(const QString& folder) : fd_(openFolder(folder)) {
    if (fd_ >= 0 && !lockFile(fd_, LOCK_SH | LOCK_NB)) release();
}

// The source is left with -1, so the descriptor is closed once, by its new owner.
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

// Takes the root's exclusive lock, or leaves the reason in `error_`; callers must test `held()`
// before they change anything. A negative `waitMs` means no time limit, and zero means a single
// try.
InstallRoot::Lock::Lock(const QString& root, int waitMs, Quit quit) {
    // Only a regular file of that name is the lock: a link there is never followed, nor taken as the lock.
    const QByteArray path = native(QDir(root).filePath(".lock"));
    fd_ = ::open(path.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    struct stat info {};
    if (fd_ < 0) {
        // errno is looked at first, since the `lstat` after it may change it. For any other error
        // `lstat` isn't reached and `systemError` still reads the result of `open`.
        error_ = errno == ELOOP && ::lstat(path.constData(), &info) == 0 && S_ISLNK(info.st_mode)
                     ? QStringLiteral("it is a link, which is never taken as the lock")
                     : systemError();
        return;
    }
    if (::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode)) {
        error_ = QStringLiteral("it is not a regular file");
        ::close(std::exchange(fd_, -1));
        return;
    }
    // With no time limit and no quit to watch for, the kernel can do the waiting. The other cases
    // need the loop below, which tries about every 20 ms so that it can notice the deadline or the
    // quit.
    if (waitMs < 0 && quit == Quit::waits) {
        held_ = lockFile(fd_, LOCK_EX);
        if (!held_) error_ = systemError();
        return;
    }
    // A timer made with -1 never expires, so a wait that has no limit but gives up at a quit ends
    // only by the lock, an error or the quit.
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
        if (quit == Quit::givesUp && pelvane::Shutdown::begun()) {
            error_ = QStringLiteral("the program is quitting");
            return;
        }
        ::poll(nullptr, 0, 20);
    }
}

InstallRoot::Lock::~Lock() {
    if (fd_ >= 0) ::close(fd_);
}


// A version becomes a folder name, so it is 1 to 64 plain characters and starts with a letter or
// digit. `1.4.0` passes; `.lock` fails on its first character, `1..4` on the double dot, and
// `1.4.0.staging` would be mistaken for a staging folder.
bool InstallRoot::isSafeVersionName(const QString& version) {
    // The whole name: "$" alone would also match before a final line feed.
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern("[0-9A-Za-z][0-9A-Za-z._+-]{0,63}"));
    return pattern.match(version).hasMatch() && version != "current" && !version.endsWith(".staging") &&
           !version.contains("..");
}

// `/apps/x/1.4.0/bin/prog` gives `/apps/x`, provided that a link named `current` lies there. Any
// other layout gives nothing, which means the program does not run from an install root.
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
    // `bin` is tested by itself because `lstat` on `bin/prog` spares only the last name and would
    // follow a link at `bin`.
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
    // Trimmed, so a line feed at the end of VERSION does no harm; otherwise the text must match
    // exactly.
    const QString named = QString::fromUtf8(file.bytes).trimmed();
    if (named != version) {
        return QString("The update is version %1, not %2 as the feed says, so it was not installed.").arg(shortName(named), version);
    }
    return std::nullopt;
}

// Unpacks into `destination` and stops at the first fault, leaving there what was written so far;
// clearing it is the caller's part. `itemFault` has a meaning only after a failure, as success
// leaves it true.
std::optional<QString> InstallRoot::extract(const QString& archivePath, const QString& destination, qint64 maxBytes,
                                           bool* itemFault) {
    // What the archive holds is at fault unless this machine failed (no room, no access).
    if (itemFault) *itemFault = true;
    // The message is built first, while errno still belongs to the call that failed.
    const auto machineFailed = [itemFault] {
        const QString message = "Couldn't unpack the update: " + systemError();
        if (itemFault) *itemFault = false;
        return message;
    };
    // The destination is new, or an empty folder made for it.
    if (::mkdir(QFile::encodeName(destination).constData(), 0700) != 0) {
        // Saved because the Qt calls below may change errno, and put back for the message. An
        // empty folder, such as `makeStaging` leaves, is accepted.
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
    // The shift turns bytes into MB: 524,288,000 >> 20 is 500.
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
        // Charged before the name is looked at, so that even entries skipped below, such as `./`,
        // can't go on without end.
        budget -= 512;
        if (budget < 0) return done(tooLarge);
        if (name.startsWith('/')) return done(unsafe);
        // `a//b/./c` becomes a, b, c. A `..` is refused even where it would stay inside, as in
        // `a/../b`, so the joined parts are the real place and can be compared with `links`.
        QStringList parts;
        for (const QString& part : name.split('/', Qt::SkipEmptyParts)) {
            if (part == ".") continue;
            if (part == "..") return done(unsafe);
            parts << part;
        }
        if (parts.isEmpty()) continue;
        // No entry may lead through a link made by an earlier entry.
        for (qsizetype n = 1; n < parts.size(); ++n) {
            // For `lib/x/y` this looks up `lib` and `lib/x`. Without it, a link `lib` followed by
            // a file `lib/x` would write wherever the link points.
            if (links.contains(parts.mid(0, n).join('/'))) return done(unsafe);
        }
        const QString relative = parts.join('/');
        const QString path = root.filePath(relative);
        const QByteArray nativePath = QFile::encodeName(path);
        // A hard link would give a file that already exists a second name, so it is refused
        // whatever type the entry has.
        if (archive_entry_hardlink(entry)) return done(unsafe);
        if (parts.size() > 1 && !root.mkpath(parts.mid(0, parts.size() - 1).join('/'))) {
            return done(machineFailed());
        }
        switch (archive_entry_filetype(entry)) {
        case AE_IFDIR:
            // The folder may exist already, made by `mkpath` for an entry that came before its own
            // folder's.
            if (::mkdir(nativePath.constData(), 0700) != 0 && errno != EEXIST) {
                return done(machineFailed());
            }
            break;
        case AE_IFLNK: {
            const QString target = QString::fromUtf8(archive_entry_symlink(entry) ? archive_entry_symlink(entry) : "");
            if (target.isEmpty() || target.startsWith('/')) return done(unsafe);
            // The link's target, resolved from its folder, stays inside the destination.
            qsizetype depth = parts.size() - 1;
            // For a link `lib/a/x` the depth starts at 2. The target `../../b` goes 1, 0, 1 and
            // passes; `../../../b` reaches -1 and is refused.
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
            // Of the archive's permissions only the owner's execute bit counts: 0755 becomes 0700
            // and 0644 becomes 0600. Set-user-ID bits and access for others are dropped.
            const mode_t mode = (archive_entry_perm(entry) & 0100) ? 0700 : 0600;
            // O_EXCL makes a second entry of the same name fail instead of overwriting the first
            // or writing through a link there.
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
                // Only growth past `end` is charged. With a budget of 10,000, a block of 4,000 at
                // offset 0 leaves 6,000 and sets `end` to 4,000. A block of 2,000 at offset 9,000
                // would reach 11,000, beyond 4,000 + 6,000, and is refused before it is written.
                // Offset and size are each limited first, which keeps their sum small.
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
            // The two flags are tested before `read`, because a loop left by `break` still has
            // ARCHIVE_OK there, not the archive's error.
            if (!withinBudget) return done(tooLarge);
            if (!written || !closed) return done(machineFailed());
            if (read != ARCHIVE_EOF) {
                return done(QString("Couldn't unpack the update: %1").arg(QString::fromUtf8(archive_error_string(a))));
            }
            break;
        }
        // Devices, pipes and sockets have no place in a release.
        default: return done(unsafe);
        }
    }
    // Each link is judged by where it finally leads, through every other link, not by its own text.
    const QString inside = resolvedPath(destination);
    // The depth count above can't see this: `dir/up` leads to `..`, which is the destination
    // itself, and `k` leads to `dir/up/..`. By its text `k` stays inside, but it ends one folder
    // above. The slash in the comparison keeps `1.4.0-old` from passing as inside `1.4.0`, and a
    // dangling link is refused too.
    for (const QString& link : std::as_const(links)) {
        const QString resolved = resolvedPath(root.filePath(link));
        if (resolved.isEmpty() || (resolved != inside && !resolved.startsWith(inside + '/'))) {
            return done("The update holds a link that leads outside it: " + shortName(link));
        }
    }
    return done(std::nullopt);
}

// The new link is made beside `current` and renamed over it. The rename replaces the name in one
// step, so a program started meanwhile finds the old version or the new one, never a missing link.
// It takes no lock itself; `switchTo` calls it with the lock held.
std::optional<QString> InstallRoot::swapCurrent(const QString& root, const QString& version) {
    const QByteArray next = native(QDir(root).filePath("current.new"));
    const QByteArray current = native(QDir(root).filePath("current"));
    ::unlink(next.constData());
    // The target is the bare version name, so the link is relative and stays right if the whole
    // root is moved.
    if (::symlink(native(version).constData(), next.constData()) != 0 || ::rename(next.constData(), current.constData()) != 0) {
        // Built before the clean-up, whose `unlink` may change errno.
        const QString error = "Couldn't switch to the new version: " + systemError();
        ::unlink(next.constData());
        return error;
    }
    return std::nullopt;
}

// Tests by trying for the exclusive lock, which a shared `Hold` prevents. A `Hold` of this same
// process counts as well, because the folder is opened anew here. A folder that can't be opened,
// or is a link, counts as not held.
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
    // A full buffer may mean a target cut short, so it counts as no version. `readlink` adds no
    // closing zero, hence the length `n` below.
    if (n <= 0 || size_t(n) >= sizeof target) return {};
    return QFileInfo(QFile::decodeName(QByteArray(target, int(n)))).fileName();
}

// Tidies up what interrupted updates left behind. `running` is spared because it can differ from
// `current`, for instance when another copy has switched meanwhile.
void InstallRoot::clearLeftovers(const QString& running) const {
    Lock lock(path_, -1, Lock::Quit::givesUp);
    if (!lock.held()) {
        // Not for a quit, which ends the wait for a busy lock as it should.
        if (!pelvane::Shutdown::begun()) {
            pelvane::appLog("Updates").error("The install folder's lock (%s) can't be taken: %s. This start leaves the folder as it is.",
                                             qPrintable(QDir(path_).filePath(".lock")), qPrintable(lock.error()));
        }
        return;
    }
    const QDir root(path_);
    // A switch is made under the lock: a link beside `current` now is a leftover.
    QFile::remove(root.filePath("current.new"));
    const QString current = currentVersion();
    // Hidden entries are included for the `.removing-` folders; links are left out, so `current`
    // itself never comes up.
    for (const QFileInfo& entry : root.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks | QDir::Hidden)) {
        const QString name = entry.fileName();
        // A staging folder that another copy is still filling survives, because `discardLocked`
        // leaves held folders alone.
        if (name.endsWith(".staging") || name.startsWith(".removing-")) {
            discardLocked(path_, name);
        } else if (isSafeVersionName(name) && !current.isEmpty() && name != current && name != running &&
                   ReleaseVersion::compare(name, current) > 0) {
            // Unpacked but never switched to (a kill before the switch), or switched away from (a rollback).
            discardLocked(path_, name);
        }
    }
}

// With 1.5.0 as `keepNew` and 1.4.0 as `keepPrevious`, 1.3.0 goes, while 1.4.5 stays because it is
// not older than the previous one. A version that some copy still holds stays too. Without the
// lock nothing is removed and nothing reported.
void InstallRoot::removeOlderThan(const QString& keepNew, const QString& keepPrevious) const {
    Lock lock(path_);
    if (!lock.held()) return;
    for (const QFileInfo& entry : QDir(path_).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks)) {
        const QString name = entry.fileName();
        if (name == keepNew || name == keepPrevious || !isSafeVersionName(name)) continue;
        if (ReleaseVersion::compare(name, keepPrevious) < 0) discardLocked(path_, name);
    }
}

void InstallRoot::discard(const QString& name) const {
    Lock lock(path_);
    if (!lock.held()) return;
    discardLocked(path_, name);
}

// Makes the empty folder to unpack into and hands its `Hold` to the caller, who must keep it until
// `placeStaging` is done; otherwise another copy's clean-up could take the folder for a leftover.
std::optional<QString> InstallRoot::makeStaging(const QString& version, Hold& hold) const {
    Lock lock(path_);
    if (!lock.held()) return lockText(path_, lock.error());
    const QString name = version + ".staging";
    const QString staging = QDir(path_).filePath(name);
    struct stat info {};
    if (::lstat(native(staging).constData(), &info) == 0) {
        if (isHeld(staging)) return QString("Another copy is installing version %1 right now. Try again once it's done.").arg(version);
        // If the old folder can't be moved aside, it is still there and the `mkdir` below reports
        // it.
        discardLocked(path_, name);
    }
    if (::mkdir(native(staging).constData(), 0700) != 0) return "Couldn't unpack the update: " + systemError();
    // Taken while the root is still locked, so no clean-up can come between the making of the
    // folder and its hold.
    hold = Hold(staging);
    return std::nullopt;
}

std::optional<QString> InstallRoot::placeStaging(const QString& version, const QString& appName, Hold& hold) const {
    Lock lock(path_);
    if (!lock.held()) return lockText(path_, lock.error());
    const QString staging = QDir(path_).filePath(version + ".staging");
    const QString target = QDir(path_).filePath(version);
    struct stat info {};
    if (::lstat(native(target).constData(), &info) == 0) {
        const bool inUse = isHeld(target) || currentVersion() == version;
        // `checkRelease` gives nothing for a good folder, so the negation means whole. The new
        // copy is then dropped and `hold` passes to the folder already there.
        if (inUse && !checkRelease(target, appName, version)) {
            // The same version, whole, that another copy runs or waits to switch to: it stays as it is.
            hold.release();
            pelvane::PrivateFile::removeTree(staging);
            hold = Hold(target);
            return std::nullopt;
        }
        // The folder there is either unused or damaged. A damaged one still held can't be pulled
        // away from its copy; anything else is moved aside to free the name.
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
    if (!lock.held()) return lockText(path_, lock.error());
    // Another copy's cleanup or a user may have removed or emptied it since it was unpacked.
    if (checkRelease(QDir(path_).filePath(version), appName, version)) return folderText(version);
    const QString before = currentVersion();
    // Handed out before the switch is tried, so the caller has it even if a later step fails.
    if (previous) *previous = before;
    FirstStartWatch::Record record;
    record.version = version;
    record.previous = before;
    record.app = appName;
    record.item = item;
    record.limitMs = startLimitMs;
    // The record comes first, so that every start through the new `current` finds it, even one that does
    // not wait for the lock. Unwatched, a version that does not come up would stay.
    QString error;
    // Without a version to go back to, a watched first start would have no way back, so the switch
    // is refused. `error` is still empty in that case, which selects the text below.
    if (before.isEmpty() || !FirstStartWatch(path_).writeLocked(record, &error)) {
        return "Couldn't switch to the new version: " + (error.isEmpty() ? QStringLiteral("no version runs now") : error);
    }
    if (const auto failed = swapCurrent(path_, version)) {
        // `current` still names the old version, so a record that announces the new one must not
        // stay.
        FirstStartWatch(path_).removeLocked();
        return failed;
    }
    return std::nullopt;
}
}  // namespace halvor
