/*
 * Builds history items and carries them to and from JSON. Reading is strict about types and
 * lenient about absence: id, date and kind must be there, while the other known keys keep their
 * default when missing or null. A single wrong type rejects the whole item, so a caller gets a
 * complete item or nothing.
 */
#include "History/HistoryItem.h"

#include "History/JsonFields.h"

#include <QUuid>
#include <chrono>
#include <cmath>

namespace pelvane {

using JsonFields::optionalString;

namespace {

// Integral numbers only, as a typed decoder would insist: 3.5 or "3" fail the item.
bool optionalInteger(const QJsonObject& object, const char* key, int64_t& out) {
    const QJsonValue value = object.value(QLatin1String(key));
    // Absent and null both count as success and leave `out` alone, so the caller's default stands.
    if (value.isUndefined() || value.isNull()) return true;
    if (!value.isDouble()) return false;
    const double number = value.toDouble();
    if (!std::isfinite(number) || number != std::floor(number)) return false;
    // The upper bound is exclusive because 2^63 is one more than the largest int64_t, while -2^63
    // still fits.
    if (number < -9223372036854775808.0 || number >= 9223372036854775808.0) return false;
    // Read from the JSON value again because Qt keeps large integers exact, where a double rounds
    // beyond 2^53; the cast double is only the fallback.
    out = value.toInteger(static_cast<int64_t>(number));
    return true;
}

bool optionalNumber(const QJsonObject& object, const char* key, double& out) {
    const QJsonValue value = object.value(QLatin1String(key));
    if (value.isUndefined() || value.isNull()) return true;
    if (!value.isDouble()) return false;
    out = value.toDouble();
    return true;
}

}  // namespace

double HistoryDate::now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // Unix time 978307260 becomes 60, one minute after the reference date.
    return fromUnix(std::chrono::duration<double>(since).count());
}

HistoryItem HistoryItem::makeText(QString text, double date) {
    HistoryItem item;
    item.id = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    item.date = date;
    item.kind = CaptureKind::text;
    item.text = std::move(text);
    return item;
}

QJsonObject HistoryItem::toJson() const {
    QJsonObject object{
        {"id", id},
        {"date", date},
        {"kind", rawValue(kind)},
        {"pixelWidth", static_cast<qint64>(pixelWidth)},
        {"pixelHeight", static_cast<qint64>(pixelHeight)},
        {"seconds", seconds},
    };
    // Left out rather than written as null; fromJson reads both forms as an empty optional.
    if (path) object.insert("path", *path);
    if (text) object.insert("text", *text);
    return object;
}

std::optional<HistoryItem> HistoryItem::fromJson(const QJsonValue& value) {
    if (!value.isObject()) return std::nullopt;
    const QJsonObject object = value.toObject();
    const QJsonValue id = object.value("id");
    const QJsonValue date = object.value("date");
    const QJsonValue kind = object.value("kind");
    if (!id.isString() || !date.isDouble() || !kind.isString()) return std::nullopt;
    // A kind this program does not know fails the item instead of falling back to image.
    const std::optional<CaptureKind> parsedKind = fromRaw<CaptureKind>(kind.toString());
    if (!parsedKind) return std::nullopt;

    HistoryItem item;
    item.id = id.toString();
    item.date = date.toDouble();
    item.kind = *parsedKind;
    if (!optionalString(object, "path", item.path) || !optionalString(object, "text", item.text) ||
        !optionalInteger(object, "pixelWidth", item.pixelWidth) ||
        !optionalInteger(object, "pixelHeight", item.pixelHeight) || !optionalNumber(object, "seconds", item.seconds))
        return std::nullopt;
    return item;
}

}  // namespace pelvane
