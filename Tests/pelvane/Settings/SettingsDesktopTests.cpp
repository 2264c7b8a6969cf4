// The settings window of the real program on the test desktop, and the colour panel beside it.
#include "SettingsFixture.h"

#include "Halvor/Appearance.h"
#include "Halvor/HostedWindow.h"
#include "Support/TestEnvironment.h"
#include "UI/Settings/ColorSwatchRow.h"
#include "UI/Settings/SettingsWindowController.h"
#include "Widgets/ColorPanel.h"

#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QDir>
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
    // The extra variables go in last and so win over inherited ones of the same name. Standard
    // error is merged into standard output, so a single read gets both.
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
        // This check has to come first: a process that is not running has the id 0, and kill with
        // 0 would signal the test's own process group.
        if (process_.state() == QProcess::NotRunning) return;
        ::kill(pid_t(process_.processId()), SIGTERM);
        // SIGTERM gives the program up to 20 seconds to end by itself before it is killed. The
        // last wait collects it, so the QProcess is not destroyed while its child still runs.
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
    // The name is escaped because xdotool reads it as a regular expression; the anchors keep a
    // longer title that merely contains it from matching.
    p.start("xdotool", {"search", "--onlyvisible", "--name", "^" + QRegularExpression::escape(name) + "$"});
    p.waitForFinished(5000);
    // One id is printed per line. No match prints nothing and gives an empty list, which the
    // caller takes as "not there yet".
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
        // A new directory for each case, so no settings or data carry over from the case before.
        // It is declared before the program and so is removed after the program has been stopped.
        QTemporaryDir home;
        Program program({{c.variable, c.value},
                         {"XDG_CONFIG_HOME", home.filePath("config")},
                         {"XDG_DATA_HOME", home.filePath("data")}});
        // The window title is the name of the open page, so finding it proves both that the window
        // opened and that it shows the right page.
        EXPECT_TRUE(QTest::qWaitFor([&] { return !windowsNamed(c.title).isEmpty(); }, 60000))
            << "no window named " << c.title.toStdString() << "\n" << program.log().toStdString();
    }
}

// The shared colour panel opened from a well docks beside the window, to the left at the screen's edge; a
// colour picked in it reaches the well's setting.
TEST(SettingsDesktop, TheColourPanelDocksBesideTheWindow) {
    ASSERT_TRUE(hasDisplay()) << "needs the virtual desktop of make test";
    TempSettings temp;
    SettingsWindowController controller(temp.settings);
    controller.show(SettingsTab::screenshots);
    QWidget* window = controller.window().window();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window, 20000));
    const QRect area = window->screen()->availableGeometry();
    ColorPanel& panel = ColorPanel::shared();
    temp.settings.setWindowTransparent(false);

    for (bool atRightEdge : {false, true}) {
        SCOPED_TRACE(atRightEdge ? "right edge" : "room on the right");
        // Closed before the window moves, so the second pass opens the panel anew and has its
        // place worked out for the new position.
        panel.hide();
        // The first position leaves 40 pixels on the left and the rest of the screen on the right.
        // The second leaves about 20 on the right, too few for the gap of 12 and the panel, which
        // forces it to the left side.
        const QPoint to(atRightEdge ? area.right() - window->frameGeometry().width() - 20 : area.left() + 40,
                        area.top() + 60);
        window->move(to);
        // The window manager's turn.
        EXPECT_TRUE(QTest::qWaitFor([&] { return window->frameGeometry().topLeft() == to; }, 10000));
        ColorWell* well = window->findChild<ColorWell*>();
        ASSERT_TRUE(well);
        well->click();
        ASSERT_TRUE(panel.isOpenFor(well));
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel, 10000));
        // Worked out from the frames as they are now, so it has to follow the wait for the move.
        // The checks on the edges further down do not use this function and test the side and the
        // gap on their own.
        const QPoint expected =
            SettingsWindowController::colorPanelOrigin(window->frameGeometry(), panel.frameGeometry().size(), area);
        EXPECT_EQ(panel.frameGeometry().topLeft(), expected);
        // As the screen shows it: the panel bypasses the window manager, so nothing moves it after.
        QTest::qWait(300);
        EXPECT_EQ(panel.windowHandle()->geometry().topLeft(), expected);
        EXPECT_EQ(panel.frameGeometry().top(), window->frameGeometry().top());
        // QRect::right() is the last pixel inside, so 1 leads to the first one outside and 12 is
        // the gap. A window ending at pixel 879 has the panel on its right starting at 892.
        if (atRightEdge) EXPECT_EQ(panel.frameGeometry().right() + 1 + 12, window->frameGeometry().left());
        else EXPECT_EQ(panel.frameGeometry().left(), window->frameGeometry().right() + 1 + 12);
        EXPECT_NE(QGuiApplication::focusWindow(), panel.windowHandle()) << "the panel never takes the focus";

        panel.choose(atRightEdge ? QColor(0x20, 0x40, 0x60) : QColor(0xc0, 0x30, 0x90));
        EXPECT_EQ(temp.settings.windowBackgroundHex(), atRightEdge ? "#204060" : "#C03090");
        if (!atRightEdge) {
            QTest::qWait(300);
            // The area around both windows with a margin of 8. The picture is taken from the
            // screen because the window and the panel are separate and grabbing one widget would
            // miss the other.
            const QRect both = window->frameGeometry().united(panel.frameGeometry()).adjusted(-8, -8, 8, 8);
            const QString folder = binaryDir() + "/Tests/pelvane/Settings/artifacts";
            QDir().mkpath(folder);
            window->screen()
                ->grabWindow(0, both.x() - area.x(), both.y() - window->screen()->geometry().y(), both.width(),
                             both.height())
                .save(folder + "/settings-colour-panel.png");
        }
    }
    panel.hide();
    // Hidden settings window: the panel stays where it opened, beside its anchor.
    controller.window().close();
    QWidget anchorOwner;
    const QRect anchor(300, 300, 20, 20);
    panel.open(&anchorOwner, Qt::green, anchor, [](const QColor&) {});
    // The anchor covers rows 300 to 319, so the panel's top is at 319 + 8 = 327, below the anchor
    // and not beside the closed window.
    EXPECT_EQ(panel.frameGeometry().top(), anchor.bottom() + 8);
    panel.hide();
}

