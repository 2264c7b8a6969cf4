/*
 * Turns captured images and finished recordings into files in the save folder and data on the
 * clipboard. Image work goes through three stages: the save folder, format and time are read on
 * the calling thread, a background task encodes and writes the file, and a continuation on the
 * main thread fills the clipboard, posts the notice and releases the folder. Recordings are moved
 * instead of encoded. Folder access is held from the call until that continuation ends, whether it
 * succeeds or throws. The clock, clipboard, notices and save folder are reached through
 * replaceable callbacks.
 */
#include "Capture/Shared/OutputService.h"

#include "Capture/Shared/Background.h"
#include "Capture/Shared/ClipboardImage.h"
#include "Capture/Shared/ImageEncoder.h"
#include "History/MediaProbe.h"
#include "Models/AppError.h"
#include "Platform/FileClaim.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLocale>
#include <QMimeData>
#include <QStringList>
#include <QUrl>

namespace pelvane {

namespace {

constexpr double noticeSeconds = 2;

// Calls the save folder's stop callback once, when the operation that holds it ends.
class StopGuard {
public:
    // An empty callback is accepted, and the destructor checks for it, since calling an empty
    // std::function there would throw out of a destructor and end the program.
    explicit StopGuard(std::function<void()> stop) : stop_(std::move(stop)) {}
    ~StopGuard() {
        if (stop_) stop_();
    }
    // A copy would call the stop callback a second time for one access.
    StopGuard(const StopGuard&) = delete;
    StopGuard& operator=(const StopGuard&) = delete;

private:
    std::function<void()> stop_;
};

// The "posix" domain is what systemReason looks for, so an error built elsewhere with another
// domain never reaches the user as the system's words.
SystemError posixError(const std::error_code& error) {
    return SystemError(QStringLiteral("posix"), error.value(), QString::fromLocal8Bit(error.message().c_str()));
}

// The encoder's own failure; a failed write carries the system's reason instead.
SystemError finalizeFailed() {
    return SystemError(QStringLiteral("pelvane"), -4, QStringLiteral("image finalize failed"));
}

// The system's own words for a failed file operation, when the error carries them.
QString systemReason(const Error& error) {
    // An AppError is unwrapped to its underlying error first. A null cause is harmless, as
    // dynamic_cast of a null pointer gives null and the result is then an empty string.
    const Error* cause = &error;
    if (const auto* app = dynamic_cast<const AppError*>(&error)) cause = app->underlying();
    const auto* system = dynamic_cast<const SystemError*>(cause);
    return system && system->domain() == QLatin1String("posix") ? system->localizedDescription() : QString();
}

AppError clipboardFailed() {
    return AppError::fileIOFailed(SystemError(QStringLiteral("pelvane"), -5, QStringLiteral("clipboard write failed")));
}

// The returned function builds one candidate name per attempt: attempt 1 gives "stem.png", attempt
// 2 "stem-2.png", attempt 3 "stem-3.png". The time is fixed here, so retries differ only in the
// number.
FileClaim::NameFor captureName(const QDateTime& now, const QString& ext) {
    const QString stem = QStringLiteral("pelvane-") + OutputService::timestamp(now);
    return [stem, ext](int attempt) {
        return attempt == 1 ? stem + '.' + ext : stem + '-' + QString::number(attempt) + '.' + ext;
    };
}

// Context object for the continuations: Qt runs them in the thread this object lives in.
QObject* mainContext() { return QCoreApplication::instance(); }

}  // namespace

// The default folder callback keeps a reference to the settings, as settings_ does, so the
// settings must outlive the service. The notify callback gets no default; notify() tests it before
// each call.
OutputService::OutputService(AppSettings& settings, Collaborators collaborators)
    : settings_(settings), collaborators_(std::move(collaborators)), log_(appLog("OutputService")) {
    if (!collaborators_.clock) collaborators_.clock = [] { return QDateTime::currentDateTime(); };
    if (!collaborators_.clipboard) collaborators_.clipboard = writeSystemClipboard;
    if (!collaborators_.saveFolder) collaborators_.saveFolder = [&settings] { return settings.accessSaveDirectory(); };
}

QString OutputService::timestamp(const QDateTime& now) {
    // The C locale keeps the digits and layout the same whatever the user's language. With a
    // resolution of one second, two captures can share a stem, which the attempt number in
    // captureName resolves.
    return QLocale::c().toString(now, QStringLiteral("yyyy-MM-dd-HHmmss"));
}

QString OutputService::extension(SaveFormat format) { return rawValue(format); }

QString OutputService::extension(const QString& source, CaptureKind kind) {
    const QString name = QFileInfo(source).fileName();
    const qsizetype dot = name.lastIndexOf('.');
    // Needs at least one character on each side of the last dot: "clip.tar.GIF" gives "GIF", while
    // ".hidden" (dot at 0) and "clip." (nothing after it) fall back to the kind's list.
    if (dot > 0 && dot + 1 < name.size()) return name.mid(dot + 1);
    const QStringList& known = extensions(kind);
    return known.isEmpty() ? QStringLiteral("dat") : known.first();
}

QString OutputService::writeToDisk(const QImage& image, const QString& folder, SaveFormat format,
                                   const QDateTime& now, QByteArray* encoded) {
    const Log log = appLog("OutputService");
    std::error_code error;
    FileClaim::createFolder(folder, error);
    // Thrown as a bare SystemError, unlike the later failures, which are wrapped in AppError.
    if (error) throw posixError(error);

    // Encoding comes before any file is created, so a failed encode leaves no temporary to remove.
    const std::optional<QByteArray> bytes = ImageEncoder::encode(image, format);
    if (!bytes) {
        log.error("%s encode failed", qPrintable(rawValue(format)));
        throw AppError::fileIOFailed(finalizeFailed());
    }
    // Written under a hidden name first, so a partly written file never carries a capture name.
    const QString temporary = FileClaim::writeTemporary(folder, *bytes, error);
    if (error) {
        log.error("temporary file in %s failed: %s", qPrintable(folder), error.message().c_str());
        throw AppError::fileIOFailed(posixError(error));
    }
    const QString file = FileClaim::moveToFreeName(temporary, folder, captureName(now, extension(format)), error);
    if (error) {
        FileClaim::discard(temporary);
        log.error("naming %s failed: %s", qPrintable(temporary), error.message().c_str());
        throw AppError::fileIOFailed(posixError(error));
    }
    log.info("saved %s", qPrintable(file));
    // Filled only after the file has its final name; on a throw the caller's buffer stays
    // untouched.
    if (encoded) *encoded = *bytes;
    return file;
}

bool OutputService::writeSystemClipboard(QMimeData* data) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard) {
        delete data;
        return false;
    }
    clipboard->setMimeData(data);
    // The X clipboard reports another owner's data when taking the selection failed.
    return clipboard->mimeData() == data;
}

