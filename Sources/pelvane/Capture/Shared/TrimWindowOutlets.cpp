/*
 * Wires a trim window's outward calls to the shared notifier and history store, which are looked
 * up when a callback runs, not when it is set.
 */
#include "Capture/Shared/TrimWindowOutlets.h"

#include "History/HistoryItem.h"
#include "History/HistoryStore.h"
#include "Models/CaptureKind.h"

namespace pelvane {

TrimWindowOutlets::TrimWindowOutlets(CaptureKind kind) {
    post = [](const QString& title, const QString& body, double seconds, const Notifier::Action& action) {
        Notifier::shared().post(title, body, seconds, action);
    };
    refreshHistory = [] { HistoryStore::shared().refresh(); };
    trash = [kind](const QString& file) {
        // The path serves as the item's id too.
        HistoryItem item;
        item.id = file;
        item.path = file;
        item.kind = kind;
        HistoryStore::shared().deleteItem(item);
    };
}

}  // namespace pelvane
