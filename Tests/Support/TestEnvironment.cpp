#include "Support/TestEnvironment.h"

#include <QGuiApplication>

namespace pelvane::test {

QString sourceDir() { return QStringLiteral(PELVANE_TEST_SOURCE_DIR); }
QString binaryDir() { return QStringLiteral(PELVANE_TEST_BINARY_DIR); }

bool hasDisplay() {
    return QGuiApplication::platformName() == QLatin1String("xcb") && !qEnvironmentVariableIsEmpty("DISPLAY");
}

}  // namespace pelvane::test