bool OutputService::writeToPasteboard(const QImage& image, const QString& file, const QByteArray& png) const {
    auto* data = new ClipboardImage(image, file, png);
    const QStringList notes = data->notes();
    // An item with nothing in it would only clear the clipboard: that is no copy.
    const bool ok = !notes.isEmpty() && collaborators_.clipboard(data);
    // The && above skips the clipboard callback when there are no notes, so ownership is still
    // here and the data must be deleted. Otherwise the callback owns it, and it isn't touched
    // again.
    if (notes.isEmpty()) delete data;
    log_.info("clipboard write ok=%s types=[%s]", ok ? "true" : "false", qPrintable(notes.join(", ")));
    return ok;
}

// Settings and clock are read before the task starts. The task captures copies and not `this`, so
// later settings changes don't affect a running save.
QFuture<OutputService::Saved> OutputService::saveInBackground(const QImage& image, const QString& folder) const {
    const SaveFormat format = settings_.saveFormat();
    const QDateTime now = collaborators_.clock();
    return runInBackground([image, folder, format, now] {
        // Never a folder relative to wherever pelvane runs (an empty path would even be the root).
        if (!QDir::isAbsolutePath(folder)) throw AppError::saveFolderUnavailable(folder);
        try {
            Saved saved;
            QByteArray bytes;
            saved.file = writeToDisk(image, folder, format, now, &bytes);
            // Other formats leave png empty, since the clipboard must not offer their bytes as
            // PNG.
            if (format == SaveFormat::png) saved.png = bytes;
            return saved;
        } catch (const Error& error) {
            // A failure in a folder that cannot be written to is the folder's fault, said in its own words.
            if (!FileClaim::isWritable(folder)) throw AppError::saveFolderUnavailable(folder, systemReason(error));
            throw;
        }
    });
}

void OutputService::notify(const QString& title, const QString& body, const QString& file) const {
    if (collaborators_.notify) collaborators_.notify(title, body, noticeSeconds, file);
}

