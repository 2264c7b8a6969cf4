#include "Support/TestEnvironment.h"

#include <QProcess>
#include <gtest/gtest.h>

#include <QGuiApplication>

namespace pelvane::test {

QString sourceDir() { return QStringLiteral(PELVANE_TEST_SOURCE_DIR); }
QString binaryDir() { return QStringLiteral(PELVANE_TEST_BINARY_DIR); }

bool hasDisplay() {
    return QGuiApplication::platformName() == QLatin1String("xcb") && !qEnvironmentVariableIsEmpty("DISPLAY");
}

void xdotool(const QStringList& args) {
    QProcess p;
    p.start("xdotool", args);
    ASSERT_TRUE(p.waitForFinished(30000));
    ASSERT_EQ(p.exitCode(), 0) << p.readAllStandardError().constData();
}

}  // namespace pelvane::test
