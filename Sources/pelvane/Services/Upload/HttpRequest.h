#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <chrono>
#include <optional>
#include <utility>
#include <vector>

namespace pelvane {

using HttpHeaders = std::vector<std::pair<QByteArray, QByteArray>>;

// One HTTP request as it is signed and sent. Header names are kept as spelled and in order; once signed the
// list holds one entry per name, and the transport sends exactly it. The body is either in memory or streamed
// from a file.
struct HttpRequest {
    QByteArray method;  // empty is read as GET
    QUrl url;
    HttpHeaders headers;
    QByteArray body;
    QString bodyFile;  // when set, the body is streamed from this file and `body` is ignored
    std::chrono::milliseconds timeout{60000};
    // The most of the answer's body that is read; the rest is not received. A store answers in kilobytes.
    qint64 maxResponseBytes = qint64(1) << 20;

    // Header lookup ignoring case, as HTTP names compare.
    std::optional<QByteArray> header(const QByteArray& name) const;
    // Replaces the value of the first header of this name in any case (its spelling kept), or appends it.
    void setHeader(const QByteArray& name, const QByteArray& value);

    bool operator==(const HttpRequest&) const = default;
};

// A reply. `status` is 0 when what came back was not an HTTP reply.
struct HttpResponse {
    int status = 0;
    HttpHeaders headers;
    QByteArray body;

    // Header lookup ignoring case, as HTTP names compare.
    std::optional<QByteArray> header(const QByteArray& name) const;

    bool operator==(const HttpResponse&) const = default;
};

}  // namespace pelvane