QFuture<QString> OutputService::handle(const QImage& image, bool notify) {
    const AppSettings::SaveDirectoryAccess access = collaborators_.saveFolder();
    auto saved = saveInBackground(image, access.path);
    // Taking the QFuture instead of its value makes the continuation run after a failed save too;
    // otherwise neither the clipboard fallback nor the stop callback would happen. It uses `this`,
    // so the service must outlive a pending save.
    return saved.then(mainContext(), [this, image, notify, stop = access.stop](QFuture<Saved> result) {
        const StopGuard guard(stop);
        const Saved saved = savedOrKeptOnClipboard(result, image);
        // The result is ignored: the file is already saved, so a refused clipboard is only logged.
        // copy() treats the same refusal as a failure.
        writeToPasteboard(image, saved.file, saved.png);
        if (notify) this->notify(QStringLiteral("Screenshot saved"), QFileInfo(saved.file).fileName(), saved.file);
        return saved.file;
    });
}

OutputService::Saved OutputService::savedOrKeptOnClipboard(QFuture<Saved>& result, const QImage& image) const {
    try {
        // result() rethrows the background task's exception here, on the main thread.
        return result.result();
    } catch (const Error&) {
        // Nothing else holds the capture any more: keep it on the clipboard, then report.
        writeToPasteboard(image, QString());
        throw;
    }
}

QFuture<std::optional<QString>> OutputService::copy(const QImage& image) {
    if (!settings_.saveCopies()) {
        // Without a file to write, the work is done before returning, and the caller gets an
        // already finished future. Failure travels as an exception in it, just as on the saving
        // path.
        QPromise<std::optional<QString>> promise;
        promise.start();
        if (writeToPasteboard(image, QString())) {
            notify(QStringLiteral("Copied to clipboard"),
                   QStringLiteral("%1×%2 screenshot").arg(image.width()).arg(image.height()), QString());
            promise.addResult(std::nullopt);
        } else {
            promise.setException(std::make_exception_ptr(clipboardFailed()));
        }
        promise.finish();
        return promise.future();
    }
    const AppSettings::SaveDirectoryAccess access = collaborators_.saveFolder();
    auto saved = saveInBackground(image, access.path);
    return saved.then(mainContext(), [this, image, stop = access.stop](QFuture<Saved> result) {
        const StopGuard guard(stop);
        const Saved saved = savedOrKeptOnClipboard(result, image);
        // The saved file stays in the folder even when this throws.
        if (!writeToPasteboard(image, saved.file, saved.png)) throw clipboardFailed();
        notify(QStringLiteral("Copied to clipboard"), QFileInfo(saved.file).fileName(), saved.file);
        return std::optional<QString>(saved.file);
    });
}

QFuture<QString> OutputService::saveFile(const QString& source, CaptureKind kind) {
    const AppSettings::SaveDirectoryAccess access = collaborators_.saveFolder();
    const QDateTime now = collaborators_.clock();
    const QString folder = access.path;
    auto moved = runInBackground([source, kind, folder, now] {
        if (!QDir::isAbsolutePath(folder)) throw AppError::saveFolderUnavailable(folder);
        std::error_code error;
        FileClaim::createFolder(folder, error);
        QString file;
        // Skipped when creating the folder failed, so the check below handles both steps with one
        // error value.
        if (!error) file = FileClaim::moveToFreeName(source, folder, captureName(now, extension(source, kind)), error);
        if (error) {
            if (!FileClaim::isWritable(folder))
                throw AppError::saveFolderUnavailable(folder, posixError(error).localizedDescription());
            throw AppError::fileIOFailed(posixError(error));
        }
        return file;
    });
    return moved.then(mainContext(), [stop = access.stop](QFuture<QString> result) {
        const StopGuard guard(stop);
        return result.result();
    });
}

bool OutputService::copyFile(const QString& file, CaptureKind kind) {
    auto* data = new QMimeData;
    data->setUrls({QUrl::fromLocalFile(file)});
    if (kind == CaptureKind::gif) {
        // Only a whole GIF goes with it, and a FIFO put at the name is never opened.
        RegularFileDevice gif(file, MediaProbe::maxImageBytes);
        if (gif.isOpen() && gif.size() < MediaProbe::maxImageBytes)
            data->setData(QStringLiteral("image/gif"), gif.readAll());
    }
    // Taken before the handover, because the callback owns the data and may delete it; QPointer
    // then turns null by itself instead of dangling.
    const QPointer<QMimeData> copied(data);
    const bool ok = collaborators_.clipboard(data);
    log_.info("clipboard write ok=%s file=%s", ok ? "true" : "false", qPrintable(file));
    // A failed write also forgets the previous copy, so holdsCopy answers false for every file
    // afterwards.
    copied_ = ok ? copied : nullptr;
    copiedFile_ = ok ? file : QString();
    return ok;
}

// Paths are compared as plain strings, so another spelling of the same file doesn't match.
bool OutputService::holdsCopy(const QString& file) const { return copied_ && copiedFile_ == file; }

}  // namespace pelvane
