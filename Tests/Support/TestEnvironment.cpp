/*
 * Tells tests where their folders are and what the system around them offers. The two tree folders
 * are fixed at compile time; the display check, xdotool and the thread list ask the running system
 * at each call.
 */
#include "Support/TestEnvironment.h"

#include <QDir>
#include <QProcess>
#include <gtest/gtest.h>

#include <QGuiApplication>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace pelvane::test {

QString sourceDir() { return QStringLiteral(PELVANE_TEST_SOURCE_DIR); }
QString binaryDir() { return QStringLiteral(PELVANE_TEST_BINARY_DIR); }

QString artifactsDir(const QString& area) {
    const QString folder = binaryDir() + "/Tests/" + area + "/artifacts";
    QDir().mkpath(folder);
    return folder;
}

// The platform name is known only once the QGuiApplication exists. An offscreen run gives false
// even with DISPLAY set.
bool hasDisplay() {
    return QGuiApplication::platformName() == QLatin1String("xcb") && !qEnvironmentVariableIsEmpty("DISPLAY");
}

void xdotool(const QStringList& args) {
    QProcess p;
    p.start("xdotool", args);
    ASSERT_TRUE(p.waitForFinished(30000));
    ASSERT_EQ(p.exitCode(), 0) << p.readAllStandardError().constData();
}

std::map<int, int> threadNiceValues() {
    std::map<int, int> nice;
    std::error_code error;
    // With `error` passed, a folder that can't be opened gives an empty map instead of an
    // exception.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
        std::ifstream stat(entry.path() / "stat");
        const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // A thread's name may itself hold spaces and parentheses, so the last ")" marks its end.
        const size_t name = text.rfind(')');
        if (name == std::string::npos) continue;  // the thread ended meanwhile
        // The fields after the name in parentheses: state is the 3rd field, nice the 19th.
        std::istringstream fields(text.substr(name + 2));
        std::string field;
        int index = 3;
        while (index <= 19 && fields >> field) ++index;
        // Seventeen reads take index from 3 to 20, and `field` then holds the 19th; a shorter line
        // is left out.
        if (index == 20) nice[std::stoi(entry.path().filename().string())] = std::stoi(field);
    }
    return nice;
}

}  // namespace pelvane::test
