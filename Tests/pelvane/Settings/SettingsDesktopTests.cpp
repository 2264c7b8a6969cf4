// The settings window of the real program on the test desktop, and the colour panel beside it.
#include "SettingsFixture.h"

#include "Halvor/HostedWindow.h"
#include "Support/TestEnvironment.h"
#include "UI/Settings/WellColorPanel.h"
#include "UI/Settings/ColorSwatchRow.h"
#include "UI/Settings/SettingsWindowController.h"

#include <gtest/gtest.h>

#include <QColorDialog>
#include <QDeadlineTimer>
#include <QRegularExpression>
#include <QProcess>
#include <QScreen>
#include <QTest>
#include <csignal>

using namespace pelvane;
using namespace pelvane::test;

namespace {

// The program with extra variables, its log, and a clean stop.
class Program {
public:
    explicit Program(const QMap<QString, QString>& extra) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_LOGGING_RULES", "pelvane.*.info=true");
        for (auto it = extra.begin(); it != extra.end(); ++it) env.insert(it.key(), it.value());
        process_.setProcessEnvironment(env);
        process_.setProcessChannelMode(QProcess::MergedChannels);
        process_.start(binaryDir() + "/Sources/pelvane/pelvane", {});
        process_.waitForStarted(10000);
    }
    ~Program() {
        if (process_.state() == QProcess::NotRunning) return;
        ::kill(pid_t(process_.processId()), SIGTERM);
        if (!process_.waitForFinished(20000)) process_.kill();
        process_.waitForFinished(5000);
    }
    bool logContains(const QByteArray& text) {
        log_ += process_.readAll();
        return log_.contains(text);
    }
    QByteArray log() const { return log_; }

private:
    QProcess process_;
    QByteArray log_;
};

// Ids of the visible windows whose whole name is `name`.
QStringList windowsNamed(const QString& name) {
    QProcess p;
    p.start("xdotool", {"search", "--onlyvisible", "--name", "^" + QRegularExpression::escape(name) + "$"});
    p.waitForFinished(5000);
    return QString::fromUtf8(p.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
}

}  // namespace

TEST(SettingsDesktop, LaunchVariablesOpenThePageAskedFor) {
    ASSERT_TRUE(hasDisplay()) << "needs the virtual desktop of make test";
    struct Case {
        const char* variable;
        QString value;
        QString title;
    };
    const Case cases[] = {
        {"PELVANE_SHOW_SETTINGS", "history", "History"},
        {"PELVANE_SHOW_SETTINGS", "cloud", "Cloud"},
        {"PELVANE_TEST_NOTIFY", "click:screenshots", "Screenshots"},
        {"PELVANE_TEST_NOTIFY", "click:updates", "Updates"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.toStdString());
        QTemporaryDir home;
        Program program({{c.variable, c.value},
                         {"XDG_CONFIG_HOME", home.filePath("config")},
                         {"XDG_DATA_HOME", home.filePath("data")}});
        EXPECT_TRUE(QTest::qWaitFor([&] { return !windowsNamed(c.title).isEmpty(); }, 60000))
            << "no window named " << c.title.toStdString() << "\n" << program.log().toStdString();
    }
}

TEST(SettingsDesktop, TheColourPanelDocksBesideTheWindow) {
    ASSERT_TRUE(hasDisplay()) << "needs the virtual desktop of make test";
    TempSettings temp;
    ColorDialogPanel panel;
    WellColorPanel::setShared(&panel);
    SettingsWindowController controller(temp.settings);
    controller.show(SettingsTab::screenshots);
    QWidget* window = controller.window().window();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window, 20000));
    const QRect area = window->screen()->availableGeometry();

    for (bool atRightEdge : {false, true}) {
        SCOPED_TRACE(atRightEdge ? "right edge" : "room on the right");
        // The panel docks when it takes the focus: it starts hidden and without it.
        if (panel.dialog()) {
            panel.dialog()->hide();
            window->activateWindow();
            EXPECT_TRUE(QTest::qWaitFor(
                [&] { return QGuiApplication::focusWindow() != panel.dialog()->windowHandle(); }, 10000));
        }
        const QPoint to(atRightEdge ? area.right() - window->frameGeometry().width() - 20 : area.left() + 40,
                        area.top() + 60);
        window->move(to);
        // The window manager's turn.
        EXPECT_TRUE(QTest::qWaitFor([&] { return window->frameGeometry().topLeft() == to; }, 10000));
        ColorWell* well = window->findChild<ColorWell*>();
        ASSERT_TRUE(well);
        well->click();
        ASSERT_TRUE(panel.dialog());
        const auto expected = [&] {
            return SettingsWindowController::colorPanelOrigin(window->frameGeometry(),
                                                              panel.dialog()->frameGeometry().size(), area);
        };
        EXPECT_TRUE(QTest::qWaitFor([&] { return panel.dialog()->frameGeometry().topLeft() == expected(); }, 20000))
            << "panel at " << panel.dialog()->frameGeometry().x() << "," << panel.dialog()->frameGeometry().y()
            << " expected " << expected().x() << "," << expected().y() << " client y "
            << panel.dialog()->geometry().y() << " margins top " << panel.dialog()->windowHandle()->frameMargins().top()
            << " window client y " << window->geometry().y() << " area top " << area.top();
        if (atRightEdge) EXPECT_LT(panel.dialog()->frameGeometry().x(), window->frameGeometry().x());
        else EXPECT_GT(panel.dialog()->frameGeometry().x(), window->frameGeometry().right());
    }
    WellColorPanel::setShared(nullptr);
    panel.dialog()->hide();
    controller.window().close();
}
