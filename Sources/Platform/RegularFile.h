#pragma once

namespace pelvane::RegularFile {

// Whether a symbolic link at the name is followed to what it leads to, or refused.
enum class Links { follow, refuse };

// Opens a local regular file for reading without waiting on it. What the name leads to is held and looked at
// before it is opened, so that a FIFO, a device or a folder there (or a followed link to one) is refused unopened:
// opening a FIFO waits for a writer, and opening a device can act on it. What is opened is what was looked at, even
// when the name is changed meanwhile. The descriptor (close-on-exec, non-blocking, never a controlling terminal),
// or -errno: -EINVAL for anything but a regular file, -ELOOP for a refused link.
int open(const char* path, Links links = Links::follow);
// The same with a name relative to the open folder `folder`.
int openAt(int folder, const char* name, Links links = Links::follow);

}  // namespace pelvane::RegularFile
