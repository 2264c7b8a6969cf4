#pragma once

#include "Models/CaptureKind.h"
#include "Models/AppSettings.h"
#include "Models/SettingsEnums.h"
#include "Platform/Log.h"

#include <QDateTime>
#include <QFuture>
#include <QImage>
#include <QMimeData>
#include <QPointer>
#include <QString>
#include <functional>
#include <optional>

namespace pelvane {

// Where a finished capture leaves the program: still images into the save folder, recordings moved there,
// captures onto the clipboard, and the short result notices. File names are claimed atomically, so no
// capture ever replaces another, and a file appears under its name only once it is complete.
//
// copy, handle and saveFile are called on the main thread; their file work runs on the thread pool and
// their futures finish on the main thread, failing with AppError (or the folder's system error).
class OutputService {
public:
    // Posts a notice; `revealFile` is the file a click reveals, empty for a notice without a click action.
    using Notify = std::function<void(const QString& title, const QString& body, double seconds,
                                      const QString& revealFile)>;
    using Clock = std::function<QDateTime()>;
    // Puts the data on the clipboard, taking ownership; true when the clipboard now holds it.
    using ClipboardWrite = std::function<bool(QMimeData* data)>;
    using SaveFolderAccess = std::function<AppSettings::SaveDirectoryAccess()>;

    // Every empty member gets the program's own: no notices, the wall clock, the system clipboard and
    // the settings' save folder.
    struct Collaborators {
        Notify notify;
        Clock clock;
        ClipboardWrite clipboard;
        SaveFolderAccess saveFolder;
    };

    explicit OutputService(AppSettings& settings, Collaborators collaborators = {});

    // Puts the image on the clipboard, saving it first when keep-copies is on; the saved file or nothing.
    QFuture<std::optional<QString>> copy(const QImage& image);
    // Saves the image, puts it on the clipboard with its file and, when `notify`, posts "Screenshot saved".
    QFuture<QString> handle(const QImage& image, bool notify);
    // Moves a finished recording into the save folder under a capture name; the new path.
    QFuture<QString> saveFile(const QString& source, CaptureKind kind);
    // Puts a recording on the clipboard (its file, and a GIF's bytes); true when the clipboard took it.
    bool copyFile(const QString& file, CaptureKind kind);
    // Whether the clipboard still holds what copyFile last put there for `file`: nothing else has taken
    // the clipboard since.
    bool holdsCopy(const QString& file) const;

    // "yyyy-MM-dd-HHmmss" in the POSIX locale, local time.
    static QString timestamp(const QDateTime& now);
    static QString extension(SaveFormat format);
    // A recording keeps its own extension (case included), else the kind's first, else "dat".
    static QString extension(const QString& source, CaptureKind kind);
    // Encodes the image into `folder` under a free capture name; throws AppError or the folder's error.
    // `encoded`, when given, receives the file's bytes.
    static QString writeToDisk(const QImage& image, const QString& folder, SaveFormat format, const QDateTime& now,
                               QByteArray* encoded = nullptr);
    // The clipboard of the running application, checked by reading the owner back.
    static bool writeSystemClipboard(QMimeData* data);

private:
    struct Saved {
        QString file;
        QByteArray png;  // the file's bytes when it is a PNG, for the clipboard
    };

    // `png`, when given, is the image's PNG already made; otherwise each form is encoded when pasted.
    bool writeToPasteboard(const QImage& image, const QString& file, const QByteArray& png = {}) const;
    // Writes the image under a new name in the folder, off the main thread.
    QFuture<Saved> saveInBackground(const QImage& image, const QString& folder) const;
    // The saved file, or the save's error after the image was put on the clipboard without a file.
    Saved savedOrKeptOnClipboard(QFuture<Saved>& result, const QImage& image) const;
    void notify(const QString& title, const QString& body, const QString& file) const;

    AppSettings& settings_;
    Collaborators collaborators_;
    Log log_;
    // What copyFile last put on the clipboard: the clipboard deletes it once it gives it up, to another owner
    // or to new data of ours.
    QPointer<QMimeData> copied_;
    QString copiedFile_;
};

}  // namespace pelvane
