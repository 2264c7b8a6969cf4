#include "History/TextHistoryFile.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSaveFile>
#include <cstdio>

namespace pelvane::TextHistoryFile {

namespace {

// How many cut points a truncated array is tried at before giving up: bounds the work on a badly damaged
// file, while a file cut off mid-element is salvaged at the first or second try.
constexpr int salvageAttempts = 64;

// Reads the complete elements in front of the point where a truncated array was cut.
std::optional<QJsonArray> salvageTruncatedArray(const QByteArray& bytes) {
    qsizetype start = 0;
    while (start < bytes.size() && QChar::isSpace(static_cast<uchar>(bytes[start]))) ++start;
    if (start >= bytes.size() || bytes[start] != '[') return std::nullopt;
    qsizetype end = bytes.size();
    for (int attempt = 0; attempt < salvageAttempts; ++attempt) {
        end = bytes.lastIndexOf('}', end - 1);
        if (end < start) break;
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(bytes.left(end + 1) + ']', &error);
        if (error.error == QJsonParseError::NoError && document.isArray()) return document.array();
        if (end == 0) break;
    }
    return std::nullopt;
}

}  // namespace

ReadResult read(const QString& path) {
    ReadResult result;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        // A file that is there but can't be read would be replaced by the next write.
        result.damaged = QFileInfo(path).isFile();
        return result;
    }
    const QByteArray bytes = file.readAll();
    if (bytes.trimmed().isEmpty()) return result;

    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    QJsonArray elements;
    if (error.error == QJsonParseError::NoError) {
        if (!document.isArray()) {
            result.damaged = true;
            return result;
        }
        elements = document.array();
    } else {
        result.damaged = true;
        const std::optional<QJsonArray> salvaged = salvageTruncatedArray(bytes);
        if (!salvaged) return result;
        elements = *salvaged;
    }
    for (const QJsonValue& element : elements) {
        if (std::optional<HistoryItem> item = HistoryItem::fromJson(element)) result.items.push_back(std::move(*item));
        else result.damaged = true;
    }
    return result;
}

bool write(const QString& path, const std::vector<HistoryItem>& items, QString* error) {
    QJsonArray array;
    for (const HistoryItem& item : items) array.append(item.toJson());
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        if (error) *error = file.errorString();
        return false;
    }
    // Recognised text may be a password or a code: never readable by other users.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    file.write(QJsonDocument(array).toJson(QJsonDocument::Compact));
    if (!file.commit()) {
        if (error) *error = file.errorString();
        return false;
    }
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    return true;
}

QString keepAside(const QString& path) {
    for (int number = 1; number < 1000; ++number) {
        QString target = path + ".damaged";
        if (number > 1) target += "-" + QString::number(number);
        if (QFileInfo(target).exists() || QFileInfo(target).isSymLink()) continue;
        return QFile::rename(path, target) ? target : QString();
    }
    return QString();
}

}  // namespace pelvane::TextHistoryFile
