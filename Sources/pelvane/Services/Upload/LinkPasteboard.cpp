/*
 * Puts a link on the clipboard and returns once that is done, whichever thread asks.
 */
#include "Services/Upload/LinkPasteboard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QThread>

namespace pelvane {

void SystemLinkPasteboard::copyLink(const QString& link) {
    const auto copy = [link] {
        QClipboard* clipboard = QGuiApplication::clipboard();
        clipboard->clear();
        clipboard->setText(link);
    };
    // A blocking queued call to one's own thread would deadlock, so the GUI thread copies
    // directly.
    if (QThread::currentThread() == qApp->thread())
        copy();
    else
        QMetaObject::invokeMethod(qApp, copy, Qt::BlockingQueuedConnection);
}

}  // namespace pelvane
