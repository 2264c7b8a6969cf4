/*
 * Keeps one list of open pop-ups in opening order, each with the window it belongs to and a way to
 * close it. Closing drops the stale entries first, then searches from the newest backwards.
 */
#include "Widgets/OpenPopups.h"

#include <QPointer>
#include <algorithm>
#include <vector>

namespace pelvane::OpenPopups {

namespace {

struct Entry {
    QPointer<QWidget> popup;
    QPointer<QWidget> window;
    std::function<void()> close;
};

std::vector<Entry>& entries() {
    static std::vector<Entry> list;
    return list;
}

void prune() {
    auto& list = entries();
    std::erase_if(list, [](const Entry& e) { return !e.popup || !e.popup->isVisible(); });
}

}  // namespace

void opened(QWidget* popup, QWidget* window, std::function<void()> close) {
    // Opening again moves the pop-up to the newest place instead of listing it twice.
    closed(popup);
    entries().push_back({popup, window, std::move(close)});
}

void closed(QWidget* popup) {
    std::erase_if(entries(), [popup](const Entry& e) { return e.popup == popup; });
}

bool closeTopmost(const QWidget* window) {
    return closeTopmost([window](const QWidget* over) { return over == window; });
}

bool closeTopmost(const std::function<bool(const QWidget* window)>& over) {
    prune();
    auto& list = entries();
    const auto top = std::find_if(list.rbegin(), list.rend(), [&over](const Entry& e) { return over(e.window); });
    if (top == list.rend()) return false;
    // Copied out and erased before the call, because `close` may itself call closed() and change
    // the list.
    const std::function<void()> close = top->close;
    list.erase(std::next(top).base());
    if (close) close();
    return true;
}

}  // namespace pelvane::OpenPopups
