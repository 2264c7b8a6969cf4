/*
 * Stores the two upload keys as JSON in the support folder, using POSIX calls for permissions and
 * durability. A save writes a temporary file beside the target, syncs and closes it, renames it
 * over the target and then syncs the folder, so a failure before the rename leaves the old file as
 * it was. Loading gives nothing for a missing and a damaged file alike; setAsideUnreadable moves
 * whatever is there to a second name.
 */
#include "Services/CredentialFile.h"

#include "Platform/AppPaths.h"
#include "Platform/Log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pelvane::CredentialFile {

namespace {

const Log& log() {
    static const Log instance = appLog("CredentialFile");
    return instance;
}

bool writeAll(int fd, const QByteArray& data) {
    const char* cursor = data.constData();
    qsizetype left = data.size();
    // write may take fewer bytes than asked, so the loop goes on from where the last call stopped.
    while (left > 0) {
        const ssize_t written = ::write(fd, cursor, static_cast<size_t>(left));
        if (written < 0) {
            // A signal arrived before anything was written; the same bytes are tried again.
            if (errno == EINTR) continue;
            return false;
        }
        cursor += written;
        left -= written;
    }
    return true;
}

void syncFolder(const QByteArray& folder) {
    const int fd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The new file is already in place by now, so a folder that cannot be opened or synced does
    // not fail the save.
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

QString path() { return QDir(AppPaths::supportFolder()).filePath("cloud-credentials.json"); }

std::optional<Credentials> load() {
    const QByteArray name = QFile::encodeName(path());
    struct stat info {};
    // The mask 077 picks the group and other bits: 0644 leaves 044 and is tightened, 0600 leaves 0
    // and is not touched.
    if (::stat(name.constData(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 077) != 0)
        ::chmod(name.constData(), 0600);
    QFile file(path());
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll());
    if (!doc.isObject()) return std::nullopt;
    const QJsonObject object = doc.object();
    const QJsonValue id = object.value("accessKeyID"), secret = object.value("secretAccessKey");
    if (!id.isString() || !secret.isString()) return std::nullopt;
    return Credentials{id.toString(), secret.toString()};
}

bool save(const Credentials& credentials) {
    const QString folder = AppPaths::supportFolder();
    if (!AppPaths::ensurePrivateFolder(folder)) {
        log().error("save failed: %s", "the support folder cannot be created");
        return false;
    }
    const QJsonObject object{{"accessKeyID", credentials.accessKeyID},
                             {"secretAccessKey", credentials.secretAccessKey}};
    const QByteArray data = QJsonDocument(object).toJson(QJsonDocument::Compact);
    const QByteArray target = QFile::encodeName(path());
    // mkostemp fills in the X characters in place, so this array then holds the real name. Staying
    // in the target's folder keeps the rename within one file system, which it needs to be atomic.
    QByteArray temporary = target + ".XXXXXX";
    // mkostemp creates the file 0600, so the secret is never readable by others, not even briefly.
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        log().error("save failed: %s", std::strerror(errno));
        return false;
    }
    bool ok = writeAll(fd, data) && ::fsync(fd) == 0;
    // Taken before close and unlink can overwrite errno.
    const int writeError = errno;
    // close stands first so that it runs even after a failed write; otherwise the descriptor would
    // leak.
    ok = (::close(fd) == 0) && ok;
    if (!ok || ::rename(temporary.constData(), target.constData()) != 0) {
        const int error = ok ? errno : writeError;
        ::unlink(temporary.constData());
        log().error("save failed: %s", std::strerror(error));
        return false;
    }
    syncFolder(QFile::encodeName(folder));
    return true;
}

void remove() { QFile::remove(path()); }

bool setAsideUnreadable() {
    if (!QFileInfo::exists(path())) return false;
    const QString aside = path() + ".bad";
    // QFile::rename does not replace an existing file, so an earlier .bad has to go first; only
    // the latest one is kept.
    QFile::remove(aside);
    if (!QFile::rename(path(), aside)) {
        log().error("could not set aside the unreadable credentials file");
        return false;
    }
    log().error("set aside an unreadable credentials file as %s", qPrintable(QFileInfo(aside).fileName()));
    return true;
}

}  // namespace pelvane::CredentialFile
