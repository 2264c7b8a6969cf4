/*
 * Builds the application's paths from the XDG base folders, falling back to the home folder. Most
 * functions also create the folder they name and restrict it on each call, so asking for a path
 * can touch the disk.
 */
#include "Platform/AppPaths.h"

#include "Platform/BundleInfo.h"
#include "Platform/PrivateFile.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace pelvane::AppPaths {

namespace {

// A relative value counts as unset. With no XDG_CONFIG_HOME and a home of /home/u, the result is
// /home/u/.config.
QString xdg(const char* variable, const char* fallbackBelowHome) {
    const QString value = qEnvironmentVariable(variable);
    if (!value.isEmpty() && QDir::isAbsolutePath(value)) return QDir::cleanPath(value);
    return QDir::cleanPath(QDir::homePath() + "/" + fallbackBelowHome);
}

// The path is returned even when the folder could not be made.
QString privateFolder(const QString& path) {
    ensurePrivateFolder(path);
    return path;
}

}  // namespace

QString configFolder() { return privateFolder(xdg("XDG_CONFIG_HOME", ".config") + "/pelvane"); }
QString settingsFile() { return configFolder() + "/settings.json"; }
QString supportFolder() { return privateFolder(xdg("XDG_DATA_HOME", ".local/share") + "/pelvane"); }
// Going through supportFolder() makes the parent private as well.
QString recordingsFolder() { return privateFolder(supportFolder() + "/Recordings"); }
// Must spell the same path as recordingsFolder(), which builds it separately.
QString recordingsFolderPath() { return xdg("XDG_DATA_HOME", ".local/share") + "/pelvane/Recordings"; }
QString gifRecordingsFolder() { return privateFolder(recordingsFolder() + "/GIF"); }
QString gifRecordingsFolderPath() { return recordingsFolderPath() + "/GIF"; }
QString diagnosticsFolder() {
    return privateFolder(xdg("XDG_DATA_HOME", ".local/share") + "/" + BundleInfo::identifier);
}
QString reportsFolder() { return privateFolder(diagnosticsFolder() + "/Reports"); }

QString picturesFolder() {
    const QStringList found = QStandardPaths::standardLocations(QStandardPaths::PicturesLocation);
    return found.isEmpty() ? QString() : found.first();
}

QString autostartFile() { return xdg("XDG_CONFIG_HOME", ".config") + "/autostart/pelvane.desktop"; }

bool ensurePrivateFolder(const QString& path) { return PrivateFile::ensureFolder(path); }

}  // namespace pelvane::AppPaths
