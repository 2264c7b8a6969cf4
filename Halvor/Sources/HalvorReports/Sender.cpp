/*
 * Posts reports to the service and turns each answer into a reference or a failure. A direct send
 * writes the report to the outbox folder when the machine is offline. A drain later reads those
 * files back, posts them one after another through the same routine, and removes each file
 * according to its outcome. Callbacks carry their own copies of the sender, so the original need
 * not outlive a request, but the transport is only pointed to and must.
 */
#include "HalvorReports/Sender.h"

#include "HalvorReports/TextCut.h"

#include "Platform/Log.h"
#include "Platform/PrivateFile.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageAuthenticationCode>
#include <QUuid>

namespace halvor {

namespace {

QString upperUuid() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(); }

// Larger than any report the program writes (a crash report is at most 512 KB).
constexpr qint64 maxOutboxFileBytes = 8 * 1024 * 1024;
// Longest reference a service hands out; anything longer is not one.
constexpr qsizetype maxReferenceLength = 64;
// Enough of a server's words for the one or two lines the dialog shows.
constexpr qsizetype maxServerTextLength = 240;

// A server's answer as one line of plain characters, at most maxServerTextLength of them.
QString serverText(const QByteArray& body, bool cut) {
    // Line breaks and tabs become single spaces first; removing control characters straight away
    // would join the words around them.
    QString text = QString::fromUtf8(body).simplified();
    text.removeIf([](QChar c) { return c.category() == QChar::Other_Control || c.category() == QChar::Other_Format; });
    // The ellipsis counts towards the limit, so 300 characters keep the first 239 plus the
    // ellipsis. An answer already cut in transit gets one even when it is short.
    if (text.size() > maxServerTextLength || (cut && !text.isEmpty())) {
        text = firstCharacters(text, maxServerTextLength - 1) + QChar(0x2026);
    }
    return text;
}

// Tells the drain whether trying again is pointless: 413 is permanent, while 503, or code 0 for an
// answer without a status, leaves the report in the outbox.
bool isPermanentRefusal(const SendFailure& failure) {
    return failure.kind == SendFailure::Kind::refused && failure.code >= 400 && failure.code < 500;
}

}  // namespace

QString SendFailure::description() const {
    switch (kind) {
    // The code is filled in before the text, so a percent mark in the server's answer is not taken
    // for a placeholder.
    case Kind::refused: return QString("The report wasn't accepted (%1): %2").arg(code).arg(text);
    case Kind::notConfigured: return "Reporting isn't set up in this build.";
    case Kind::offline: return "You're offline. The report will be sent when you're back online.";
    case Kind::notSaved: return "Couldn't save the report for later.";
    case Kind::network: return text;
    }
    return text;
}

Sender::Sender(Config config, ReportTransport& transport, QString folder)
    : config_(std::move(config)), transport_(&transport), folder_(std::move(folder)) {}

QString Sender::outbox() const {
    const QString path = QDir(folder_).filePath("outbox");
    pelvane::PrivateFile::ensureFolder(path);
    return path;
}

// Each part opens with two dashes and the boundary and ends with a line break; the last boundary
// has two more dashes after it, which closes the body.
QByteArray Sender::multipart(const OutgoingReport& report, const QString& boundary) {
    const QByteArray b = boundary.toUtf8();
    QByteArray body;
    for (auto it = report.fields.begin(); it != report.fields.end(); ++it) {
        body += "--" + b + "\r\nContent-Disposition: form-data; name=\"" + it.key().toUtf8() + "\"\r\n\r\n" +
                it.value().toUtf8() + "\r\n";
    }
    for (const OutgoingReport::File& file : report.files) {
        body += "--" + b + "\r\nContent-Disposition: form-data; name=\"" + file.part.toUtf8() + "\"; filename=\"" +
                file.filename.toUtf8() + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + file.data + "\r\n";
    }
    body += "--" + b + "--\r\n";
    return body;
}

// The MAC covers the time, a dot and the hex SHA-256 of the body, not the body itself. At
// 1700000000 seconds the result is t=1700000000,v1= followed by 64 hex digits. The time is sent in
// clear because the receiver needs it to compute the same MAC.
QString Sender::signature(const QByteArray& body, const QString& key, const QDateTime& now) {
    const QByteArray t = QByteArray::number(now.toSecsSinceEpoch());
    const QByteArray h = QCryptographicHash::hash(body, QCryptographicHash::Sha256).toHex();
    const QByteArray mac =
        QMessageAuthenticationCode::hash(t + "." + h, key.toUtf8(), QCryptographicHash::Sha256).toHex();
    return QString::fromLatin1("t=" + t + ",v1=" + mac);
}

