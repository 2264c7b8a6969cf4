#pragma once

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

struct ScriptRun {
    int code = -1;
    QByteArray out;
    QByteArray err;
};

inline ScriptRun run(const QString& script, const QStringList& arguments,
                     const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment()) {
    QProcess process;
    process.setProcessEnvironment(env);
    process.setWorkingDirectory(PELVANE_SOURCE_DIR);
    process.start("bash", QStringList{QString(PELVANE_SOURCE_DIR) + "/scripts/" + script} + arguments);
    process.waitForFinished(240000);
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1, process.readAllStandardOutput(),
            process.readAllStandardError()};
}

inline QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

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
