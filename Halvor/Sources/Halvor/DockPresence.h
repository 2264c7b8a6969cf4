#pragma once

#include <functional>

namespace halvor {

// Counts the application's open windows. The system switches between a tray-only (accessory) and a
// regular application by it; X11 has no such switch, so the policy sink only records and logs it.
class DockPresence {
public:
    enum class Policy { accessory, regular };

    static void windowOpened();
    // Never below zero; the switch back to accessory waits one turn of the event loop.
    static void windowClosed();
    static void update();

    static int openCount();
    static Policy policy();

    // When set and answering true, the application stays regular with no window open.
    static std::function<bool()> keepsDock;
    // Where policy changes go; tests observe them here.
    static std::function<void(Policy)> policySink;

    // Back to the start state (tests).
    static void reset();
};

}  // namespace halvor