// Without a complete configuration, done runs before this call returns; otherwise it runs from the
// transport's callback.
void Sender::post(const OutgoingReport& report, std::function<void(SendResult)> done) const {
    if (!config_.isComplete()) {
        done(SendFailure{SendFailure::Kind::notConfigured, 0, {}});
        return;
    }
    const QString boundary = "lumeko-" + upperUuid();
    TransportRequest request;
    // Relies on isComplete() being true only when a URL is present.
    request.url = *config_.url;
    request.body = multipart(report, boundary);
    request.timeoutMs = timeoutMs;
    // The signature is taken over the finished body, so the body must not change after this point.
    request.headers = {
        {"Content-Type", ("multipart/form-data; boundary=" + boundary).toUtf8()},
        {"X-Report-App", config_.app.toUtf8()},
        {"X-Report-Signature", signature(request.body, config_.key, QDateTime::currentDateTimeUtc()).toUtf8()},
    };
    transport_->post(request, [done = std::move(done)](TransportResponse response) {
        if (response.status) {
            if (*response.status == 201) {
                // A body that is not JSON, or has no ref string, gives an empty reference. So does
                // one over 64 characters, and the report still counts as delivered.
                const QJsonValue ref = QJsonDocument::fromJson(response.body).object().value("ref");
                const QString reference = ref.toString().simplified();
                done(reference.size() <= maxReferenceLength ? reference : QString());
            } else if (*response.status == 409) {
                // A conflict counts as delivered without a reference, so a drain removes the file.
                done(QString());
            } else {
                done(SendFailure{SendFailure::Kind::refused, *response.status,
                                 serverText(response.body, response.bodyCut)});
            }
        } else if (response.error == TransportResponse::Error::none) {
            done(SendFailure{SendFailure::Kind::refused, 0, serverText(response.body, response.bodyCut)});
        } else if (response.isOffline()) {
            done(SendFailure{SendFailure::Kind::offline, 0, {}});
        } else {
            done(SendFailure{SendFailure::Kind::network, 0, response.errorText});
        }
    });
}

void Sender::send(const OutgoingReport& report, std::function<void(SendResult)> done) const {
    const Sender self = *this;
    post(report, [self, report, done = std::move(done)](SendResult result) {
        const auto* failure = std::get_if<SendFailure>(&result);
        // Only an offline failure is written to disk; a refusal or another network error just goes
        // to the caller. An offline result that reaches done therefore means the report was kept.
        if (failure && failure->kind == SendFailure::Kind::offline) {
            // Announced as kept only when it really is on disk.
            QString error;
            if (!pelvane::PrivateFile::create(QDir(self.outbox()).filePath(upperUuid() + ".json"), report.toJson(),
                                              &error)) {
                pelvane::appLog("Reports").error("Couldn't write a report to the outbox: %s", qPrintable(error));
                result = SendFailure{SendFailure::Kind::notSaved, 0, {}};
            }
        }
        done(std::move(result));
    });
}

// The folder is listed once, so a report added during the drain waits for the next one.
void Sender::sendWaiting(std::function<void()> done) const {
    QStringList files;
    for (const QFileInfo& info : QDir(outbox()).entryInfoList(QDir::Files, QDir::Unsorted)) {
        files << info.filePath();
    }
    drainFrom(*this, files, std::move(done));
}

// Handles one file per post: the loop skips files that need no request, and the callback calls
// this again with the rest. If a gets 201, b gets 503 and c is offline, a is removed, b and c
// stay, and the drain ends at c.
void Sender::drainFrom(Sender sender, QStringList files, std::function<void()> done) {
    while (!files.isEmpty()) {
        const QString path = files.takeFirst();
        if (QFileInfo(path).suffix() != "json") continue;
        // Only a report this program wrote: never through a link (symbolic or hard), never blocked on a FIFO or
        // a device, never another user's file. Those are left where they are.
        const pelvane::PrivateFile::ReadResult read =
            pelvane::PrivateFile::readOwn(path, maxOutboxFileBytes, pelvane::PrivateFile::HardLinks::refuse);
        using Status = pelvane::PrivateFile::ReadResult::Status;
        if (read.status == Status::notRegular || read.status == Status::folder || read.status == Status::missing ||
            read.status == Status::notOurs) {
            continue;
        }
        std::optional<OutgoingReport> report;
        if (read.status == Status::ok) report = OutgoingReport::fromJson(read.bytes);
        // Any other failed read, or content that does not parse as a report, ends here, and the
        // file is deleted so later drains do not meet it again.
        if (!report) {
            QFile::remove(path);
            continue;
        }
        // The file stays until the outcome is known, so a server error or a lost connection keeps it.
        sender.post(*report, [sender, files, path, done](SendResult result) {
            const auto* failure = std::get_if<SendFailure>(&result);
            if (!failure || isPermanentRefusal(*failure)) QFile::remove(path);
            // Being offline or not configured would stop the remaining files too, so the drain
            // ends early and still tells done.
            if (failure && (failure->kind == SendFailure::Kind::offline ||
                            failure->kind == SendFailure::Kind::notConfigured)) {
                if (done) done();
                return;
            }
            drainFrom(sender, files, done);
        });
        return;
    }
    // Also reached when the outbox was empty or held nothing to send.
    if (done) done();
}

}  // namespace halvor
