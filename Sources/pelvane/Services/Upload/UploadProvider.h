#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>

namespace pelvane {

// Where an upload ended up: the link for the user (the public link when one is configured, else the object
// URL) and the full object key as stored, prefix included and not percent-encoded.
struct UploadResult {
    QUrl url;
    QString key;

    bool operator==(const UploadResult&) const = default;
};

// An upload target. Both uploads block the calling thread until the store has answered and throw on failure
// (AppError, or the SystemError of the transport or the file system).
class UploadProvider {
public:
    virtual ~UploadProvider() = default;

    virtual QString displayName() const = 0;
    virtual UploadResult upload(const QByteArray& data, const QString& key, const QString& contentType) const = 0;
    virtual UploadResult upload(const QUrl& fileAt, const QString& key, const QString& contentType) const = 0;
};

}  // namespace pelvane
