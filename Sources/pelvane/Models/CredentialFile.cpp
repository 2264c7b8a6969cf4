/*
 * Keeps the two upload keys as one compact JSON object on disk, leaving the file handling itself
 * to PrivateFile. Loading gives nothing for every kind of failure, so a caller that has to protect
 * a damaged file follows a failed load with setAsideUnreadable before it saves or removes
 * anything. Saving and setting aside share one suffix.
 */
#include "Models/CredentialFile.h"

#include "Platform/AppPaths.h"
#include "Platform/Log.h"
#include "Platform/PrivateFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

namespace pelvane::CredentialFile {

namespace {

const Log& log() {
    static const Log instance = appLog("CredentialFile");
    return instance;
}

// Two keys of a few dozen characters each; anything near this is not ours.
constexpr qint64 maxFileBytes = 64 * 1024;

const QString asideSuffix = QStringLiteral(".bad");

}  // namespace

QString path() { return QDir(AppPaths::supportFolder()).filePath("cloud-credentials.json"); }

std::optional<Credentials> load() {
    // An interrupted save leaves a temporary holding the secret.
    removeLeftovers();
    const PrivateFile::ReadResult file =
        PrivateFile::read(path(), maxFileBytes, PrivateFile::HardLinks::allow, /*ownerOnly=*/true);
    if (file.status != PrivateFile::ReadResult::Status::ok) return std::nullopt;
    const QJsonDocument doc = QJsonDocument::fromJson(file.bytes);
    // Bytes that do not parse give a null document, which is no object either, so syntax errors
    // end here too.
    if (!doc.isObject()) return std::nullopt;
    const QJsonObject object = doc.object();
    const QJsonValue id = object.value("accessKeyID"), secret = object.value("secretAccessKey");
    if (!id.isString() || !secret.isString()) return std::nullopt;
    return Credentials{id.toString(), secret.toString()};
}

bool save(const Credentials& credentials, QString* error) {
    const QString folder = AppPaths::supportFolder();
    QString reason;
    const QJsonObject object{{"accessKeyID", credentials.accessKeyID},
                             {"secretAccessKey", credentials.secretAccessKey}};
    // The folder comes first because the file is written inside it; when it cannot be made, no
    // write is tried.
    if (!PrivateFile::ensureFolder(folder, &reason) ||
        !PrivateFile::write(path(), QJsonDocument(object).toJson(QJsonDocument::Compact), &reason, asideSuffix)) {
        log().error("save failed: %s", qPrintable(reason));
        if (error) *error = reason;
        return false;
    }
    return true;
}

void remove() {
    removeLeftovers();
    QFile::remove(path());
}

void removeLeftovers() { PrivateFile::removeStaleTemporaries(path()); }

bool setAsideUnreadable() {
    const QFileInfo info(path());
    // exists() follows links and is false for one whose target is gone; isSymLink() still finds
    // such a link, so it is moved away too.
    if (!info.exists() && !info.isSymLink()) return false;
    const QString aside = PrivateFile::keepAside(path(), asideSuffix);
    if (aside.isEmpty()) {
        log().error("could not set aside the unreadable credentials file");
        return false;
    }
    log().error("set aside an unreadable credentials file as %s", qPrintable(QFileInfo(aside).fileName()));
    return true;
}

}  // namespace pelvane::CredentialFile
