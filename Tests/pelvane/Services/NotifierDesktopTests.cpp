// Against the test desktop: dunst on its session bus, Xvfb with two monitors.
#include "pelvane/Support/Fakes.h"
#include "Models/AppError.h"
#include "Models/AppSettings.h"
#include "Platform/UserDefaults.h"
#include "Platform/BusNotice.h"
#include "Platform/FreedesktopNotifications.h"
#include "Services/Notifier.h"
#include "Support/ClickProbe.h"
#include "Support/TestEnvironment.h"
#include "UI/HUDToast.h"
#include "Widgets/Lucide.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCursor>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDir>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPainter>
#include <QProcess>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>

using namespace pelvane;
using namespace pelvane::test;
using Action = Notifier::Action;

namespace {

// mkpath also succeeds when the folder is already there, so a test can save straight to the
// returned path on a first run and on later ones.
QString artifactPath(const QString& name) {
    const QString folder = binaryDir() + "/Tests/pelvane/Services/artifacts";
    QDir().mkpath(folder);
    return folder + "/" + name;
}

// Blocks for at most five seconds and returns what the tool printed. A tool that can't be started
// gives empty output, which matches neither "0" nor "1", so the polling callers simply ask again
// until their own wait runs out. Callers that compare counts trim the answer first.
QByteArray dunstctl(const QStringList& arguments) {
    QProcess process;
    process.start("dunstctl", arguments);
    process.waitForFinished(5000);
    return process.readAllStandardOutput();
}

// The notices dunst has closed, newest first, as summary/body/appname/... texts.
std::vector<QVariantMap> dunstHistory() {
    std::vector<QVariantMap> out;
    // The notices sit in the first array inside "data". Output that isn't JSON, or an empty
    // "data", ends as an empty list here: each step of the chain yields an empty value and at(0)
    // past the end is undefined, which converts to an empty array.
    const QJsonArray pages = QJsonDocument::fromJson(dunstctl({"history"})).object().value("data").toArray();
    for (const QJsonValue& notice : pages.at(0).toArray()) {
        QVariantMap fields;
        const QJsonObject object = notice.toObject();
        // Each field comes wrapped in an object, with the value under "data": {"summary": {"data":
        // "Saved"}} turns into summary = "Saved". Unwrapping it here lets the tests look fields up
        // by plain name.
        for (auto it = object.begin(); it != object.end(); ++it)
            fields.insert(it.key(), it.value().toObject().value("data").toVariant());
        out.push_back(fields);
    }
    return out;
}

// dunst shows a notice a moment after accepting it; only a shown notice can be clicked.
void clickFirstNotice() {
    // Declared outside the lambda so that the failure message can print the last answer. The wait
    // is for a count of exactly 1, so a second notice on screen fails it too. ASSERT leaves just
    // this helper; the calling test goes on and then fails at its own wait for the click's effect.
    QByteArray shown;
    ASSERT_TRUE(waitUntil([&] { return (shown = dunstctl({"count", "displayed"}).trimmed()) == "1"; }))
        << "dunst shows " << shown.toStdString();
    dunstctl({"action", "0"});
}

// A notification service that takes every call and never answers.
class SilentService : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
public slots:
    // Exported under its C++ name, so the name has to match the D-Bus method being called.
    // setDelayedReply stops Qt from sending the return value as an answer, which makes the empty
    // list below meaningless to the caller. Keeping the message lets the test count the calls that
    // arrived.
    QStringList GetCapabilities(const QDBusMessage& message) {
        message.setDelayedReply(true);
        held.push_back(message);
        return {};
    }

public:
    std::vector<QDBusMessage> held;
};

