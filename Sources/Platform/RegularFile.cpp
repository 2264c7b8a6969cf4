#include "Platform/RegularFile.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pelvane::RegularFile {

int open(const char* path, Links links) { return openAt(AT_FDCWD, path, links); }

int openAt(int folder, const char* name, Links links) {
    const bool refuse = links == Links::refuse;
    struct stat status {};
    if (::fstatat(folder, name, &status, refuse ? AT_SYMLINK_NOFOLLOW : 0) != 0) return -errno;
    if (S_ISLNK(status.st_mode)) return -ELOOP;
    if (!S_ISREG(status.st_mode)) return -EINVAL;
    const int fd = ::openat(folder, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (refuse ? O_NOFOLLOW : 0));
    if (fd < 0) return -errno;
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        return -EINVAL;
    }
    return fd;
}

}  // namespace pelvane::RegularFile
