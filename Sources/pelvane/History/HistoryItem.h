#pragma once

#include "Models/CaptureKind.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <cstdint>
#include <optional>

namespace pelvane {

// Dates of the history are seconds since 2001-01-01 00:00:00 UTC, kept as doubles to full precision.
namespace HistoryDate {

// Seconds from the Unix epoch to the reference date.
inline constexpr double unixOffset = 978307200.0;
// The date given to a file whose creation date cannot be read (0001-01-01 00:00:00 UTC).
inline constexpr double distantPast = -63114076800.0;

double now();
inline double fromUnix(double unixSeconds) { return unixSeconds - unixOffset; }
inline double toUnix(double date) { return date + unixOffset; }

}  // namespace HistoryDate

// One entry of the capture history: a capture file of the save folder or a recognised text.
struct HistoryItem {
    // A file's full path, or a text's upper-case UUID.
    QString id;
    double date = 0;
    CaptureKind kind = CaptureKind::image;
    // File items only; equal to id.
    std::optional<QString> path;
    int64_t pixelWidth = 0;
    int64_t pixelHeight = 0;
    // Text items only.
    std::optional<QString> text;
    // A video's duration; 0 for every other kind.
    double seconds = 0;

    bool operator==(const HistoryItem&) const = default;

    // A text item dated `date` with a new random id.
    static HistoryItem makeText(QString text, double date);

    // The JSON form: "path" and "text" only when present.
    QJsonObject toJson() const;
    // Nothing when a required key is missing or any known key has the wrong type.
    static std::optional<HistoryItem> fromJson(const QJsonValue& value);
};

}  // namespace pelvane
