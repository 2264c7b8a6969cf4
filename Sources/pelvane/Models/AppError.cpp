/*
 * Builds the app's errors and turns them into the sentences shown to the user. A factory stores
 * the details its kind needs, and errorDescription() reads the same fields back when it switches
 * on the kind, so the two must be changed together. The X11 wording is kept once and gets a
 * different ending in each place that uses it.
 */
#include "Models/AppError.h"

namespace pelvane {

AppError AppError::captureFailed(const Error& underlying) {
    AppError e(Kind::captureFailed);
    // Cloned because the caller's error is only borrowed and may be gone when the description is
    // asked for. errorDescription() dereferences it without a test, so this kind must have it set.
    e.underlying_ = underlying.clone();
    return e;
}

AppError AppError::fileIOFailed(const Error& underlying) {
    AppError e(Kind::fileIOFailed);
    e.underlying_ = underlying.clone();
    return e;
}

AppError AppError::uploadFailed(QString message) {
    AppError e(Kind::uploadFailed);
    e.text_ = std::move(message);
    return e;
}

AppError AppError::saveFolderUnavailable(QString path, QString reason) {
    AppError e(Kind::saveFolderUnavailable);
    // The full path is kept; only the message shortens it to the folder's name.
    e.text_ = std::move(path);
    e.reason_ = std::move(reason);
    return e;
}

QString AppError::lastPathComponent(const QString& path) {
    if (path.isEmpty()) return {};
    qsizetype end = path.size();
    while (end > 0 && path.at(end - 1) == '/') --end;
    // Only slashes were left, so this is the root. Going on would pass -1 to lastIndexOf, which
    // means the last character.
    if (end == 0) return QStringLiteral("/");
    // For "/data/Shots//", `end` drops from 13 to 11 and the slash found is at 5, giving "Shots".
    // Without a slash, -1 + 1 starts at 0 and the whole name is kept.
    const qsizetype start = path.lastIndexOf('/', end - 1) + 1;
    return path.mid(start, end - start);
}

namespace {

// Has no final full stop, because one user adds it and the other continues the sentence.
const char* const x11SessionText = "pelvane captures the screen only in an X11 session. Log in to an X11 session, "
                                   "or start pelvane with QT_QPA_PLATFORM=xcb to run it under XWayland";

}  // namespace

QString AppError::x11SessionTitle() { return QStringLiteral("pelvane needs an X11 session"); }

QString AppError::x11SessionInstruction() { return QString::fromLatin1(x11SessionText) + '.'; }

std::optional<QString> AppError::errorDescription() const {
    // No default case, so a compiler can warn when a new kind has no text here.
    switch (kind_) {
    case Kind::captureFailed:
        return QStringLiteral("Capture failed: ") + underlying_->localizedDescription();
    case Kind::fileIOFailed:
        return QStringLiteral("File write failed: ") + underlying_->localizedDescription();
    case Kind::uploadFailed:
        return QStringLiteral("Upload failed: ") + text_;
    case Kind::saveFolderUnavailable:
        return QStringLiteral("pelvane can't save to \u201C") + lastPathComponent(text_) +
               QStringLiteral("\u201D. Choose the folder again in Settings \u203A General \u203A Save to, so pelvane "
                              "can keep access to it.") +
               (reason_.isEmpty() ? QString() : QStringLiteral(" (") + reason_ + ')');
    case Kind::consentRevoked:
        // Raised only where Qt does not run on X11: there is no permission to grant, only a session to choose.
        return QString::fromLatin1(x11SessionText) + QStringLiteral(", then press the hotkey again.");
    case Kind::displayNotFound:
        return QStringLiteral("No display available");
    case Kind::croppingFailed:
        return QStringLiteral("Cropping region failed");
    case Kind::noDisplayAtRegion:
        return QStringLiteral("No display found at selected region");
    case Kind::uploadNotConfigured:
        return QStringLiteral("No upload provider configured. Set one up in Settings \u2192 Cloud.");
    case Kind::keychainDenied:
        return QStringLiteral("The keyring denied access, so the saved upload credentials couldn't be migrated. "
                              "Try again and unlock the keyring when it asks, or re-enter the keys in Settings "
                              "\u2192 Cloud.");
    }
    return std::nullopt;
}

// A kind without a text gives an empty string.
QString AppError::localizedDescription() const { return errorDescription().value_or(QString()); }

}  // namespace pelvane
