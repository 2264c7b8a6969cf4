#include "History/TextHistoryFile.h"

#include "Platform/PrivateFile.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace pelvane::TextHistoryFile {

namespace {

const QString asideSuffix = QStringLiteral(".damaged");

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The elements of a top-level array that are complete before the point where the file was cut or went bad,
// in one pass: strings (with their escapes) and nesting are tracked so that brackets inside texts do not
// count. Each element is then parsed on its own; one that does not parse is left out. The caller already
// counts the file as damaged.
QJsonArray salvageElements(const QByteArray& bytes) {
    QJsonArray elements;
    const char* data = bytes.constData();
    const qsizetype size = bytes.size();
    qsizetype i = 0;
    while (i < size && isJsonSpace(data[i])) ++i;
    if (i >= size || data[i] != '[') return elements;
    ++i;
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    qsizetype start = i;
    auto take = [&](qsizetype end) {
        QByteArray element = bytes.mid(start, end - start).trimmed();
        if (element.isEmpty()) return;
        // Wrapped in an array so that any JSON value parses, not only objects.
        const QJsonDocument one = QJsonDocument::fromJson('[' + element + ']');
        if (one.isArray() && one.array().size() == 1) elements.append(one.array().first());
    };
    for (; i < size; ++i) {
        const char c = data[i];
        if (inString) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') inString = false;
            continue;
        }
        switch (c) {
        case '"': inString = true; break;
        case '{':
        case '[': ++depth; break;
        case '}':
        case ']':
            if (depth == 0) {
                take(i);  // the array's own end
                return elements;
            }
            --depth;
            break;
        case ',':
            if (depth == 0) {
                take(i);
                start = i + 1;
            }
            break;
        default: break;
        }
    }
    // Cut off: an element that ended right at the cut is whole; whatever follows the last whole one is lost.
    if (!inString && depth == 0) take(size);
    return elements;
}

}  // namespace

ReadResult read(const QString& path) {
    ReadResult result;
    using Status = PrivateFile::ReadResult::Status;
    const PrivateFile::ReadResult file = PrivateFile::read(path, maxFileBytes, PrivateFile::HardLinks::allow);
    // A folder in its place is no history, and no write can replace it.
    if (file.status == Status::missing || file.status == Status::folder) return result;
    if (file.status != Status::ok) {
        // Something is there that can't be read: the next write would replace it.
        result.damaged = true;
        result.reason = file.error;
        return result;
    }
    const QByteArray& bytes = file.bytes;
    if (bytes.trimmed().isEmpty()) return result;

    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    QJsonArray elements;
    if (error.error == QJsonParseError::NoError) {
        if (!document.isArray()) {
            result.damaged = true;
            result.reason = QStringLiteral("not a list");
            return result;
        }
        elements = document.array();
    } else {
        result.damaged = true;
        result.reason = error.errorString();
        elements = salvageElements(bytes);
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
    // Recognised text may be a password or a code: never readable by other users.
    QString reason;
    if (PrivateFile::write(path, QJsonDocument(array).toJson(QJsonDocument::Compact), &reason, asideSuffix)) return true;
    if (error) *error = reason;
    return false;
}

QString keepAside(const QString& path) { return PrivateFile::keepAside(path, asideSuffix); }

void removeStaleTemporaries(const QString& path) { PrivateFile::removeStaleTemporaries(path); }

}  // namespace pelvane::TextHistoryFile
