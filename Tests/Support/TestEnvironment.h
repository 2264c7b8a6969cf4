#pragma once

#include <QString>
#include <QStringList>

#include <map>

namespace pelvane::test {

// Folders of the source and build trees, for fixtures and helper programs.
QString sourceDir();
QString binaryDir();
// The folder for screenshots and other files a test leaves to look at, Tests/<area>/artifacts in the build
// tree; made when missing.
QString artifactsDir(const QString& area);
// True when a real X display is available (the test desktop of `make test`).
bool hasDisplay();
// Runs xdotool with these arguments on the test display; a failure fails the calling test.
void xdotool(const QStringList& args);
// The nice value of every thread of this process, by thread id, as the system reports it.
std::map<int, int> threadNiceValues();

}  // namespace pelvane::test
