/*
 * Answers questions about the installed program from compiled-in macros, a version file next to
 * the install and a JSON file of string values. The JSON is parsed on the first lookup and kept
 * for later ones, until a test names another file. One mutex guards both the cached object and the
 * test path.
 */
#include "Platform/BundleInfo.h"

#include "Platform/PrivateFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QRegularExpression>

#include <cstdlib>

#ifndef PELVANE_VERSION
#define PELVANE_VERSION "0.6.5"
#endif
#ifndef PELVANE_BUILD
#define PELVANE_BUILD "1"
#endif

namespace pelvane {

namespace {

// Not recursive: filePath() takes and releases it itself, so value() must call filePath() before
// it locks.
QMutex mutex;
std::optional<QJsonObject> loaded;
QString testFile;

// The running executable's folder, links resolved; also before the application object exists.
QString executableFolder() {
    char* path = ::realpath("/proc/self/exe", nullptr);
    if (!path) return {};
    const QString folder = QFileInfo(QFile::decodeName(path)).absolutePath();
    std::free(path);
    return folder;
}

QJsonObject readInstallFile(const QString& path) {
    if (path.isEmpty()) return {};
    const auto file = PrivateFile::read(path, 64 * 1024, PrivateFile::HardLinks::allow);
    if (file.status != PrivateFile::ReadResult::Status::ok) return {};
    const QJsonDocument doc = QJsonDocument::fromJson(file.bytes);
    return doc.isObject() ? doc.object() : QJsonObject();
}

QString releasedVersion() {
    const QString folder = executableFolder();
    if (folder.isEmpty()) return {};
    const auto file = PrivateFile::read(QDir(folder).filePath("../VERSION"), 256, PrivateFile::HardLinks::allow);
    if (file.status != PrivateFile::ReadResult::Status::ok) return {};
    const QString text = QString::fromUtf8(file.bytes).trimmed();
    // At most 64 characters, the first a digit: "0.6.5" passes, "v0.6.5" does not and falls back
    // to the macro.
    static const QRegularExpression pattern("^[0-9][0-9A-Za-z._+-]{0,63}$");
    return pattern.match(text).hasMatch() ? text : QString();
}

}  // namespace

QString BundleInfo::shortVersion() {
    // Read once per process, so a VERSION file replaced while the program runs changes nothing
    // until the next start.
    static const QString version = [] {
        const QString released = releasedVersion();
        return released.isEmpty() ? QStringLiteral(PELVANE_VERSION) : released;
    }();
    return version;
}

QString BundleInfo::buildVersion() { return QStringLiteral(PELVANE_BUILD); }

QString BundleInfo::filePath() {
    QMutexLocker lock(&mutex);
    if (!testFile.isEmpty()) return testFile;
    const QString folder = executableFolder();
    return folder.isEmpty() ? QString() : QDir(folder).filePath("bundle-info.json");
}

std::optional<QString> BundleInfo::value(const QString& key) {
    const QString path = filePath();
    QMutexLocker lock(&mutex);
    // A missing or unreadable file is cached too, as an empty object, and is not tried again. A
    // value that is not a string reads as empty, hence as absent.
    if (!loaded) loaded = readInstallFile(path);
    const QString text = loaded->value(key).toString();
    if (text.isEmpty()) return std::nullopt;
    return text;
}

void BundleInfo::useFileForTesting(const QString& path) {
    QMutexLocker lock(&mutex);
    testFile = path;
    loaded.reset();
}

}  // namespace pelvane
