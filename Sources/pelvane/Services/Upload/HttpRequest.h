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

// One HTTP request as it is signed and sent. Header names are kept as spelled and in order; the signer and
// the transport both see exactly this list. The body is either in memory or streamed from a file.
struct HttpRequest {
    QByteArray method;  // empty is read as GET
    QUrl url;
    HttpHeaders headers;
    QByteArray body;
    QString bodyFile;  // when set, the body is streamed from this file and `body` is ignored
    std::chrono::milliseconds timeout{60000};

    // Header lookup by exact name, as the signer treats names.
    std::optional<QByteArray> header(const QByteArray& name) const;
    // Replaces the value under exactly this name, or appends the header.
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
