/*
 * Checks the notifier's decisions without a desktop, with fakes in place of the notification
 * center, the toast and the workspace. A posted notice goes to the center or, when permission or
 * delivery fails, to a toast; a click on either comes back as an action that reveals a file, opens
 * a link or shows a window. Delivery happens on a later turn of the event loop, so the tests let
 * the loop run before they look at what the fakes recorded. The fakes keep their records for a
 * whole test, which is why the table-driven tests clear them between rows. The last test needs no
 * notifier: it checks how a request is turned into the arguments of the D-Bus call.
 */
#include "pelvane/Support/Fakes.h"
#include "Models/AppError.h"
#include "Models/AppSettings.h"
#include "Platform/Shutdown.h"
#include "Platform/UserDefaults.h"
#include "Platform/FreedesktopNotifications.h"
#include "Services/Notifier.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <QTest>
#include <stdexcept>

using namespace pelvane;
using namespace pelvane::test;
using Action = Notifier::Action;
using Authorization = NotificationCenter::Authorization;

namespace {

// The store and the settings are real and live in a temporary folder, so each test starts with
// nothing remembered. The hooks only record what they are called with.
class NotifierTest : public ::testing::Test {
protected:
    void SetUp() override {
        store = std::make_unique<UserDefaults>(dir.filePath("settings.json"));
        settings = std::make_unique<AppSettings>(*store, dir.filePath("autostart.desktop"));
        notifier = makeNotifier();
    }

    // Used by SetUp and again by tests that need another notifier. The new one shares the store,
    // the center and the recording lists with the first, much as a second start of the program
    // would find the same settings.
    std::unique_ptr<Notifier> makeNotifier() {
        auto made = std::make_unique<Notifier>(*settings, *store, center, toast, workspace);
        Notifier::Hooks hooks;
        hooks.showSettings = [this](SettingsTab tab) { settingsShown.push_back(tab); };
        hooks.showReportWindow = [this] { ++reportWindows; };
        hooks.recordError = [this](const QString& text) { diary << text; };
        hooks.alert = [this](const QString& message, const QString&) { alerts << message; };
        made->setHooks(hooks);
        return made;
    }

    // Posts and lets the asynchronous delivery finish.
    void postAndSettle(const QString& title, double duration, const Action& action) {
        // The caller's permission setting decides which list grows, so the sum of both is watched.
        // The short wait afterwards gives a wrong second delivery the chance to show up in the
        // counts.
        const size_t before = center.added.size() + toast.shown.size();
        notifier->post(title, "body", duration, action);
        waitUntil([&] { return center.added.size() + toast.shown.size() > before; });
        QTest::qWait(5);
    }