// Moved to the 2x monitor the window keeps its size in points as far as the monitor has room, and it
// comes back there inside the monitor, in light and dark.
TEST(SettingsDesktop, OnTheTwoXMonitorTheWindowKeepsItsPointsAndFits) {
    ASSERT_TRUE(hasDisplay()) << "needs the virtual desktop of make test";
    QScreen *left = nullptr, *right = nullptr;
    // The condition picks which of the two pointers is assigned: a ratio above 1 goes to right,
    // the others to left. With several monitors of one kind the last one stays.
    for (QScreen* screen : QGuiApplication::screens()) (screen->devicePixelRatio() > 1 ? right : left) = screen;
    if (!left || !right) GTEST_SKIP() << "needs the 1x and 2x monitors of the test desktop";
    const QString folder = binaryDir() + "/Tests/pelvane/Settings/artifacts";
    QDir().mkpath(folder);
    TempSettings temp;
    // One controller serves both schemes, so the second pass starts from a window last closed on
    // the 2x monitor.
    SettingsWindowController controller(temp.settings);
    for (const auto scheme : {halvor::Appearance::Scheme::light, halvor::Appearance::Scheme::dark}) {
        const QString look = scheme == halvor::Appearance::Scheme::dark ? "dark" : "light";
        SCOPED_TRACE(look.toStdString());
        // The override holds for the whole process, so it is cleared after the loop.
        halvor::Appearance::shared().setOverride(scheme);
        controller.show(SettingsTab::general);
        QWidget* window = controller.window().window();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window, 20000));
        window->move(left->availableGeometry().topLeft() + QPoint(100, 100));
        // Frame and content differ only after the window manager has put its frame around the
        // window. Sizes read before that may still change.
        ASSERT_TRUE(QTest::qWaitFor([&] { return window->screen() == left && window->frameGeometry() != window->geometry(); }, 10000));
        // Shown again after the 2x monitor shrank it, it takes back its height here.
        EXPECT_TRUE(QTest::qWaitFor([&] { return window->size() == QSize(780, 580); }, 10000)) << window->size().width()
            << "x" << window->size().height();
        // The size is checked again after a pause, so a late resize by the window manager would be
        // noticed.
        QTest::qWait(300);
        EXPECT_EQ(window->size(), QSize(780, 580));
        window->grab().save(folder + "/settings-1x-" + look + ".png");

        // Moved from outside by its window id, so the change of monitor reaches the program as an
        // event and not through its own call to move.
        QProcess::execute("xdotool", {"windowmove", QString::number(window->winId()), "1960", "40"});
        ASSERT_TRUE(QTest::qWaitFor([&] { return window->screen() == right; }, 10000));
        const QRect area = right->availableGeometry();
        // 780 points wide as on the 1x monitor; as tall as the 540-point monitor leaves room for.
        EXPECT_TRUE(QTest::qWaitFor([&] { return window->width() == 780 && area.contains(window->frameGeometry()); }, 10000))
            << window->width() << "x" << window->height();
        QTest::qWait(300);
        EXPECT_EQ(window->width(), 780);
        // Fitting inside the monitor would also be true of a window shrunk to almost nothing, so
        // the height needs a lower limit.
        EXPECT_GT(window->height(), 400);
        window->grab().save(folder + "/settings-2x-" + look + ".png");
        controller.window().close();
        QTest::qWait(100);

        controller.show(SettingsTab::general);
        // Fetched again after show instead of relying on the pointer from before the window was
        // closed.
        window = controller.window().window();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window, 20000));
        // Nothing has moved the window since it was closed, so this shows that it reopens on the
        // monitor it was closed on.
        EXPECT_EQ(window->screen(), right);
        EXPECT_TRUE(QTest::qWaitFor([&] { return area.contains(window->frameGeometry()); }, 10000))
            << window->frameGeometry().y() << " " << window->frameGeometry().height();
        controller.window().close();
        QTest::qWait(100);
    }
    halvor::Appearance::shared().setOverride(std::nullopt);
}
