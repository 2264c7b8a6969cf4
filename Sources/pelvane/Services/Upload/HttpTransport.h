#pragma once

#include "Models/Error.h"
#include "Services/Upload/HttpRequest.h"

namespace pelvane {

// Sends one request and waits for its reply. Redirects are never followed: a signed request must not be
// re-sent to another host. When no complete reply arrives (no connection, a dropped connection, a time-out)
// it throws a SystemError of the domain `errorDomain`; an answer that is not HTTP gives status 0.
class HttpTransport {
public:
    static constexpr const char* errorDomain = "network";

    virtual ~HttpTransport() = default;
    virtual HttpResponse send(const HttpRequest& request) = 0;

    static SystemError failure(const QString& description, int code = 0) {
        return SystemError(errorDomain, code, description);
    }
};

// A file that cannot be sized, opened or read; the reason is the file system's text.
inline SystemError fileError(const QString& fileName, const QString& reason) {
    return SystemError("file", 0, QStringLiteral("The file “%1” couldn’t be read: %2.").arg(fileName, reason));
}

}  // namespace pelvane