// Real settings files in a temporary folder, with a fake toast and a fake workspace that record
// what the notifier does. The notification center is not a member, because each test picks its
// own: the real service, a name nobody owns, or a service on a private bus. The folder is declared
// before the store and the settings, so it is removed after them.
class NotifierDesktopTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp makes GoogleTest skip the test body, so without a display or
        // without dunst no test goes on to wait for notices. TearDown still runs.
        ASSERT_TRUE(hasDisplay());
        store = std::make_unique<UserDefaults>(dir.filePath("settings.json"));
        settings = std::make_unique<AppSettings>(*store, dir.filePath("autostart.desktop"));
        // dunst starts beside the tests: wait until it owns its name.
        ASSERT_TRUE(waitUntil([] {
            return QDBusConnection::sessionBus().interface()->isServiceRegistered(
                FreedesktopNotifications::serviceName);
        }, 10000));
        // Each test starts with nothing on screen, so dunst's first notice is the test's own.
        dunstctl({"close-all"});
        // Closing is polled for, not assumed. clickFirstNotice waits for a count of exactly 1 and
        // then acts on the first notice, so a leftover would either fail that wait or take the
        // click.
        ASSERT_TRUE(waitUntil([] { return dunstctl({"count", "displayed"}).trimmed() == "0"; }));
    }

    // Nothing stays on screen for the desktop tests that come next.
    void TearDown() override { dunstctl({"close-all"}); }

    // The caller declares the center before the notifier, so the notifier is destroyed first.
    // Setting the alert hook sends the alert's text to a list instead of opening a window, which
    // would stay on the desktop; the alert's second text is dropped.
    std::unique_ptr<Notifier> makeNotifier(NotificationCenter& center) {
        auto notifier = std::make_unique<Notifier>(*settings, *store, center, toast, workspace);
        Notifier::Hooks hooks;
        hooks.showSettings = [this](SettingsTab tab) { pages.push_back(tab); };
        hooks.alert = [this](const QString& message, const QString&) { alerts << message; };
        notifier->setHooks(hooks);
        return notifier;
    }

    QTemporaryDir dir;
    std::unique_ptr<UserDefaults> store;
    std::unique_ptr<AppSettings> settings;
    FakeToast toast;
    FakeWorkspace workspace;
    std::vector<SettingsTab> pages;
    QStringList alerts;
};

// Follows one notice the whole way: post, the id handed back by the service, a click signal, the
// handler, perform, and the workspace. It then closes the notice and reads from dunst's history
// what the server really received.
TEST_F(NotifierDesktopTest, DeliveredToTheServiceAndClickedThere) {
    FreedesktopNotifications center(QDBusConnection::sessionBus());
    auto notifier = makeNotifier(center);
    // The center only reports which notice was clicked and with which button. Without this handler
    // nothing would pass the click on to perform, and no file would be revealed.
    center.setClickHandler([&](const QVariantMap& info, const std::optional<QString>& button) {
        notifier->perform(info, button);
    });
    notifier->post("Saved to Pictures", "pelvane-<1>.png", 2, Action::reveal("/tmp/pelvane-1.png"));
    // Delivery is asynchronous, so the toast check below means something only after the service
    // has accepted the notice. The forged signal also needs the id that appears here.
    ASSERT_TRUE(waitUntil([&] { return !center.openNotices().isEmpty(); }));
    EXPECT_TRUE(toast.shown.empty());

    // A forged click from another connection for our notice is not acted on.
    QDBusConnection forger = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "forger");
    // The signal has the right path, interface, member, id and action key. It differs from a real
    // click just in the connection that sends it, so the check below fails if the center goes by
    // the contents alone.
    QDBusMessage forged = QDBusMessage::createSignal(FreedesktopNotifications::objectPath,
                                                     "org.freedesktop.Notifications", "ActionInvoked");
    forged << center.openNotices().first() << QString("default");
    forger.send(forged);
    // There is nothing to poll for when no effect is expected, so a fixed wait gives the signal
    // time to arrive.
    QTest::qWait(200);
    EXPECT_TRUE(workspace.revealed.isEmpty());
    QDBusConnection::disconnectFromBus("forger");

    // dunst's own click on the notice reveals the file.
    clickFirstNotice();
    ASSERT_TRUE(waitUntil([&] { return !workspace.revealed.isEmpty(); }));
    EXPECT_EQ(workspace.revealed, QStringList{"/tmp/pelvane-1.png"});

    // A notice shows up in dunst's history once it is closed, so it has to be closed before its
    // fields can be read. The same step shows that the center drops the id.
    dunstctl({"close-all"});
    ASSERT_TRUE(waitUntil([&] { return center.openNotices().isEmpty(); })) << "closed notices are forgotten";
    QVariantMap notice;
    for (const QVariantMap& closed : dunstHistory())
        if (closed.value("summary") == "Saved to Pictures") notice = closed;
    ASSERT_FALSE(notice.isEmpty());
    EXPECT_EQ(notice.value("appname").toString(), "pelvane");
    EXPECT_EQ(notice.value("summary").toString(), "Saved to Pictures");
    EXPECT_EQ(notice.value("body").toString(), "pelvane-&lt;1&gt;.png") << "escaped for a markup server";
    EXPECT_EQ(notice.value("default_action_name").toString(), "default");
    EXPECT_EQ(notice.value("timeout").toLongLong(), 10000000) << "the server's own timeout";
}

