#include "Platform/BundleInfo.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QStandardPaths>

#ifndef PELVANE_VERSION
#define PELVANE_VERSION "0.6.5"
#endif
#ifndef PELVANE_BUILD
#define PELVANE_BUILD "1"
#endif

namespace pelvane {

namespace {

QMutex mutex;
std::optional<QJsonObject> loaded;

QJsonObject readInstallFile() {
    QStringList candidates;
    const QByteArray overridePath = qgetenv("PELVANE_BUNDLE_INFO");
    if (!overridePath.isEmpty()) {
        candidates << QString::fromLocal8Bit(overridePath);
    } else {
        if (QCoreApplication::instance()) {
            candidates << QDir(QCoreApplication::applicationDirPath()).filePath("bundle-info.json");
        }
        candidates << QDir(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation))
                          .filePath("pelvane/bundle-info.json");
    }
    for (const QString& path : candidates) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) continue;
        const QJsonDocument doc = QJsonDocument::fromJson(file.readAll());
        if (doc.isObject()) return doc.object();
    }
    return {};
}

}  // namespace

QString BundleInfo::shortVersion() { return QStringLiteral(PELVANE_VERSION); }
QString BundleInfo::buildVersion() { return QStringLiteral(PELVANE_BUILD); }

std::optional<QString> BundleInfo::value(const QString& key) {
    QMutexLocker lock(&mutex);
    if (!loaded) loaded = readInstallFile();
    const QString text = loaded->value(key).toString();
    if (text.isEmpty()) return std::nullopt;
    return text;
}

void BundleInfo::reload() {
    QMutexLocker lock(&mutex);
    loaded.reset();
}

}  // namespace pelvane
