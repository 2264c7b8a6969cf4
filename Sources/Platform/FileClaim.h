#pragma once

#include <QByteArray>
#include <QString>
#include <functional>
#include <system_error>

namespace pelvane {

// Puts finished files into a folder under names nobody holds, never replacing a file, never showing a
// partly written one, and across file systems (the temporary folder is often tmpfs).
class FileClaim {
public:
    // The name to try for attempt n (1, 2, 3, ...), without the folder.
    using NameFor = std::function<QString(int attempt)>;

    // Writes `bytes` into a new hidden file in `folder` (flushed to disk) and returns its path.
    static QString writeTemporary(const QString& folder, const QByteArray& bytes, std::error_code& error);

    // Removes a file `writeTemporary` made that is not to be kept.
    static void discard(const QString& temporary);

    // Removes every hidden file this process has made and not yet named or discarded, for an exit that
    // cannot wait for their writers: the process must end right after, as no hidden file can be made again.
    static void removeUnfinishedBeforeExit();

    // Moves `from` into `folder` under the first free name of `nameFor` and returns the new path. The
    // name is claimed atomically, so two moves at the same moment never share a name. When `from` lies on
    // another file system it is copied into the folder first and removed once the copy has its name. On
    // failure nothing is left in the folder and `from` stays where it was.
    static QString moveToFreeName(const QString& from, const QString& folder, const NameFor& nameFor,
                                  std::error_code& error);

    // Puts `from` in the place of `target`, which keeps its name: `from` is copied into the target's folder
    // as a hidden temporary, flushed to disk and renamed over the target, then removed. Readers of the
    // target see the old file or the new one, never a part. On failure the target and `from` stay as they
    // were.
    static void replace(const QString& from, const QString& target, std::error_code& error);

    // Creates the folder and its parents; no error when it exists.
    static void createFolder(const QString& folder, std::error_code& error);

    // True when the path exists and this process may write into it.
    static bool isWritable(const QString& path);

    // The hidden prefix of temporary files, so a folder listing can leave them out.
    static constexpr const char* temporaryPrefix = ".pelvane-tmp-";
};

}  // namespace pelvane