// A notice posted without Qt's bus connection (as a forked watcher posts it) reaches the server as the program's own
// notices do, escaped for a markup server; without a bus it says it was not posted.
TEST_F(NotifierDesktopTest, ANoticeOverAConnectionOfItsOwnLooksLikeTheProgramsOwn) {
    // The body mixes the three characters that need escaping with curly quotes that don't: <, >
    // and & must arrive as entities, and the quotes unchanged.
    ASSERT_TRUE(postBusNotice("pelvane", "Posted on its own", "Version <1.1> & “make install”.", 5000));
    // No notification center takes part here, so there are no open notices to ask about; dunst's
    // own count tells when the notice has arrived.
    ASSERT_TRUE(waitUntil([] { return dunstctl({"count", "displayed"}).trimmed() == "1"; }));
    dunstctl({"close-all"});
    QVariantMap notice;
    ASSERT_TRUE(waitUntil([&] {
        for (const QVariantMap& closed : dunstHistory())
            if (closed.value("summary") == "Posted on its own") notice = closed;
        return !notice.isEmpty();
    }));
    EXPECT_EQ(notice.value("appname").toString(), "pelvane");
    EXPECT_EQ(notice.value("body").toString(), "Version &lt;1.1&gt; &amp; “make install”.");
    EXPECT_EQ(notice.value("timeout").toLongLong(), 10000000) << "the server's own timeout";

    // The variable belongs to the whole process, so it is put back before the next test. The check
    // in between is an EXPECT and not an ASSERT, which would return early and leave the later
    // tests pointing at a socket that doesn't exist.
    const QByteArray bus = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + QFile::encodeName(dir.filePath("no-bus")));
    EXPECT_FALSE(postBusNotice("pelvane", "Nowhere", "No bus.", 5000));
    qputenv("DBUS_SESSION_BUS_ADDRESS", bus);
}

// Covers the way back for an error notice: the settings page travels with the notice, returns with
// the click, and reaches the showSettings hook through perform, which records it in pages.
TEST_F(NotifierDesktopTest, SettingsNoticeClickOpensThePage) {
    FreedesktopNotifications center(QDBusConnection::sessionBus());
    auto notifier = makeNotifier(center);
    center.setClickHandler([&](const QVariantMap& info, const std::optional<QString>& button) {
        notifier->perform(info, button);
    });
    notifier->error(AppError::uploadNotConfigured());
    ASSERT_TRUE(waitUntil([&] { return !center.openNotices().isEmpty(); }));
    clickFirstNotice();
    ASSERT_TRUE(waitUntil([&] { return !pages.empty(); }));
    EXPECT_EQ(pages, std::vector<SettingsTab>{SettingsTab::cloud});
    dunstctl({"close-all"});
}

