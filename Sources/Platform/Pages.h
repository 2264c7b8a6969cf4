#pragma once

#include <cstddef>
#include <unistd.h>

namespace pelvane {

// Reads one byte of every page in `size` bytes from `memory`. Memory left alone for minutes can be slow to
// reach again, page by page (a virtual machine's host takes its mappings back), and fresh memory takes a
// fault per page; reading it ahead while something else is waited for takes that cost off the pass that
// follows. It reads from the end backwards, so a server filling the memory from its start at the same time
// meets it halfway. The bytes may be changing under the read: only the access matters.
inline void touchPages(const void* memory, size_t size) {
    static const size_t page = [] {
        const long bytes = sysconf(_SC_PAGESIZE);
        return bytes > 0 ? size_t(bytes) : size_t(4096);
    }();
    if (size == 0) return;
    const auto* bytes = static_cast<const unsigned char*>(memory);
    for (size_t offset = size - 1;; offset -= page) {
        (void)__atomic_load_n(bytes + offset, __ATOMIC_RELAXED);
        if (offset < page) break;
    }
}

}  // namespace pelvane
