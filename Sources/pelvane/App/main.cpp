#include "Models/AppSettings.h"
#include "Platform/Log.h"
#include "Platform/TerminationSignals.h"

#include <QApplication>
#include <QMenu>
#include <QPainter>
#include <QSystemTrayIcon>

using namespace pelvane;

namespace {

QIcon trayIcon() {
    QPixmap pixmap(44, 44);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(Qt::white, 4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawRoundedRect(QRectF(6, 10, 32, 24), 5, 5);
    p.drawEllipse(QPointF(22, 22), 6, 6);
    return QIcon(pixmap);
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName("pelvane");
    QApplication::setDesktopFileName("pelvane");
    QApplication::setQuitOnLastWindowClosed(false);
    quitOnTerminationSignals();

    const Log log = appLog("AppDelegate");
    log.info("pelvane launched");
    AppSettings::shared();

    QMenu menu;
    menu.addAction("Quit pelvane", &app, &QApplication::quit);
    QSystemTrayIcon tray(trayIcon());
    tray.setContextMenu(&menu);
    tray.setToolTip("pelvane");
    if (!QSystemTrayIcon::isSystemTrayAvailable()) log.info("no system tray host: pelvane runs on its hotkeys");
    tray.show();

    const int status = QApplication::exec();
    log.info("pelvane quit");
    return status;
}