TEST_F(NotifierDesktopTest, MissingServiceFallsBackToTheToastAndExplainsOnce) {
    // Nobody owns this name on the session bus, so dunst can't answer in its place. The last
    // argument is the timeout in milliseconds, kept short for the test.
    FreedesktopNotifications missing(QDBusConnection::sessionBus(), "org.pelvane.Test.NoNotifications", 500);
    auto notifier = makeNotifier(missing);
    notifier->prepare();
    notifier->post("Copied", "to the clipboard", 2, Action::none());
    ASSERT_TRUE(waitUntil([&] { return !toast.shown.empty() && !alerts.isEmpty(); }));
    EXPECT_EQ(toast.shown[0].title, "Copied");
    // The notice has no action, so its toast keeps the two seconds asked for. The clickable
    // notices in the tests below ask for two as well and get four.
    EXPECT_DOUBLE_EQ(toast.shown[0].duration, 2);
    EXPECT_EQ(alerts, QStringList{"Notifications are off for pelvane"});
    EXPECT_TRUE(store->boolLenient("notifications.deniedNoticeShown"));

    // A second notifier on the same store stands for the next start of the program. It finds the
    // flag checked above and stays silent.
    auto again = makeNotifier(missing);
    again->prepare();
    // Longer than the 500 ms timeout of the missing service, so a second alert would have had time
    // to appear.
    QTest::qWait(800);
    EXPECT_EQ(alerts.size(), 1);
}

// The first-start alert without a notification service leaves an overlay opened meanwhile taking the mouse.
TEST_F(NotifierDesktopTest, TheNotificationsOffAlertLeavesOverlaysTakingTheMouse) {
    FreedesktopNotifications missing(QDBusConnection::sessionBus(), "org.pelvane.Test.NoNotifications", 500);
    // Built by hand and not with makeNotifier: with no alert hook set, the notifier opens its real
    // window, and that window is what this test is about.
    auto notifier = std::make_unique<Notifier>(*settings, *store, missing, toast, workspace);
    notifier->setHooks({});
    notifier->prepare();
    QWidget* alert = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        for (QWidget* window : QApplication::topLevelWidgets())
            if (window->objectName() == "notificationsOffAlert" && window->isVisible()) alert = window;
        return alert != nullptr;
    }));
    // Opened after the alert is visible, since that is the case in question. An application-modal
    // alert would make Qt withhold the click from this window.
    ClickProbe overlay(QRect(100, 100, 300, 200));
    EXPECT_TRUE(overlay.clickedForReal()) << "the alert blocks the overlay";
    alert->close();
}

// A bus without a notification service, or no bus at all: the notice is a toast, and it counts as delivered
// (a quit waits for that).
TEST_F(NotifierDesktopTest, BusWithoutAnyNotificationServiceFallsBack) {
    PrivateBus bus;
    ASSERT_FALSE(bus.address().isEmpty());
    // The first address is a live bus on which nobody offers notifications; the second can't be
    // connected to at all. Both must end in the same toast.
    const struct {
        QString address;
        bool connected;
    } cases[] = {{bus.address(), true}, {"unix:path=/nonexistent/bus", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address.toStdString());
        // The fakes belong to the fixture and are shared by both rounds, so the first round's
        // toast and link would spoil the counts of the second.
        toast.shown.clear();
        workspace.opened.clear();
        {
            // Qt keeps connections by name, and connecting again under a name still in use returns
            // the old connection. The second address therefore takes effect only because the name
            // is released after each round, once this block has destroyed the center and the
            // notifier that use it.
            QDBusConnection connection = QDBusConnection::connectToBus(c.address, "fallback-bus");
            ASSERT_EQ(connection.isConnected(), c.connected);
            FreedesktopNotifications center(connection, FreedesktopNotifications::serviceName, 1000);
            auto notifier = makeNotifier(center);
            notifier->post("Uploaded — link copied", "https://example.com/x.png", 2, Action::open(QUrl("https://example.com/x.png")));
            bool delivered = false;
            // The callback has to fire for a toast as well. If it waited for an answer from the
            // service, it would not come on either of these buses.
            notifier->whenDelivered([&] { delivered = true; });
            ASSERT_TRUE(waitUntil([&] { return delivered; }));
            ASSERT_EQ(toast.shown.size(), 1u);
            EXPECT_DOUBLE_EQ(toast.shown[0].duration, 4);
            toast.shown[0].onClick();
            ASSERT_EQ(workspace.opened.size(), 1u);
            EXPECT_EQ(workspace.opened[0], QUrl("https://example.com/x.png"));
        }
        QDBusConnection::disconnectFromBus("fallback-bus");
    }
}

