#pragma once

#include "Models/Error.h"

#include <optional>

namespace pelvane {

// The program's one user-facing error, each case with its fixed text.
class AppError : public Error {
public:
    enum class Kind {
        captureFailed,
        fileIOFailed,
        uploadFailed,
        saveFolderUnavailable,
        consentRevoked,
        displayNotFound,
        croppingFailed,
        noDisplayAtRegion,
        uploadNotConfigured,
        keychainDenied,
    };

    static AppError captureFailed(const Error& underlying);
    static AppError fileIOFailed(const Error& underlying);
    static AppError uploadFailed(QString message);
    // `reason` is the system's own text for why the folder can't be used, told after the fixed text.
    static AppError saveFolderUnavailable(QString path, QString reason = {});
    static AppError consentRevoked() { return AppError(Kind::consentRevoked); }
    static AppError displayNotFound() { return AppError(Kind::displayNotFound); }
    static AppError croppingFailed() { return AppError(Kind::croppingFailed); }
    static AppError noDisplayAtRegion() { return AppError(Kind::noDisplayAtRegion); }
    static AppError uploadNotConfigured() { return AppError(Kind::uploadNotConfigured); }
    static AppError keychainDenied() { return AppError(Kind::keychainDenied); }

    Kind kind() const { return kind_; }
    // The wrapped error of captureFailed and fileIOFailed.
    const Error* underlying() const { return underlying_.get(); }
    // The message of uploadFailed, the path of saveFolderUnavailable.
    const QString& text() const { return text_; }
    const QString& reason() const { return reason_; }

    std::optional<QString> errorDescription() const;
    QString localizedDescription() const override;
    std::shared_ptr<const Error> clone() const override { return std::make_shared<AppError>(*this); }

    // Where Qt does not run on X11: the title of the notice, and how to reach an X11 session.
    static QString x11SessionTitle();
    static QString x11SessionInstruction();

    // The last component of a path: trailing slashes ignored, "/" for the root, "" for "".
    static QString lastPathComponent(const QString& path);

private:
    explicit AppError(Kind kind) : kind_(kind) {}

    Kind kind_;
    std::shared_ptr<const Error> underlying_;
    QString text_;
    QString reason_;
};

}  // namespace pelvane
