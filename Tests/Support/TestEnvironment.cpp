#include "Support/TestEnvironment.h"

#include <QDir>
#include <QGuiApplication>

namespace pelvane::test {

QString sourceDir() { return QStringLiteral(PELVANE_TEST_SOURCE_DIR); }
QString binaryDir() { return QStringLiteral(PELVANE_TEST_BINARY_DIR); }

QString sharedTestData() {
    const QString path = QDir::cleanPath(sourceDir() + "/../shared/testdata");
    return QDir(path).exists() ? path : QString();
}

bool hasDisplay() {
    return QGuiApplication::platformName() == QLatin1String("xcb") && !qEnvironmentVariableIsEmpty("DISPLAY");
}

}  // namespace pelvane::test
