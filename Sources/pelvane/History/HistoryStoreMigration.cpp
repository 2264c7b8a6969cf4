// The one-time carry-over of the old history folder ("History/history.json" beside its unsaved copies).
#include "History/HistoryStore.h"
#include "History/JsonFields.h"

#include "Models/AppSettings.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pelvane {

namespace {

struct OldItem {
    double date = 0;
    QString kind;
    std::optional<QString> fileName;
    std::optional<QString> text;
    std::optional<QString> savedPath;
};

// The old file is read as a whole: one bad entry makes all of it unreadable.
std::optional<std::vector<OldItem>> decodeOldItems(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
    if (error.error != QJsonParseError::NoError || !document.isArray()) return std::nullopt;
    std::vector<OldItem> items;
    for (const QJsonValue& element : document.array()) {
        if (!element.isObject()) return std::nullopt;
        const QJsonObject object = element.toObject();
        const QJsonValue date = object.value("date");
        const QJsonValue kind = object.value("kind");
        if (!date.isDouble() || !kind.isString()) return std::nullopt;
        OldItem item;
        item.date = date.toDouble();
        item.kind = kind.toString();
        if (!JsonFields::optionalString(object, "fileName", item.fileName) || !JsonFields::optionalString(object, "text", item.text) ||
            !JsonFields::optionalString(object, "savedPath", item.savedPath))
            return std::nullopt;
        items.push_back(std::move(item));
    }
    return items;
}

// The names come from a file on disk: only a plain name inside the old folder is moved, never a path
// that reaches out of it.
bool isPlainName(const QString& name) {
    return !name.isEmpty() && name != "." && name != ".." && !name.contains('/') && !name.contains(QChar(0));
}

// "yyyy-MM-dd-HHmmss" in local time, digits independent of the locale.
QString nameDate(double date) {
    const double unix = std::clamp(std::floor(HistoryDate::toUnix(date)), -6.0e10, 2.5e11);
    return QDateTime::fromSecsSinceEpoch(static_cast<qint64>(unix)).toString("yyyy-MM-dd-HHmmss");
}

// Copies across file systems into a temporary file beside the target, flushed to disk before it takes the
// target's name, so a crash leaves either the whole copy or none.
int copyAcross(const QByteArray& from, const QByteArray& to) {
    const int in = ::open(from.constData(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return errno;
    const QByteArray temporary = to + ".part";
    const int out = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) {
        const int error = errno;
        ::close(in);
        return error;
    }
    int error = 0;
    char buffer[1 << 16];
    for (;;) {
        const ssize_t got = ::read(in, buffer, sizeof buffer);
        if (got == 0) break;
        if (got < 0) {
            if (errno == EINTR) continue;
            error = errno;
            break;
        }
        for (ssize_t done = 0; done < got && !error;) {
            const ssize_t wrote = ::write(out, buffer + done, static_cast<size_t>(got - done));
            if (wrote < 0 && errno != EINTR) error = errno;
            if (wrote > 0) done += wrote;
        }
        if (error) break;
    }
    struct stat info {};
    if (!error && ::fstat(in, &info) == 0) ::fchmod(out, info.st_mode & 07777);
    if (!error && ::fsync(out) != 0) error = errno;
    ::close(in);
    if (::close(out) != 0 && !error) error = errno;
    if (!error && ::renameat2(AT_FDCWD, temporary.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) != 0)
        error = errno;
    if (error) {
        ::unlink(temporary.constData());
        return error;
    }
    ::unlink(from.constData());
    return 0;
}

// Moves a file to a name that must not exist yet; EEXIST when it does. Never replaces a file.
int moveWithoutReplacing(const QString& from, const QString& to) {
    const QByteArray source = QFile::encodeName(from);
    const QByteArray target = QFile::encodeName(to);
    if (::renameat2(AT_FDCWD, source.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE) == 0) return 0;
    const int error = errno;
    if (error == EXDEV) return copyAcross(source, target);
    if (error == EINVAL || error == ENOSYS) {
        // A file system without the no-replace rename: test first, then rename.
        if (QFileInfo::exists(to) || QFileInfo(to).isSymLink()) return EEXIST;
        return ::rename(source.constData(), target.constData()) == 0 ? 0 : errno;
    }
    return error;
}

// There is no settable birth time here: the date goes into the modification time, which the scan's
// creation date honours.
void setDate(const QString& path, double date) {
    const double unix = HistoryDate::toUnix(date);
    if (!std::isfinite(unix)) return;
    timespec times[2];
    times[0].tv_sec = static_cast<time_t>(std::floor(unix));
    times[0].tv_nsec = static_cast<long>((unix - std::floor(unix)) * 1e9);
    times[1] = times[0];
    ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0);
}

bool isRegularFile(const QString& path) {
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 && S_ISREG(info.st_mode);
}

// Moves one old copy into the save folder as "pelvane-<date>.<ext>", or "-2", "-3" ... when taken.
bool moveCopy(const QString& legacyFolder, const QString& saveFolder, const OldItem& item) {
    if (!isPlainName(*item.fileName)) return false;
    const QString source = legacyFolder + "/" + *item.fileName;
    if (!isRegularFile(source)) return false;
    // A copy keeps its own extension when it names a capture kind, so it opens as what it is.
    const QString suffix = QFileInfo(*item.fileName).suffix().toLower();
    const std::optional<CaptureKind> kind = captureKindOf(suffix);
    const QString extension = kind && *kind != CaptureKind::text ? suffix : QStringLiteral("png");
    const QString stem = saveFolder + "/pelvane-" + nameDate(item.date);
    for (int number = 1; number < 100000; ++number) {
        const QString target = stem + (number > 1 ? "-" + QString::number(number) : QString()) + "." + extension;
        const int error = moveWithoutReplacing(source, target);
        if (error == EEXIST) continue;
        if (error != 0) return false;
        setDate(target, item.date);
        return true;
    }
    return false;
}

}  // namespace

void HistoryStore::migrateCopies() {
    const QString legacyFolder = support_ + "/History";
    const QString legacyFile = legacyFolder + "/history.json";
    if (!QFileInfo::exists(legacyFile)) return;
    const std::optional<std::vector<OldItem>> oldItems = decodeOldItems(legacyFile);
    if (!oldItems) return;

    AppSettings::SaveDirectoryAccess access = settings_.accessSaveDirectory();
    const QString saveFolder = QDir::cleanPath(access.path);
    QDir().mkpath(saveFolder);

    bool everyMoveSucceeded = true;
    for (const OldItem& item : *oldItems) {
        if (item.kind == "text" && item.text) {
            texts_.push_back(HistoryItem::makeText(*item.text, item.date));
        } else if (!item.savedPath && item.fileName) {
            if (!moveCopy(legacyFolder, saveFolder, item)) everyMoveSucceeded = false;
        }
    }
    std::stable_sort(texts_.begin(), texts_.end(),
                     [](const HistoryItem& a, const HistoryItem& b) { return a.date > b.date; });
    const bool textsWritten = persistTexts();
    log_.info("history: moved the old history's copies into the save folder");
    access.stop();

    // Nothing that exists only in the old folder is removed, and texts are carried over once: after
    // failed moves only "history.json" goes (its texts are in "text.json"); after a failed write of
    // "text.json" nothing goes, so the next start carries the texts again over the unchanged old file.
    if (!textsWritten) return;
    if (everyMoveSucceeded) QDir(legacyFolder).removeRecursively();
    else QFile::remove(legacyFile);
}

}  // namespace pelvane
