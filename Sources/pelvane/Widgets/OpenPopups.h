#pragma once

#include <QWidget>
#include <functional>

namespace pelvane {

// The pop-ups of the toolbars and text boxes that are open (size popover, colour panel, menus, emoji grid),
// newest last. Escape closes the top-most one before the overlay or the editor takes it as a step back.
namespace OpenPopups {

// `popup` is open over `window` (the window it belongs to); `close` closes it. A pop-up that is hidden or
// destroyed counts as closed.
void opened(QWidget* popup, QWidget* window, std::function<void()> close);
void closed(QWidget* popup);
// Closes the newest pop-up still open over a window that `over` accepts; true when there was one.
bool closeTopmost(const std::function<bool(const QWidget* window)>& over);
// Closes the newest pop-up still open over `window`; true when there was one.
bool closeTopmost(const QWidget* window);

}  // namespace OpenPopups

}  // namespace pelvane
