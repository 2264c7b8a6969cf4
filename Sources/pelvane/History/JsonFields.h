#pragma once

#include <QJsonObject>
#include <QString>
#include <optional>

namespace pelvane::JsonFields {

// A missing or null member reads as nothing; any other value must be a string. False when it is not.
bool optionalString(const QJsonObject& object, const char* key, std::optional<QString>& out);

}  // namespace pelvane::JsonFields
