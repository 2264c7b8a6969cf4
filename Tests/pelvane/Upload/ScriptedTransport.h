#pragma once

#include "Services/Upload/HttpTransport.h"

#include <functional>
#include <vector>

namespace pelvane::test {

// An in-process transport that answers like a small S3 store unless the test's handler says otherwise, and
// keeps every request it was given (large bodies by size only).
class ScriptedTransport : public HttpTransport {
public:
    struct Seen {
        HttpRequest request;  // body dropped when larger than 64 KiB
        qint64 bodySize = 0;
    };
    // Returns the reply for a request, or throws to act as a transport failure.
    using Handler = std::function<HttpResponse(const HttpRequest&, int index)>;

    HttpResponse send(const HttpRequest& request) override {
        Seen seen{request, request.body.size()};
        if (seen.bodySize > 65536) seen.request.body.clear();
        seen_.push_back(seen);
        const int index = int(seen_.size()) - 1;
        return handler ? handler(request, index) : storeReply(request);
    }

    // What a well-behaved store answers.
    static HttpResponse storeReply(const HttpRequest& request) {
        const QString query = request.url.query();
        if (request.method == "POST" && query == "uploads")
            return {200, {}, "<InitiateMultipartUploadResult><UploadId>UP-1</UploadId></InitiateMultipartUploadResult>"};
        if (request.method == "PUT" && query.startsWith("partNumber=")) {
            const QByteArray number = query.section('&', 0, 0).section('=', 1).toLatin1();
            return {200, {{"etag", "\"etag-" + number + "\""}}, {}};
        }
        if (request.method == "DELETE") return {204, {}, {}};
        return {200, {}, {}};
    }

    Handler handler;
    const std::vector<Seen>& seen() const { return seen_; }

private:
    std::vector<Seen> seen_;
};

}  // namespace pelvane::test
