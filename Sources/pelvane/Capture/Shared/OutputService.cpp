#include "Capture/Shared/OutputService.h"

#include "Capture/Shared/Background.h"
#include "Capture/Shared/ImageEncoder.h"
#include "Models/AppError.h"
#include "Platform/FileClaim.h"

#include <QClipboard>
#include <QCoreApplication>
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
    explicit StopGuard(std::function<void()> stop) : stop_(std::move(stop)) {}
    ~StopGuard() {
        if (stop_) stop_();
    }
    StopGuard(const StopGuard&) = delete;
    StopGuard& operator=(const StopGuard&) = delete;

private:
    std::function<void()> stop_;
};

SystemError posixError(const std::error_code& error) {
    return SystemError(QStringLiteral("posix"), error.value(), QString::fromLocal8Bit(error.message().c_str()));
}

SystemError encoderError(int code) {
    return SystemError(QStringLiteral("pelvane"), code,
                       code == -3 ? QStringLiteral("CGImageDestination create failed")
                                  : QStringLiteral("image finalize failed"));
}

AppError clipboardFailed() {
    return AppError::fileIOFailed(SystemError(QStringLiteral("pelvane"), -5, QStringLiteral("clipboard write failed")));
}

FileClaim::NameFor captureName(const QDateTime& now, const QString& ext) {
    const QString stem = QStringLiteral("pelvane-") + OutputService::timestamp(now);
    return [stem, ext](int attempt) {
        return attempt == 1 ? stem + '.' + ext : stem + '-' + QString::number(attempt) + '.' + ext;
    };
}

QObject* mainContext() { return QCoreApplication::instance(); }

}  // namespace

OutputService::OutputService(AppSettings& settings, Collaborators collaborators)
    : settings_(settings), collaborators_(std::move(collaborators)), log_(appLog("OutputService")) {
    if (!collaborators_.clock) collaborators_.clock = [] { return QDateTime::currentDateTime(); };
    if (!collaborators_.clipboard) collaborators_.clipboard = writeSystemClipboard;
    if (!collaborators_.saveFolder) collaborators_.saveFolder = [&settings] { return settings.accessSaveDirectory(); };
}

QString OutputService::timestamp(const QDateTime& now) {
    return QLocale::c().toString(now, QStringLiteral("yyyy-MM-dd-HHmmss"));
}

QString OutputService::extension(SaveFormat format) { return rawValue(format); }

QString OutputService::extension(const QString& source, CaptureKind kind) {
    const QString name = QFileInfo(source).fileName();
    const qsizetype dot = name.lastIndexOf('.');
    if (dot > 0 && dot + 1 < name.size()) return name.mid(dot + 1);
    const QStringList& known = extensions(kind);
    return known.isEmpty() ? QStringLiteral("dat") : known.first();
}

