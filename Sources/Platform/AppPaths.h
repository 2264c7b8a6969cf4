#pragma once

#include <QString>

namespace pelvane {

// Every folder and file location of the application. The folders that are the program's alone are made
// mode 0700 on every use, also when they already existed.
namespace AppPaths {

QString configFolder();             // $XDG_CONFIG_HOME/pelvane
QString settingsFile();             // $XDG_CONFIG_HOME/pelvane/settings.json
QString supportFolder();            // $XDG_DATA_HOME/pelvane (credentials, text history, Recordings)
QString recordingsFolder();         // <support>/Recordings
QString recordingsFolderPath();     // the same path, creating nothing
QString gifRecordingsFolder();      // <support>/Recordings/GIF (GIFs and trimmed files while they are written)
QString gifRecordingsFolderPath();  // the same path, creating nothing
QString diagnosticsFolder();        // $XDG_DATA_HOME/com.tallowin.pelvane
QString reportsFolder();            // <diagnostics>/Reports
QString picturesFolder();           // the user's Pictures folder, or empty when the platform has none
QString autostartFile();            // $XDG_CONFIG_HOME/autostart/pelvane.desktop

// Creates the folder and its missing parents; the folder itself gets mode 0700, also when it existed
// (see PrivateFile::ensureFolder). False when it cannot be made or is not a folder.
bool ensurePrivateFolder(const QString& path);

}  // namespace AppPaths

}  // namespace pelvane
