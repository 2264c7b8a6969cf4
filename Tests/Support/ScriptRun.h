#pragma once

#include "Support/TestEnvironment.h"

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

namespace pelvane::test {

// One of the project's scripts run for real, from the source folder, and what it said.
struct ScriptRun {
    int code = -1;
    QByteArray out;
    QByteArray err;
};

inline ScriptRun run(const QString& script, const QStringList& arguments,
                     const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment()) {
    QProcess process;
    process.setProcessEnvironment(env);
    process.setWorkingDirectory(sourceDir());
    process.start("bash", QStringList{sourceDir() + "/scripts/" + script} + arguments);
    process.waitForFinished(240000);
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1, process.readAllStandardOutput(),
            process.readAllStandardError()};
}

// The environment of a program run for real in `home`: its settings, data and caches all stay inside it.
inline QProcessEnvironment environmentAtHome(const QString& home) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home);
    env.insert("XDG_CONFIG_HOME", home + "/.config");
    env.insert("XDG_DATA_HOME", home + "/.local/share");
    env.insert("XDG_CACHE_HOME", home + "/.cache");
    env.insert("XDG_STATE_HOME", home + "/.local/state");
    env.remove("QT_QPA_PLATFORM");
    return env;
}

inline QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

}  // namespace pelvane::test
