// Entry point of every test program: a QApplication (offscreen unless the test needs the desktop) and
// private XDG folders, so no test reads or writes the real user's settings, data or Pictures.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QTemporaryDir>
#include <cstdlib>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);

#ifdef PELVANE_TEST_SOURCE_DIR
    setenv("PELVANE_TEST_SOURCE_DIR", PELVANE_TEST_SOURCE_DIR, 0);
    setenv("PELVANE_TEST_BINARY_DIR", PELVANE_TEST_BINARY_DIR, 0);
#endif
#ifdef PELVANE_TEST_OFFSCREEN
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
#endif

    QTemporaryDir home(QDir::tempPath() + "/pelvane-test-home-XXXXXX");
    if (!home.isValid()) return 2;
    const QByteArray root = QFile::encodeName(home.path());
    for (const char* sub : {"config", "data", "cache", "Pictures"}) QDir(home.path()).mkpath(sub);
    setenv("HOME", root.constData(), 1);
    setenv("XDG_CONFIG_HOME", (root + "/config").constData(), 1);
    setenv("XDG_DATA_HOME", (root + "/data").constData(), 1);
    setenv("XDG_CACHE_HOME", (root + "/cache").constData(), 1);

    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
