/*
 * Converts a report to JSON and back. Text fields become an object of strings, and each file
 * becomes an entry whose bytes travel as Base64, since JSON has no binary type. fromJson() gives
 * up the whole report at the first fault, so a caller never gets one with parts missing.
 */
#include "HalvorReports/OutgoingReport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace halvor {

QByteArray OutgoingReport::toJson() const {
    QJsonObject fieldObject;
    for (auto it = fields.begin(); it != fields.end(); ++it) fieldObject.insert(it.key(), it.value());
    QJsonArray fileArray;
    for (const File& file : files) {
        // Base64 is plain ASCII, so Latin-1 holds it unchanged: the bytes of hi become aGk=.
        fileArray << QJsonObject{{"part", file.part},
                                 {"filename", file.filename},
                                 {"data", QString::fromLatin1(file.data.toBase64())}};
    }
    return QJsonDocument(QJsonObject{{"fields", fieldObject}, {"files", fileArray}}).toJson(QJsonDocument::Compact);
}

std::optional<OutgoingReport> OutgoingReport::fromJson(const QByteArray& json) {
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
    const QJsonObject root = doc.object();
    if (!root.value("fields").isObject() || !root.value("files").isArray()) return std::nullopt;
    OutgoingReport report;
    const QJsonObject fieldObject = root.value("fields").toObject();
    for (auto it = fieldObject.begin(); it != fieldObject.end(); ++it) {
        if (!it.value().isString()) return std::nullopt;
        report.fields.insert(it.key(), it.value().toString());
    }
    for (const QJsonValue& value : root.value("files").toArray()) {
        // An entry that is not an object becomes an empty one here, and its missing keys then fail
        // the string checks below.
        const QJsonObject object = value.toObject();
        const QJsonValue part = object.value("part");
        const QJsonValue filename = object.value("filename");
        const QJsonValue data = object.value("data");
        if (!part.isString() || !filename.isString() || !data.isString()) return std::nullopt;
        // The default decoding skips characters outside the alphabet and would yield altered data
        // without notice.
        const auto decoded = QByteArray::fromBase64Encoding(data.toString().toLatin1(),
                                                            QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded) return std::nullopt;
        report.files << File{part.toString(), filename.toString(), *decoded};
    }
    return report;
}

}  // namespace halvor
