/*
 * Maps each capture kind to its file extensions in one switch, and answers the reverse lookup by
 * scanning those same lists, so the two directions cannot drift apart.
 */
#include "Models/CaptureKind.h"

namespace pelvane {

const QStringList& extensions(CaptureKind kind) {
    static const QStringList image{"png", "jpg", "jpeg", "heic"};
    static const QStringList none;
    static const QStringList gif{"gif"};
    static const QStringList video{"mp4", "mov"};
    switch (kind) {
    case CaptureKind::image: return image;
    case CaptureKind::text: return none;
    case CaptureKind::gif: return gif;
    case CaptureKind::video: return video;
    }
    // Reached only by a value outside the enumeration, such as one cast from an integer.
    return none;
}

std::optional<CaptureKind> captureKindOf(const QString& fileExtension) {
    const QString folded = fileExtension.toLower();
    for (CaptureKind kind : allCases<CaptureKind>())
        if (extensions(kind).contains(folded)) return kind;
    return std::nullopt;
}

}  // namespace pelvane
