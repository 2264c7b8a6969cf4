/*
 * Reads one optional string member, writing `out` only when a string is found, so callers pass it
 * in empty.
 */
#include "History/JsonFields.h"

namespace pelvane::JsonFields {

bool optionalString(const QJsonObject& object, const char* key, std::optional<QString>& out) {
    const QJsonValue value = object.value(QLatin1String(key));
    if (value.isUndefined() || value.isNull()) return true;
    if (!value.isString()) return false;
    out = value.toString();
    return true;
}

}  // namespace pelvane::JsonFields