QString OutputService::writeToDisk(const QImage& image, const QString& folder, SaveFormat format,
                                   const QDateTime& now) {
    const Log log = appLog("OutputService");
    std::error_code error;
    FileClaim::createFolder(folder, error);
    if (error) throw posixError(error);

    const std::optional<QByteArray> bytes = ImageEncoder::encode(image, format);
    if (!bytes) {
        log.error("%s encode failed", qPrintable(rawValue(format)));
        throw AppError::fileIOFailed(encoderError(-4));
    }
    // Written under a hidden name first, so a partly written file never carries a capture name.
    const QString temporary = FileClaim::writeTemporary(folder, *bytes, error);
    if (error) {
        log.error("temporary file in %s failed: %s", qPrintable(folder), error.message().c_str());
        throw AppError::fileIOFailed(encoderError(error.value() == ENOSPC || error.value() == EIO ? -4 : -3));
    }
    const QString file = FileClaim::moveToFreeName(temporary, folder, captureName(now, extension(format)), error);
    if (error) {
        QFile::remove(temporary);
        log.error("naming %s failed: %s", qPrintable(temporary), error.message().c_str());
        throw AppError::fileIOFailed(encoderError(-4));
    }
    log.info("saved %s", qPrintable(file));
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

bool OutputService::writeToPasteboard(const QImage& image, const QString& file) const {
    auto* data = new QMimeData;
    QStringList notes;
    if (!file.isEmpty()) {
        data->setUrls({QUrl::fromLocalFile(file)});
        notes << QStringLiteral("fileURL");
    }
    if (const auto png = ImageEncoder::png(image)) {
        data->setData(QStringLiteral("image/png"), *png);
        notes << QStringLiteral("png(%1)").arg(png->size());
    } else {
        log_.error("PNG encode FAILED");
    }
    if (const auto tiff = ImageEncoder::tiff(image)) {
        data->setData(QStringLiteral("image/tiff"), *tiff);
        notes << QStringLiteral("tiff(%1)").arg(tiff->size());
    } else {
        log_.error("TIFF encode FAILED");
    }
    // An item with nothing in it would only clear the clipboard: that is no copy.
    const bool ok = !notes.isEmpty() && collaborators_.clipboard(data);
    if (notes.isEmpty()) delete data;
    log_.info("pasteboard write ok=%s types=[%s]", ok ? "true" : "false", qPrintable(notes.join(", ")));
    return ok;
}

QFuture<QString> OutputService::saveInBackground(const QImage& image, const QString& folder) const {
    const SaveFormat format = settings_.saveFormat();
    const QDateTime now = collaborators_.clock();
    return runInBackground([image, folder, format, now] {
        try {
            return writeToDisk(image, folder, format, now);
        } catch (const Error&) {
            // A failure in a folder that cannot be written to is the folder's fault, said in its own words.
            if (!FileClaim::isWritable(folder)) throw AppError::saveFolderUnavailable(folder);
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
    return saved.then(mainContext(), [this, image, notify, stop = access.stop](QFuture<QString> result) {
        const StopGuard guard(stop);
        const QString file = result.result();
        writeToPasteboard(image, file);
        if (notify) this->notify(QStringLiteral("Screenshot saved"), QFileInfo(file).fileName(), file);
        return file;
    });
}

QFuture<std::optional<QString>> OutputService::copy(const QImage& image) {
    if (!settings_.saveCopies()) {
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
    return saved.then(mainContext(), [this, image, stop = access.stop](QFuture<QString> result) {
        const StopGuard guard(stop);
        QString file;
        try {
            file = result.result();
        } catch (const Error&) {
            // The overlay's snapshot is gone by now: keep the capture on the clipboard, then report.
            writeToPasteboard(image, QString());
            throw;
        }
        if (!writeToPasteboard(image, file)) throw clipboardFailed();
        notify(QStringLiteral("Copied to clipboard"), QFileInfo(file).fileName(), file);
        return std::optional<QString>(file);
    });
}

QFuture<QString> OutputService::saveFile(const QString& source, CaptureKind kind) {
    const AppSettings::SaveDirectoryAccess access = collaborators_.saveFolder();
    const QDateTime now = collaborators_.clock();
    const QString folder = access.path;
    auto moved = runInBackground([source, kind, folder, now] {
        std::error_code error;
        FileClaim::createFolder(folder, error);
        QString file;
        if (!error) file = FileClaim::moveToFreeName(source, folder, captureName(now, extension(source, kind)), error);
        if (error) {
            if (!FileClaim::isWritable(folder)) throw AppError::saveFolderUnavailable(folder);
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
        QFile gif(file);
        if (gif.open(QIODevice::ReadOnly)) data->setData(QStringLiteral("image/gif"), gif.readAll());
    }
    const bool ok = collaborators_.clipboard(data);
    log_.info("pasteboard write ok=%s file=%s", ok ? "true" : "false", qPrintable(file));
    return ok;
}

}  // namespace pelvane
