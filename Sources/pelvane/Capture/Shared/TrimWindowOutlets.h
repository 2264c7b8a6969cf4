#pragma once

#include "Halvor/DockPresence.h"
#include "Services/Notifier.h"

#include <QString>
#include <algorithm>
#include <functional>
#include <vector>

namespace pelvane {

enum class CaptureKind;

// What a trim window reaches outside itself: the notices, the move of its file to the Trash and the
// history refresh. Replaceable for tests.
class TrimWindowOutlets {
public:
    std::function<void(const QString& title, const QString& body, double seconds, const Notifier::Action&)> post;
    std::function<void(const QString& path)> trash;
    std::function<void()> refreshHistory;

protected:
    // The shared notifier and history store; the Trash move drops a file of `kind` from the history.
    explicit TrimWindowOutlets(CaptureKind kind);
};

// The trim windows of one type on screen, each counted in the Dock presence while it is listed.
template <typename Window>
class OpenTrimWindows {
public:
    static const std::vector<Window*>& all() { return list(); }
    static void add(Window* window) {
        list().push_back(window);
        halvor::DockPresence::windowOpened();
    }
    static void remove(Window* window) {
        halvor::DockPresence::windowClosed();
        auto& windows = list();
        windows.erase(std::remove(windows.begin(), windows.end(), window), windows.end());
    }

private:
    static std::vector<Window*>& list() {
        static std::vector<Window*> windows;
        return windows;
    }
};

}  // namespace pelvane