TEST_F(NotifierDesktopTest, ServiceThatNeverAnswersFallsBackAfterTheTimeout) {
    PrivateBus bus;
    ASSERT_FALSE(bus.address().isEmpty());
    {
        // Server and client use separate connections, so the call really crosses the private bus
        // although both ends live in this process.
        QDBusConnection serverSide = QDBusConnection::connectToBus(bus.address(), "silent-server");
        SilentService silent;
        // The object is registered before the name. Once the name is owned a call can arrive, and
        // without the object it would get an error reply instead of silence.
        ASSERT_TRUE(serverSide.registerObject(FreedesktopNotifications::objectPath, "org.freedesktop.Notifications",
                                              &silent, QDBusConnection::ExportAllSlots));
        ASSERT_TRUE(serverSide.registerService(FreedesktopNotifications::serviceName));
        QDBusConnection clientSide = QDBusConnection::connectToBus(bus.address(), "silent-client");
        FreedesktopNotifications center(clientSide, FreedesktopNotifications::serviceName, 300);
        auto notifier = makeNotifier(center);
        notifier->post("Saved", "pelvane-1.png", 2, Action::reveal("/tmp/pelvane-1.png"));
        ASSERT_TRUE(waitUntil([&] { return !toast.shown.empty(); }));
        // One held call shows that the toast came from an unanswered question and not from a
        // service that couldn't be found.
        EXPECT_EQ(silent.held.size(), 1u) << "the service was asked and did not answer";
        EXPECT_DOUBLE_EQ(toast.shown[0].duration, 4);
    }
    QDBusConnection::disconnectFromBus("silent-client");
    QDBusConnection::disconnectFromBus("silent-server");
}

