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
    QDir().mkpath(folder + "/scripts");
    QFile::copy(STAND_IN_PROGRAM, folder + "/Sources/pelvane/pelvane");
    QFile::copy(POINT_CHECK_PROGRAM, folder + "/scripts/ed25519-point");
    writeAll(folder + "/CMakeCache.txt", "CMAKE_PROJECT_VERSION:STATIC=" + version.toUtf8() + "\n");
    return folder;
}

// A command run for real in the folder, as someone typing it there would.
inline ScriptRun runIn(const QString& folder, const QString& program, const QStringList& arguments,
                       const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment()) {
    QProcess process;
    process.setProcessEnvironment(env);
    process.setWorkingDirectory(folder);
    process.start(program, arguments);
    process.waitForFinished(240000);
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1, process.readAllStandardOutput(),
            process.readAllStandardError()};
}

// `make TARGET ...` in the checkout with the build step stood in for: configure is taken as done, and a
// `cmake` first on PATH does nothing, so the recipe and the script run for real on the stand-in build.
// With `from`, make is started there, as `make -C <checkout>` typed in a shell in that folder.
// `make ...` started in `folder` with the environment as given, its PWD (or none) included.
inline ScriptRun runMakeIn(const QString& folder, const QString& standIns, const QStringList& arguments,
                           QProcessEnvironment env) {
    QDir().mkpath(standIns);
    writeAll(standIns + "/cmake", "#!/bin/sh\nexit 0\n");
    QFile::setPermissions(standIns + "/cmake", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    env.insert("PATH", standIns + ":" + env.value("PATH"));
    return runIn(folder, "make", QStringList{"--no-print-directory", "-o", "configure"} + arguments, env);
}

inline ScriptRun runMake(const QString& standIns, const QStringList& arguments,
                         QProcessEnvironment env = QProcessEnvironment::systemEnvironment(), const QString& from = {}) {
    env.insert("PWD", from.isEmpty() ? pelvane::test::sourceDir() : from);
    if (from.isEmpty()) return runMakeIn(pelvane::test::sourceDir(), standIns, arguments, env);
    return runMakeIn(from, standIns, QStringList{"-C", pelvane::test::sourceDir()} + arguments, env);
}

// The names of the file's ELF sections, as readelf lists them.
inline QByteArray sectionsOf(const QString& path) {
    QProcess readelf;
    readelf.start("readelf", {"-S", "-W", path});
    readelf.waitForFinished(60000);
    return readelf.readAllStandardOutput();
}

}  // namespace scripts_test
