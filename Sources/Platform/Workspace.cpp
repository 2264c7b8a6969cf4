/*
 * Opens files, folders and links through xdg-open, and shows a file through the file manager's
 * D-Bus interface, with its folder as the fallback. The bus reply and the end of xdg-open arrive
 * as Qt signals, so an event loop has to run for a failure to be noticed. A failed launch is
 * logged and then passed to the one problem handler the whole program shares.
 */
#include "Platform/Workspace.h"

#include "Platform/BusCall.h"
#include "Platform/Log.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

namespace pelvane {

namespace {

const Log& log() {
    static const Log l = appLog("Workspace");
    return l;
}

// A function-local static is built on first use, so the handler can be set at any point of
// start-up.
Workspace::ProblemHandler& problemHandler() {
    static Workspace::ProblemHandler handler;
    return handler;
}

void tellNothingOpened(const QUrl& url) {
    QString title, body;
    if (url.isLocalFile()) {
        const QString path = QFileInfo(url.toLocalFile()).absoluteFilePath();
        // Only an existing directory gets the folder wording; a path that does not exist is
        // reported as a file.
        if (QFileInfo(path).isDir()) {
            title = QStringLiteral("Couldn't open the folder");
            body = QStringLiteral("No file manager could open %1.").arg(path);
        } else {
            title = QStringLiteral("Couldn't open the file");
            body = QStringLiteral("No application could open %1.").arg(path);
        }
    } else {
        title = QStringLiteral("Couldn't open the link");
        body = QStringLiteral("No web browser could open %1.").arg(url.toDisplayString());
    }
    // Calling an empty std::function throws, so until a handler is set the failure is only logged.
    if (problemHandler()) problemHandler()(title, body);
}

// xdg-open says by its exit status whether anything took the item; QDesktopServices starts it detached and
// reports success whatever happens next.
void launch(const QUrl& url) {
    const QString opener = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    if (opener.isEmpty()) {
        log().error("nothing can open %s: xdg-open is missing", qPrintable(url.toDisplayString()));
        return tellNothingOpened(url);
    }
    // A path, not an option: local items go as absolute paths, the rest as encoded URLs.
    const QString target =
        url.isLocalFile() ? QFileInfo(url.toLocalFile()).absoluteFilePath() : url.toString(QUrl::FullyEncoded);
    // Left to run when the program quits: deleting a running QProcess would kill the application it
    // started in the foreground. Its output goes nowhere, so nothing it writes later meets a closed pipe.
    auto* process = new QProcess;
    process->setProgram(opener);
    // One argument, handed over without a shell, so spaces in a path need no quoting.
    process->setArguments({target});
    process->setStandardInputFile(QProcess::nullDevice());
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    QObject::connect(process, &QProcess::finished, process, [process, url](int code, QProcess::ExitStatus status) {
        // The exit code means something only after a normal exit, so a crash counts as a failure
        // whatever the code.
        if (status != QProcess::NormalExit || code != 0) {
            log().error("nothing could open %s (xdg-open ended with %d)", qPrintable(url.toDisplayString()), code);
            tellNothingOpened(url);
        }
        process->deleteLater();
    });
    QObject::connect(process, &QProcess::errorOccurred, process, [process, url](QProcess::ProcessError error) {
        // A process that never started emits no finished signal, so this case reports and cleans
        // up by itself. A crash does emit finished as well, and handling it here would tell the
        // user twice.
        if (error != QProcess::FailedToStart) return;
        log().error("nothing could open %s: xdg-open did not start", qPrintable(url.toDisplayString()));
        tellNothingOpened(url);
        process->deleteLater();
    });
    // Started after both connections are made, as a failure to start may be signalled from within
    // this call.
    process->start();
}

class SystemWorkspace final : public Workspace {
public:
    void reveal(const QString& path) override {
        const QUrl file = QUrl::fromLocalFile(path);
        QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                                           "org.freedesktop.FileManager1", "ShowItems");
        call << QStringList{file.toString(QUrl::FullyEncoded)} << QString();
        auto* watcher = new QDBusPendingCallWatcher(busCall(QDBusConnection::sessionBus(), call, 3000));
        QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [watcher, path] {
            // For /home/a/b.txt this opens /home/a; if that fails too, the message names the
            // folder, not the file.
            if (watcher->isError()) launch(QUrl::fromLocalFile(QFileInfo(path).absolutePath()));
            watcher->deleteLater();
        });
    }

    void open(const QUrl& url) override { launch(url); }
};

}  // namespace

Workspace& Workspace::system() {
    static SystemWorkspace workspace;
    return workspace;
}

void Workspace::setProblemHandler(ProblemHandler handler) { problemHandler() = std::move(handler); }

}  // namespace pelvane
