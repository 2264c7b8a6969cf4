/*
 * Turns the number of open windows into an activation policy. The first window to open makes it
 * regular at once; when the last one closes, a block given to runOnMain makes it accessory, unless
 * keepsDock answers true. The count and the policy are file-level state that the static methods
 * share.
 */
#include "Halvor/DockPresence.h"

#include "Platform/Log.h"
#include "Platform/MainThread.h"

namespace halvor {

namespace {

int count = 0;
DockPresence::Policy current = DockPresence::Policy::accessory;

void apply(DockPresence::Policy policy) {
    if (policy == current) return;
    current = policy;
    static const pelvane::Log log = pelvane::appLog("DockPresence");
    log.info("activation policy %s", policy == DockPresence::Policy::regular ? "regular" : "accessory");
    if (DockPresence::policySink) DockPresence::policySink(policy);
}

}  // namespace

std::function<bool()> DockPresence::keepsDock;
std::function<void(DockPresence::Policy)> DockPresence::policySink;

void DockPresence::windowOpened() {
    ++count;
    if (count == 1) apply(Policy::regular);
}

void DockPresence::windowClosed() {
    count = std::max(count - 1, 0);
    update();
}

void DockPresence::update() {
    pelvane::runOnMain([] {
        // Both conditions are tested when the block runs, so a window opened since the close keeps
        // the policy regular.
        if (count == 0 && !(keepsDock && keepsDock())) apply(Policy::accessory);
    });
}

int DockPresence::openCount() { return count; }
DockPresence::Policy DockPresence::policy() { return current; }

void DockPresence::reset() {
    count = 0;
    current = Policy::accessory;
    keepsDock = nullptr;
    policySink = nullptr;
}

}  // namespace halvor
