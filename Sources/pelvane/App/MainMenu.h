#pragma once

namespace pelvane {

// The application's menu commands. There is no global menu bar here: Hide (⌘H), Quit (⌘Q), Close (⌘W)
// and Minimise (⌘M) are window actions added to every top-level window as it is shown; text widgets
// answer the Edit commands themselves.
namespace MainMenu {

void install();

}  // namespace MainMenu

}  // namespace pelvane
