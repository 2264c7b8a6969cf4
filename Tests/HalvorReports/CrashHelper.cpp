// Crashes on purpose, after installing the crash catcher the way the application does.
#include "HalvorReports/CrashCatcher.h"
#include "HalvorReports/PendingCrashSource.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace {

int* volatile nowhere = nullptr;

__attribute__((noinline)) int recurse(int depth) {
    volatile char frame[512];
    frame[0] = static_cast<char>(depth);
    if (depth < 0) return 0;
    return recurse(depth + 1) + frame[0];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    if (!halvor::CrashCatcher::install(halvor::PendingCrashSource::defaultFolder(), "1.2.3", "42")) return 3;
    const char* mode = argv[1];
    if (std::strcmp(mode, "segv") == 0) *nowhere = 1;
    if (std::strcmp(mode, "abort") == 0) std::abort();
    // As a library's exit handler that aborts once the program has saved and closed everything.
    if (std::strcmp(mode, "abortAfterQuit") == 0) {
        halvor::CrashCatcher::markQuitDone();
        std::abort();
    }
    if (std::strcmp(mode, "throw") == 0) throw std::runtime_error("the helper gave up");
    if (std::strcmp(mode, "stackoverflow") == 0) return recurse(1);
    return 0;
}
