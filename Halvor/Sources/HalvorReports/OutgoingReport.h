#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <optional>

namespace halvor {

// One problem report as the service receives it: text fields and file parts.
struct OutgoingReport {
    struct File {
        QString part;
        QString filename;
        QByteArray data;
        bool operator==(const File&) const = default;
    };

    QMap<QString, QString> fields;
    QList<File> files;

    // Compact JSON with the file data in Base64, as kept in the outbox.
    QByteArray toJson() const;
    // Every key is required and the Base64 must be strict; nothing on any fault.
    static std::optional<OutgoingReport> fromJson(const QByteArray& json);

    bool operator==(const OutgoingReport&) const = default;
};

}  // namespace halvor