// The real toast on the desktop: on top, under the mouse, plain text; the picture is kept for a look.
TEST(ToastDesktopTest, ShownOnTopOfTheScreenUnderTheMouse) {
    ASSERT_TRUE(hasDisplay());
    const QList<QScreen*> screens = QGuiApplication::screens();
    // With a single monitor, a toast that ignores the mouse would pass as well.
    ASSERT_GE(screens.size(), 2);
    HUDToast toast;
    for (QScreen* screen : screens) {
        QCursor::setPos(screen->geometry().center());
        // The pointer is moved by the X server, so its new position may not be readable at once.
        // The toast picks its screen from the pointer, and showing it too early could put it on
        // the previous one.
        ASSERT_TRUE(waitUntil([&] { return screen->geometry().contains(QCursor::pos()); }));
        toast.show("<b>x</b> recognised", "Copied 12 lines of text", 3, nullptr);
        QWidget* panel = toast.panel();
        ASSERT_TRUE(panel);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(panel));
        EXPECT_EQ(panel->screen(), screen);
        const QRect available = screen->availableGeometry();
        // Centres are whole pixels, so an odd and an even width can differ by one after halving.
        EXPECT_NEAR(panel->geometry().center().x(), available.center().x(), 1);
        EXPECT_EQ(panel->geometry().top(), available.top() + 24);
        EXPECT_FALSE(panel->isActiveWindow());
    }

    // Shown over a light window, the toast covers it, with its rounded corners.
    QWidget backdrop(nullptr, Qt::FramelessWindowHint);
    backdrop.setAutoFillBackground(true);
    backdrop.setPalette(QPalette(QColor(235, 235, 235)));
    // The backdrop reaches 40 pixels past the toast on the left and right and 20 above and below,
    // more than the 20 and 10 that the picture takes in around it.
    backdrop.setGeometry(toast.panel()->geometry().adjusted(-40, -20, 40, 20));
    backdrop.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&backdrop));
    QTest::qWait(100);
    // Shown again because the backdrop was opened later and may lie above the first toast.
    toast.show("<b>x</b> recognised", "Copied 12 lines of text", 3, nullptr);
    QWidget* panel = toast.panel();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(panel));
    QTest::qWait(300);  // past the fade-in
    // The grab counts from the screen's own corner while the panel's position is on the whole
    // desktop, so the screen's origin is subtracted. On a second monitor starting at x = 1920, a
    // panel at 2500 is grabbed from 2500 - 20 - 1920 = 560.
    const QImage shot = panel->screen()->grabWindow(0, panel->x() - 20 - panel->screen()->geometry().x(),
                                                       panel->y() - 10 - panel->screen()->geometry().y(),
                                                       panel->width() + 40, panel->height() + 20).toImage();
    ASSERT_FALSE(shot.isNull());
    shot.save(artifactPath("toast.png"));
    const double dpr = shot.devicePixelRatio();
    // The picture is in device pixels. The panel starts 10 below its upper edge, and 4 more lands
    // above the text: row 14 at a ratio of 1, row 28 at 2.
    const QPoint inside(shot.width() / 2, int((10 + 4) * dpr));  // in the panel's top margin
    EXPECT_LT(qGray(shot.pixel(inside)), 60) << "the dark panel is on top";
    EXPECT_GT(qGray(shot.pixel(5, 5)), 200) << "the backdrop around it";
    // text() returns the source string whatever the format is, so finding the tags in it proves
    // nothing alone. The plain format is what keeps them from being drawn as bold type.
    for (const QLabel* label : panel->findChildren<QLabel*>()) EXPECT_EQ(label->textFormat(), Qt::PlainText);
    EXPECT_TRUE(panel->findChildren<QLabel*>().first()->text().contains("<b>x</b>"));
    toast.dismiss();
}

// Draws the icons into one picture to be looked at; the checks cover just the icon size and the
// saving.
TEST(LucideDesktopTest, IconSheet) {
    const auto icons = allCases<Lucide>();
    const int columns = 7, cell = 30;
    const double scale = 2;
    // The row count is rounded up so that a part-filled last row still fits: 15 icons give (15 +
    // 6) / 7 = 3 rows, and 3 * 30 * 2 = 180 pixels of height. The width is 7 * 30 * 2 = 420.
    QImage sheet(int(columns * cell * scale), int((icons.size() + columns - 1) / columns * cell * scale),
                 QImage::Format_ARGB32_Premultiplied);
    sheet.setDevicePixelRatio(scale);
    sheet.fill(Qt::white);
    QPainter painter(&sheet);
    for (size_t i = 0; i < icons.size(); ++i) {
        const QImage icon = tinted(image(icons[i], 15, 1.75), QColor(30, 30, 30));
        EXPECT_EQ(icon.deviceIndependentSize(), QSizeF(15, 15));
        // A margin of 7.5 centres a 15-wide icon in its 30-wide cell. Icon 9 falls in column 2,
        // row 1, and is drawn at (67.5, 37.5); the device pixel ratio does the doubling.
        painter.drawImage(QPointF(int(i % columns) * cell + 7.5, int(i / columns) * cell + 7.5), icon);
    }
    // The painter has to let go of the image before it is saved.
    painter.end();
    EXPECT_TRUE(sheet.save(artifactPath("icon-sheet.png")));
}

}  // namespace

#include "NotifierDesktopTests.moc"