    QTemporaryDir dir;
    std::unique_ptr<UserDefaults> store;
    std::unique_ptr<AppSettings> settings;
    FakeCenter center;
    FakeToast toast;
    FakeWorkspace workspace;
    std::vector<SettingsTab> settingsShown;
    int reportWindows = 0;
    QStringList diary;
    QStringList alerts;
    // Declared last and so destroyed first, while the store, the settings and the fakes it was
    // built with still exist.
    std::unique_ptr<Notifier> notifier;
};

TEST_F(NotifierTest, DeliveryPathByPermission) {
    // The first fields set up the fake center; system is the expected outcome. A row that doesn't
    // end in the system must end in exactly one toast, so no notice is lost.
    struct Row {
        const char* name;
        Authorization status;
        bool grant;
        std::optional<QString> requestError;
        std::optional<QString> addError;
        bool system;  // ends as a desktop notification
    };
    // Ephemeral permission is handled like a denied one. In the row with the failed question,
    // grant is true on purpose: the error has to outweigh the answer.
    const std::vector<Row> rows = {
        {"allowed", Authorization::authorized, true, {}, {}, true},
        {"provisional", Authorization::provisional, true, {}, {}, true},
        {"denied", Authorization::denied, true, {}, {}, false},
        {"ephemeral", Authorization::ephemeral, true, {}, {}, false},
        {"undetermined then granted", Authorization::notDetermined, true, {}, {}, true},
        {"undetermined then refused", Authorization::notDetermined, false, {}, {}, false},
        {"undetermined, question failed", Authorization::notDetermined, true, QString("no"), {}, false},
        {"add fails", Authorization::authorized, true, {}, QString("service gone"), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        center.added.clear();
        center.requestCalls = 0;
        center.status = row.status;
        center.grant = row.grant;
        center.requestError = row.requestError;
        center.addError = row.addError;
        toast.shown.clear();
        notifier->post("Saved", "body", 2, Action::reveal("/tmp/a.png"));
        // Checked without letting the event loop run, so it fails if post delivers before it
        // returns.
        EXPECT_TRUE(center.added.empty() && toast.shown.empty()) << "delivered before the next turn";
        // The fake center records a request even when adding it fails. In that row a filled list
        // is not the end yet, and the wait has to go on until the toast appears.
        waitUntil([&] { return !toast.shown.empty() || (!center.added.empty() && !row.addError); });
        QTest::qWait(5);
        EXPECT_EQ(toast.shown.size(), row.system ? 0u : 1u);
        // The row where adding fails counts on both sides: one request tried and one toast shown
        // in its place.
        EXPECT_EQ(center.added.size(), (row.system || row.addError) ? 1u : 0u);
        // Permission is asked for only while it is undetermined, so a user who has already decided
        // isn't asked again.
        EXPECT_EQ(center.requestCalls, row.status == Authorization::notDetermined ? 1 : 0);
    }
}

TEST_F(NotifierTest, ToastDurationsAndClicks) {
    // A denied permission sends the notices of this test to the toast, where duration and click
    // can be read.
    center.status = Authorization::denied;
    struct Row {
        Action action;
        double duration;
        double expected;
        bool clickable;
    };
    // A toast that can be clicked stays for at least four seconds, so there is time to reach it: 2
    // becomes 4, while 6 stays 6. Without an action the 2 is kept and no click handler is set.
    const std::vector<Row> rows = {
        {Action::none(), 2, 2, false},
        {Action::reveal("/tmp/a.png"), 2, 4, true},
        {Action::showUpdates(), 6, 6, true},
    };
    for (const Row& row : rows) {
        toast.shown.clear();
        postAndSettle("t", row.duration, row.action);
        ASSERT_EQ(toast.shown.size(), 1u);
        EXPECT_DOUBLE_EQ(toast.shown[0].duration, row.expected);
        EXPECT_EQ(bool(toast.shown[0].onClick), row.clickable);
    }
    // The toast's click carries out the action.
    toast.shown.clear();
    postAndSettle("t", 2, Action::reveal("/tmp/a.png"));
    toast.shown[0].onClick();
    EXPECT_EQ(workspace.revealed, QStringList{"/tmp/a.png"});
}

// The action has to survive as plain values in userInfo, because that is what a click hands back
// to perform. The keys here are the ones the click rules below read.
TEST_F(NotifierTest, RequestPayloadByAction) {
    struct Row {
        Action action;
        QVariantMap userInfo;
        QString category;
    };
    // The link is stored in encoded form, with the space as %20, and the settings page by its
    // name. Only a reveal gets a category, from which the Open and Show buttons are made; an
    // action of none leaves userInfo empty.
    const std::vector<Row> rows = {
        {Action::reveal("/pics/pelvane-1.png"), {{"reveal", "/pics/pelvane-1.png"}}, "capture-file"},
        {Action::open(QUrl("https://example.com/a b")), {{"open", "https://example.com/a%20b"}}, ""},
        {Action::showSettings(SettingsTab::cloud), {{"settings", "cloud"}}, ""},
        {Action::none(), {}, ""},
        {Action::showUpdates(), {{"updates", true}}, ""},
        {Action::reportProblem(), {{"report", true}}, ""},
    };
    for (const Row& row : rows) {
        center.added.clear();
        postAndSettle("Title", 2, row.action);
        ASSERT_EQ(center.added.size(), 1u);
        const NotificationCenter::Request& request = center.added[0];
        EXPECT_EQ(request.userInfo, row.userInfo);
        EXPECT_EQ(request.category, row.category);
        EXPECT_EQ(request.title, "Title");
        EXPECT_FALSE(request.sound);
        EXPECT_EQ(request.identifier.size(), 36);
    }
    // The setting changes after the notifier was built, so it has to be read when a notice is
    // posted.
    settings->setNotificationSound(true);
    postAndSettle("Title", 2, Action::none());
    EXPECT_TRUE(center.added.back().sound);
    // The list wasn't cleared after the loop's last row, so it holds that request and this one.
    // Two notices must not share an identifier, even with the same title.
    EXPECT_NE(center.added.back().identifier, center.added[center.added.size() - 2].identifier);
}

TEST_F(NotifierTest, ClickRulesInOrder) {
    struct Row {
        const char* name;
        QVariantMap userInfo;
        std::optional<QString> button;
        QStringList revealed;
        QStringList opened;
        std::vector<SettingsTab> settingsPages;
        int reports;
    };
    const QString file = "/pics/pelvane-1.png";
    const QString fileURL = QUrl::fromLocalFile(file).toString();
    // The table fixes what wins and what is passed over. A reveal comes before updates, and a
    // value of the wrong type, a malformed link or an unknown page name is skipped so that a later
    // key can still act. For updates the presence of the key counts and not its value. Page names
    // are case-sensitive: "Cloud" is no page, so that row ends at the report window.
    const std::vector<Row> rows = {
        {"click on a reveal notice", {{"reveal", file}}, std::nullopt, {file}, {}, {}, 0},
        {"Show button", {{"reveal", file}}, QString("reveal-file"), {file}, {}, {}, 0},
        {"Open button", {{"reveal", file}}, QString("open-file"), {}, {fileURL}, {}, 0},
        {"unknown button reveals", {{"reveal", file}}, QString("other"), {file}, {}, {}, 0},
        {"reveal beats updates", {{"reveal", file}, {"updates", true}}, std::nullopt, {file}, {}, {}, 0},
        {"reveal not a string falls through", {{"reveal", 7}, {"report", true}}, std::nullopt, {}, {}, {}, 1},
        {"open link", {{"open", "https://example.com/x"}}, std::nullopt, {}, {"https://example.com/x"}, {}, 0},
        {"open that is no URL falls through", {{"open", "http://[bad"}, {"updates", false}}, std::nullopt, {}, {},
         {SettingsTab::updates}, 0},
        {"updates false still opens updates", {{"updates", false}}, std::nullopt, {}, {}, {SettingsTab::updates}, 0},
        {"settings page", {{"settings", "cloud"}}, std::nullopt, {}, {}, {SettingsTab::cloud}, 0},
        {"bad page plus report", {{"settings", "Cloud"}, {"report", true}}, std::nullopt, {}, {}, {}, 1},
        {"nothing known", {{"other", "x"}}, std::nullopt, {}, {}, {}, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Assigning a fresh fake empties its lists while the object the notifier was given stays
        // the same one.
        workspace = FakeWorkspace();
        settingsShown.clear();
        reportWindows = 0;
        notifier->perform(row.userInfo, row.button);
        EXPECT_EQ(workspace.revealed, row.revealed);
        QStringList opened;
        for (const QUrl& url : workspace.opened) opened << url.toString();
        EXPECT_EQ(opened, row.opened);
        EXPECT_EQ(settingsShown, row.settingsPages);
        EXPECT_EQ(reportWindows, row.reports);
    }
}

TEST_F(NotifierTest, ErrorTitlesAndActions) {
    struct Row {
        // Held as the base class, so errorNotice receives a plain std::exception reference and has
        // to find the real kind of error at run time.
        std::shared_ptr<std::exception> error;
        QString title;
        Action action;
    };
    const SystemError disk("NSCocoaErrorDomain", 640, "The disk is full.");
    // Upload errors lead to the cloud page and an unavailable save folder to the general page,
    // where the user can change something. The others carry no action. A bare SystemError or
    // another standard exception gets the general title.
    const std::vector<Row> rows = {
        {std::make_shared<AppError>(AppError::captureFailed(disk)), "pelvane couldn't do that", Action::none()},
        {std::make_shared<AppError>(AppError::displayNotFound()), "pelvane couldn't do that", Action::none()},
        {std::make_shared<AppError>(AppError::croppingFailed()), "pelvane couldn't do that", Action::none()},
        {std::make_shared<AppError>(AppError::noDisplayAtRegion()), "pelvane couldn't do that", Action::none()},
        {std::make_shared<AppError>(AppError::fileIOFailed(disk)), "The capture couldn't be saved", Action::none()},
        {std::make_shared<AppError>(AppError::uploadFailed("HTTP 500")), "Upload didn't work",
         Action::showSettings(SettingsTab::cloud)},
        {std::make_shared<AppError>(AppError::uploadNotConfigured()), "Upload didn't work",
         Action::showSettings(SettingsTab::cloud)},
        {std::make_shared<AppError>(AppError::keychainDenied()), "Upload didn't work",
         Action::showSettings(SettingsTab::cloud)},
        {std::make_shared<AppError>(AppError::saveFolderUnavailable("/mnt/gone")), "pelvane can't save there",
         Action::showSettings(SettingsTab::general)},
        {std::make_shared<AppError>(AppError::consentRevoked()), "pelvane needs an X11 session",
         Action::none()},
        {std::make_shared<SystemError>(disk), "pelvane couldn't do that", Action::none()},
        {std::make_shared<std::runtime_error>("plain failure"), "pelvane couldn't do that", Action::none()},
    };
    for (const Row& row : rows) {
        const Notifier::ErrorNotice notice = Notifier::errorNotice(*row.error);
        SCOPED_TRACE(row.title.toStdString());
        EXPECT_EQ(notice.title, row.title);
        EXPECT_EQ(notice.action, row.action);
        // The body is checked in full just for the two plain errors below; for the other rows it
        // only must not be empty.
        EXPECT_FALSE(notice.body.isEmpty());
    }
    EXPECT_EQ(Notifier::errorNotice(disk).body, "The disk is full.");
    EXPECT_EQ(Notifier::errorNotice(std::runtime_error("plain failure")).body, "plain failure");

    // error() posts a 5-second notice and records it in the diary; work stopped by the quit is neither.
    center.status = Authorization::denied;
    // Posted first, so that a notice for it would already be there beside the real error's. The
    // counts of one toast and one diary entry below therefore cover both calls.
    notifier->error(Shutdown::Stopped());
    notifier->error(AppError::uploadNotConfigured());
    waitUntil([&] { return !toast.shown.empty(); });
    ASSERT_EQ(toast.shown.size(), 1u);
    EXPECT_EQ(toast.shown[0].title, "Upload didn't work");
    // The toast can be clicked, but five seconds already exceed the minimum of four and stay as
    // they are.
    EXPECT_DOUBLE_EQ(toast.shown[0].duration, 5);
    ASSERT_EQ(diary.size(), 1);
    EXPECT_TRUE(diary[0].startsWith("Upload didn't work: "));
    toast.shown[0].onClick();
    EXPECT_EQ(settingsShown, std::vector<SettingsTab>{SettingsTab::cloud});
}

TEST_F(NotifierTest, ProgressToastIsRemovedByTheNextNoticeOnEitherPath) {
    notifier->showProgress("Making a GIF…", "clip.mp4");
    // Checked right after the call: progress goes straight to the toast and doesn't wait for a
    // turn of the event loop as post does.
    ASSERT_EQ(toast.shown.size(), 1u);
    // A minute is far longer than a notice stays, so the next notice has to take the progress
    // toast away or it would claim work that is finished.
    EXPECT_DOUBLE_EQ(toast.shown[0].duration, 60);
    EXPECT_FALSE(toast.shown[0].onClick);
    EXPECT_TRUE(notifier->showingProgress());

    notifier->post("Saved", "clip.gif", 2, Action::reveal("/tmp/clip.gif"));
    EXPECT_EQ(toast.dismissCalls, 1) << "removed at once, before delivery";
    EXPECT_FALSE(notifier->showingProgress());
    waitUntil([&] { return !center.added.empty(); });
    // The list counts toasts shown, not those on screen: the saved notice went to the center and
    // added no second one.
    EXPECT_EQ(toast.shown.size(), 1u);

    notifier->post("Other", "b", 2, Action::none());
    EXPECT_EQ(toast.dismissCalls, 1) << "only a progress toast is dismissed";
}

TEST_F(NotifierTest, PrepareExplainsDeniedNoticesOncePerStore) {
    center.status = Authorization::denied;
    notifier->prepare();
    EXPECT_EQ(center.registerCalls, 1);
    waitUntil([&] { return !alerts.isEmpty(); });
    EXPECT_EQ(alerts, QStringList{"Notifications are off for pelvane"});
    // The key in the store is what keeps the explanation from coming back at each start, and the
    // second notifier below reads it.
    EXPECT_TRUE(store->boolLenient(Notifier::deniedNoticeShownKey));

    auto second = makeNotifier();
    second->prepare();
    // No alert is expected, so there is no condition to wait for; a short fixed wait lets a wrong
    // one arrive.
    QTest::qWait(20);
    EXPECT_EQ(alerts.size(), 1);

    center.status = Authorization::notDetermined;
    // The flag is removed so that it can't be the reason for the silence. With the permission
    // undetermined, prepare asks the question and shows no alert.
    store->remove(Notifier::deniedNoticeShownKey);
    auto third = makeNotifier();
    third->prepare();
    waitUntil([&] { return center.requestCalls == 1; });
    EXPECT_EQ(alerts.size(), 1);
}

// The arguments are positional, so the test reads them by index: 3 is the title, 4 the body, 5 the
// actions, 6 the hints and 7 the timeout. Types matter as much as values, because D-Bus matches a
// call by its signature and a signed number in place of an unsigned one would not fit.
TEST(FreedesktopArgumentsTest, NotifyArgumentsByRequest) {
    NotificationCenter::Request reveal{"id", "Saved", "a <b>&</b> file", false, {{"reveal", "/x.png"}}, "capture-file"};
    // The second argument lists what the server can do. "body-markup" is what turns escaping on;
    // without it, as checked further down, entities would be shown to the user literally.
    QVariantList args = FreedesktopNotifications::notifyArguments(reveal, {"actions", "body", "body-markup"});
    ASSERT_EQ(args.size(), 8);
    EXPECT_EQ(args[0].toString(), "pelvane");
    EXPECT_EQ(args[1].typeId(), QMetaType::UInt);
    EXPECT_EQ(args[3].toString(), "Saved");
    EXPECT_EQ(args[4].toString(), "a &lt;b&gt;&amp;&lt;/b&gt; file");
    // Actions are a flat list of key and label pairs. "default" is the click on the notice itself
    // and has no label, and the other two keys are the button names that perform understands.
    EXPECT_EQ(args[5].toStringList(),
              (QStringList{"default", "", "open-file", "Open", "reveal-file", "Show in File Manager"}));
    EXPECT_EQ(args[6].toMap(), (QVariantMap{{"suppress-sound", true}}));
    EXPECT_EQ(args[7].typeId(), QMetaType::Int);
    // A timeout of -1 leaves it to the server how long the notice stays.
    EXPECT_EQ(args[7].toInt(), -1);

    // A server without markup gets the body as it is.
    EXPECT_EQ(FreedesktopNotifications::notifyArguments(reveal, {"actions"})[4].toString(), "a <b>&</b> file");

    // An action without a category gets the plain click and no buttons. With sound on, the hint
    // names a sound instead of suppressing it.
    NotificationCenter::Request updates{"id", "t", "b", true, {{"updates", true}}, ""};
    args = FreedesktopNotifications::notifyArguments(updates, {});
    EXPECT_EQ(args[5].toStringList(), (QStringList{"default", ""}));
    EXPECT_EQ(args[6].toMap(), (QVariantMap{{"sound-name", "message-new-instant"}}));

    // Without an action not even "default" is offered, so a click has nothing to send back.
    NotificationCenter::Request plain{"id", "t", "b", false, {}, ""};
    EXPECT_TRUE(FreedesktopNotifications::notifyArguments(plain, {})[5].toStringList().isEmpty());
}

}  // namespace
