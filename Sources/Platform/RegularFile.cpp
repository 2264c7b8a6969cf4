#include "Platform/RegularFile.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pelvane::RegularFile {

int open(const char* path, Links links) { return openAt(AT_FDCWD, path, links); }

int openAt(int folder, const char* name, Links links) {
    // A path descriptor opens nothing: no FIFO is waited on, no device's driver is called, and what it names can't
    // change while it is looked at.
    const int found = ::openat(folder, name, O_PATH | O_CLOEXEC | (links == Links::refuse ? O_NOFOLLOW : 0));
    if (found < 0) return -errno;
    struct stat status {};
    int result = ::fstat(found, &status) != 0 ? -errno
                 : S_ISLNK(status.st_mode)     ? -ELOOP
                 : !S_ISREG(status.st_mode)    ? -EINVAL
                                               : 0;
    if (result == 0) {
        // Opened through the path descriptor, it is the very file looked at, whatever is at the name by now.
        char reopen[40];
        std::snprintf(reopen, sizeof reopen, "/proc/self/fd/%d", found);
        result = ::open(reopen, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (result < 0) result = -errno;
    }
    ::close(found);
    return result;
}

}  // namespace pelvane::RegularFile
