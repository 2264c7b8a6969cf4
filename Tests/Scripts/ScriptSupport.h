#pragma once

#include "Support/ScriptRun.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <functional>
#include <map>

namespace scripts_test {

using pelvane::test::readAll;
using pelvane::test::run;
using pelvane::test::ScriptRun;

inline bool writeAll(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// A build folder as the scripts see one: the program where the build puts it and the cache that names the
// version.
inline QString standInBuild(const QString& folder, const QString& version) {
    QDir().mkpath(folder + "/Sources/pelvane");
    QFile::copy(STAND_IN_PROGRAM, folder + "/Sources/pelvane/pelvane");
    writeAll(folder + "/CMakeCache.txt", "CMAKE_PROJECT_VERSION:STATIC=" + version.toUtf8() + "\n");
    return folder;
}

// The names of the file's ELF sections, as readelf lists them.
inline QByteArray sectionsOf(const QString& path) {
    QProcess readelf;
    readelf.start("readelf", {"-S", "-W", path});
    readelf.waitForFinished(60000);
    return readelf.readAllStandardOutput();
}

}  // namespace scripts_test
