#pragma once

#include "Services/Upload/HttpTransport.h"

namespace pelvane {

// The transport over QNetworkAccessManager: HTTP/1.1, redirects handed back as replies, the request's
// time-out applied to inactivity, and the request's headers (Host included) sent exactly as signed.
// Blocks the calling thread in a local event loop, so it works on the GUI thread and on worker threads.
class NetworkTransport : public HttpTransport {
public:
    HttpResponse send(const HttpRequest& request) override;
};

}  // namespace pelvane
