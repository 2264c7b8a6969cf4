#pragma once

#include "Models/RawEnum.h"

#include <QString>
#include <QStringList>
#include <optional>

namespace pelvane {

// What a capture is. Stored as its raw value wherever a capture is recorded (the history's "kind").
PELVANE_RAW_ENUM(CaptureKind, image, text, gif, video)

// The lower-case file extensions, without the dot, of a kind; text has none, since recognised texts never
// live in files.
const QStringList& extensions(CaptureKind kind);

// The first kind, in declaration order, whose extensions hold the lower-cased `fileExtension`. Nothing is
// trimmed: a leading dot, blanks or an empty string give no kind.
std::optional<CaptureKind> captureKindOf(const QString& fileExtension);

}  // namespace pelvane
