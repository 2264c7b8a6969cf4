// The multipart upload of S3CompatibleProvider: initiate, parts in order, complete; abort on any failure once
// the store has handed out an upload id.
#include "Services/Upload/AWSSigV4.h"
#include "Services/Upload/S3CompatibleProvider.h"
#include "Models/AppError.h"

#include <QFile>
#include <QFileInfo>

namespace pelvane {

namespace {

const QByteArray emptyHash = AWSSigV4::hex(AWSSigV4::sha256({}));

SystemError readError(const QFile& file) { return fileError(QFileInfo(file).fileName(), file.errorString()); }

// Reads until the buffer is full or the file ends: one short read must not make a short part.
qint64 readFull(QFile& file, QByteArray& buffer) {
    qint64 filled = 0;
    while (filled < buffer.size()) {
        const qint64 got = file.read(buffer.data() + filled, buffer.size() - filled);
        if (got < 0) throw readError(file);
        if (got == 0) break;
        filled += got;
    }
    return filled;
}

}  // namespace

void S3CompatibleProvider::multipartUpload(const QUrl& fileAt, qint64 size, const QUrl& objectURL,
                                           const QString& contentType) const {
    HttpRequest initiate;
    initiate.method = "POST";
    initiate.url = withQuery(objectURL, {{"uploads", ""}});
    initiate.headers = {{"Content-Type", contentType.toUtf8()}, {"Cache-Control", cacheControl}};
    const HttpResponse reply = send(initiate, emptyHash);
    check(reply);
    const std::optional<QString> uploadId = xmlValue("UploadId", reply.body);
    if (!uploadId) throw AppError::uploadFailed("No upload id from the server");

    log_.info("multipart upload of %lld bytes started", size);
    try {
        QFile file(fileAt.toLocalFile());
        if (!file.open(QIODevice::ReadOnly)) throw readError(file);
        const std::vector<QByteArray> etags = uploadParts(file, objectURL, *uploadId);
        completeUpload(objectURL, *uploadId, etags);
    } catch (...) {
        // The file is closed by now; the abort's own outcome never replaces the error that caused it.
        abortUpload(objectURL, *uploadId);
        throw;
    }
}

std::vector<QByteArray> S3CompatibleProvider::uploadParts(QFile& file, const QUrl& objectURL,
                                                          const QString& uploadId) const {
    std::vector<QByteArray> etags;
    QByteArray buffer(qsizetype(limits_.partSize), Qt::Uninitialized);
    for (int partNumber = 1;; ++partNumber) {
        const qint64 length = readFull(file, buffer);
        if (length == 0) break;

        HttpRequest part;
        part.method = "PUT";
        part.url = withQuery(objectURL, {{"partNumber", QString::number(partNumber)}, {"uploadId", uploadId}});
        part.headers = {{"Content-Length", QByteArray::number(length)}};
        part.body = length == buffer.size() ? buffer : buffer.left(qsizetype(length));
        const HttpResponse reply = send(part, "UNSIGNED-PAYLOAD");
        part.body.clear();  // let the next read reuse the buffer in place
        check(reply);
        const std::optional<QByteArray> etag = reply.header("ETag");
        if (!etag) throw AppError::uploadFailed(QStringLiteral("No ETag for part %1").arg(partNumber));
        etags.push_back(*etag);
    }
    return etags;
}

void S3CompatibleProvider::completeUpload(const QUrl& objectURL, const QString& uploadId,
                                          const std::vector<QByteArray>& etags) const {
    QByteArray body = "<CompleteMultipartUpload>";
    for (size_t i = 0; i < etags.size(); ++i)
        body += "<Part><PartNumber>" + QByteArray::number(qulonglong(i + 1)) + "</PartNumber><ETag>" + etags[i] +
                "</ETag></Part>";
    body += "</CompleteMultipartUpload>";

    HttpRequest complete;
    complete.method = "POST";
    complete.url = withQuery(objectURL, {{"uploadId", uploadId}});
    complete.headers = {{"Content-Type", "application/xml"}};
    complete.body = body;
    const HttpResponse reply = send(complete, AWSSigV4::hex(AWSSigV4::sha256(body)));
    check(reply);
    if (xmlValue("Code", reply.body))
        throw AppError::uploadFailed(xmlValue("Message", reply.body).value_or("The upload couldn't be completed"));
}

void S3CompatibleProvider::abortUpload(const QUrl& objectURL, const QString& uploadId) const {
    HttpRequest abort;
    abort.method = "DELETE";
    abort.url = withQuery(objectURL, {{"uploadId", uploadId}});
    try {
        send(abort, emptyHash);
    } catch (...) {
        // Ignored: the caller gets the error that made us abort.
    }
}

}  // namespace pelvane
