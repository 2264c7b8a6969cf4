// Entry point of every test program: a QApplication (offscreen unless the test needs the desktop) and
// private XDG folders, so no test reads or writes the real user's settings, data or Pictures.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QTemporaryDir>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#include <cstring>
#include <dlfcn.h>
#include <link.h>
#include <string>
#include <vector>

namespace {

// Mesa's DRI drivers keep blocks that only their own globals point to, and libGLX unloads the driver when
// the application's display closes: LeakSanitizer, which no longer sees those globals, would report the
// blocks as leaks of an unknown module. The drivers loaded by then stay mapped to the end.
void keepGraphicsDriversLoaded() {
    std::vector<std::string> drivers;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* found) {
            if (info->dlpi_name && std::strstr(info->dlpi_name, "/dri/"))
                static_cast<std::vector<std::string>*>(found)->push_back(info->dlpi_name);
            return 0;
        },
        &drivers);
    for (const std::string& driver : drivers) dlopen(driver.c_str(), RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
}

}  // namespace
#endif

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Listing the tests (CTest's discovery) needs no application and may run without a display.
    if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
    // Without a display, tests that need one fail on their own check instead of aborting the program.
    if (qEnvironmentVariableIsEmpty("DISPLAY")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // The program's media back end (see its main).
    setenv("QT_MEDIA_BACKEND", "ffmpeg", 1);

    QTemporaryDir home(QDir::tempPath() + "/pelvane-test-home-XXXXXX");
    if (!home.isValid()) return 2;
    const QByteArray root = QFile::encodeName(home.path());
    for (const char* sub : {"config", "data", "cache", "Pictures"}) QDir(home.path()).mkpath(sub);
    setenv("HOME", root.constData(), 1);
    setenv("XDG_CONFIG_HOME", (root + "/config").constData(), 1);
    setenv("XDG_DATA_HOME", (root + "/data").constData(), 1);
    setenv("XDG_CACHE_HOME", (root + "/cache").constData(), 1);

    QApplication app(argc, argv);
    const int result = RUN_ALL_TESTS();
#if defined(__SANITIZE_ADDRESS__)
    // Qt finishes some set-up on the event loop and frees what it no longer needs there (the session bus
    // connection enables its dispatch from a zero timer, and objects go with deleteLater): a program whose
    // last test ran no event loop would leave them for LeakSanitizer to report.
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    keepGraphicsDriversLoaded();
#endif
    return result;
}
