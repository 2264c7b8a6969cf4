#include "Platform/Workspace.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDesktopServices>
#include <QFileInfo>

namespace pelvane {

namespace {

class SystemWorkspace final : public Workspace {
public:
    void reveal(const QString& path) override {
        const QUrl file = QUrl::fromLocalFile(path);
        QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                                           "org.freedesktop.FileManager1", "ShowItems");
        call << QStringList{file.toString(QUrl::FullyEncoded)} << QString();
        auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call, 3000));
        QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [watcher, path] {
            if (watcher->isError()) QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(path).absolutePath()));
            watcher->deleteLater();
        });
    }

    void open(const QUrl& url) override { QDesktopServices::openUrl(url); }
};

}  // namespace

Workspace& Workspace::system() {
    static SystemWorkspace workspace;
    return workspace;
}

}  // namespace pelvane
