/*
 * Looks up and replaces headers by scanning the list in order, which keeps the order and spelling
 * of its names.
 */
#include "Services/Upload/HttpRequest.h"

namespace pelvane {

std::optional<QByteArray> HttpRequest::header(const QByteArray& name) const {
    // The first match wins; a header present with an empty value is returned as empty, not as
    // missing.
    for (const auto& [key, value] : headers)
        if (key.compare(name, Qt::CaseInsensitive) == 0) return value;
    return std::nullopt;
}

void HttpRequest::setHeader(const QByteArray& name, const QByteArray& value) {
    for (auto& [key, existing] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0) {
            // Later duplicates stay untouched.
            existing = value;
            return;
        }
    }
    headers.emplace_back(name, value);
}

std::optional<QByteArray> HttpResponse::header(const QByteArray& name) const {
    for (const auto& [key, value] : headers)
        if (key.compare(name, Qt::CaseInsensitive) == 0) return value;
    return std::nullopt;
}

}  // namespace pelvane
