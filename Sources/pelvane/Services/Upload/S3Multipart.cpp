// The multipart upload of S3CompatibleProvider: initiate, parts in order, complete; abort on any failure once
// the store has handed out an upload id.
#include "Services/Upload/AWSSigV4.h"
#include "Services/Upload/S3CompatibleProvider.h"
#include "Models/AppError.h"

#include <QFile>
#include <QFileInfo>

#include <future>

namespace pelvane {

namespace {

// SHA-256 of no bytes, written out: computing it here would start OpenSSL with the program.
const QByteArray emptyHash = QByteArrayLiteral("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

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
    checkReply(reply);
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
    // Two buffers: the next part is read on a worker thread while the current one is sent.
    const auto partSize = qsizetype(limits_.partSize);
    QByteArray buffers[2] = {QByteArray(partSize, Qt::Uninitialized), QByteArray(partSize, Qt::Uninitialized)};
    const auto readPart = [&file, partSize](QByteArray& buffer) {
        buffer.resize(partSize);
        buffer.truncate(qsizetype(readFull(file, buffer)));
    };
    readPart(buffers[0]);

    std::vector<QByteArray> etags;
    for (int partNumber = 1; !buffers[(partNumber - 1) % 2].isEmpty(); ++partNumber) {
        QByteArray& current = buffers[(partNumber - 1) % 2];
        // Joined before this scope ends, also when the send throws.
        std::future<void> next = std::async(std::launch::async, readPart, std::ref(buffers[partNumber % 2]));

        HttpRequest part;
        part.method = "PUT";
        part.url = withQuery(objectURL, {{"partNumber", QString::number(partNumber)}, {"uploadId", uploadId}});
        part.headers = {{"Content-Length", QByteArray::number(current.size())}};
        part.body = current;
        const HttpResponse reply = send(part, "UNSIGNED-PAYLOAD");
        part.body.clear();  // the buffer is refilled in place two parts later
        checkReply(reply);
        const std::optional<QByteArray> etag = reply.header("ETag");
        if (!etag) throw AppError::uploadFailed(QStringLiteral("No ETag for part %1").arg(partNumber));
        etags.push_back(*etag);
        next.get();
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
    checkReply(reply);
    if (xmlValue("Code", reply.body)) {
        // Its message as for any failed reply: read in part, redacted, cut to a few hundred bytes.
        const QString message = xmlValue("Message", reply.body) ? bodyText(reply.body, secrets()) : QString();
        throw AppError::uploadFailed(message.isEmpty() ? QStringLiteral("The upload couldn't be completed") : message);
    }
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
