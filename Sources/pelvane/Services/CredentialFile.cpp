#include "Services/CredentialFile.h"

#include "Platform/AppPaths.h"
#include "Platform/Log.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

namespace pelvane::CredentialFile {

namespace {

const Log& log() {
    static const Log instance = appLog("CredentialFile");
    return instance;
}

}  // namespace

QString path() { return QDir(AppPaths::supportFolder()).filePath("cloud-credentials.json"); }

std::optional<Credentials> load() {
    QFile file(path());
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll());
    if (!doc.isObject()) return std::nullopt;
    const QJsonObject object = doc.object();
    const QJsonValue id = object.value("accessKeyID"), secret = object.value("secretAccessKey");
    if (!id.isString() || !secret.isString()) return std::nullopt;
    return Credentials{id.toString(), secret.toString()};
}

void save(const Credentials& credentials) {
    if (!AppPaths::ensurePrivateFolder(AppPaths::supportFolder())) {
        log().error("save failed: %s", "the support folder cannot be created");
        return;
    }
    QSaveFile file(path());
    // The temporary file is created 0600, so the secret is never readable by others, not even briefly.
    if (!file.open(QIODevice::WriteOnly)) {
        log().error("save failed: %s", qPrintable(file.errorString()));
        return;
    }
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    const QJsonObject object{{"accessKeyID", credentials.accessKeyID},
                             {"secretAccessKey", credentials.secretAccessKey}};
    file.write(QJsonDocument(object).toJson(QJsonDocument::Compact));
    if (!file.commit()) {
        log().error("save failed: %s", qPrintable(file.errorString()));
        return;
    }
    QFile::setPermissions(path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

void remove() { QFile::remove(path()); }

}  // namespace pelvane::CredentialFile
