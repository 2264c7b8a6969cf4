// The Recording page over a real settings file, with a scripted and with the real microphone check.
#include "PageActions.h"
#include "SettingsFixture.h"

#include "Halvor/SettingsRow.h"
#include "Platform/MicrophoneAccess.h"
#include "UI/Settings/RecordingPage.h"
#include "UI/Settings/SettingsRouter.h"
#include "UI/Settings/SettingsView.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QThreadPool>

#include <deque>

using namespace pelvane;
using namespace pelvane::test;

namespace {

// Keeps the questions until the test answers them, on the GUI thread as the real one does.
class ScriptedMicrophone : public MicrophoneAccess {
public:
    // Questions queue up in the order they were asked, and no callback runs from inside request,
    // so a page can finish its constructor before it hears an answer.
    void request(Answer answer) override { pending.push_back(std::move(answer)); }
    // Answers the oldest question. It is taken off the queue before its callback runs, so a
    // callback that asks again adds a new entry at the back. The queue must not be empty: the
    // ASSERT leaves just this function, and the calling test goes on with a recorded failure.
    void answer(bool granted) {
        ASSERT_FALSE(pending.empty());
        Answer next = std::move(pending.front());
        pending.pop_front();
        // Posted rather than called directly, so the callback runs from the event loop with its
        // own copies of the answer and the flag.
        QMetaObject::invokeMethod(qApp, [next, granted] { next(granted); }, Qt::QueuedConnection);
        // Delivers the posted call before returning, so a test can check the result on its very
        // next line.
        QCoreApplication::processEvents();
    }
    std::deque<Answer> pending;
};

// Answers every question at once, later on the GUI thread.
class ReadyMicrophone : public MicrophoneAccess {
public:
    explicit ReadyMicrophone(bool granted) : granted_(granted) {}
    void request(Answer answer) override {
        // Copies the flag instead of capturing this, so the posted call does not depend on the
        // microphone object still being there when it runs.
        QMetaObject::invokeMethod(qApp, [answer, g = granted_] { answer(g); }, Qt::QueuedConnection);
    }

private:
    bool granted_;
};

SettingToggle* micSwitch(QWidget* page) { return named<SettingToggle>(page, "Record the microphone"); }

// isVisibleTo(group) asks whether a row would show if the group did, so the count does not depend
// on the page itself being on screen. Rows nested deeper in the group count too, because
// findChildren searches recursively.
int visibleRows(halvor::SettingsGroup* group) {
    int rows = 0;
    for (auto* row : group->findChildren<halvor::SettingsRow*>())
        if (row->isVisibleTo(group)) ++rows;
    return rows;
}

// Compares just the labels that are direct children of a group, so a label inside a row with the
// same text is not taken for the title. Returns null when no group matches, which the caller has
// to check.
halvor::SettingsGroup* groupTitled(QWidget* page, const QString& title) {
    for (auto* group : page->findChildren<halvor::SettingsGroup*>())
        for (auto* label : group->findChildren<QLabel*>(Qt::FindDirectChildrenOnly))
            if (label->text() == title) return group;
    return nullptr;
}

}  // namespace

// Checks the label rules as plain functions first, then the menus of a built page. The page is
// neither shown nor given a microphone answer, as its menus can be read without either.
TEST(RecordingPage, OptionLabels) {
    struct Case {
        QString (*rule)(int64_t);
        int64_t value;
        QString label;
    };
    // 59 and 60 sit on both sides of the change from seconds to minutes, and 60 also needs the
    // singular. 150 seconds is two and a half minutes and reads "2 minutes": the remainder is
    // dropped, not rounded up.
    const Case cases[] = {
        {RecordingPage::frameRateLabel, 10, "10 fps"},     {RecordingPage::frameRateLabel, 60, "60 fps"},
        {RecordingPage::secondsLabel, 10, "10 seconds"},   {RecordingPage::secondsLabel, 30, "30 seconds"},
        {RecordingPage::secondsLabel, 59, "59 seconds"},   {RecordingPage::secondsLabel, 60, "1 minute"},
        {RecordingPage::secondsLabel, 120, "2 minutes"},   {RecordingPage::secondsLabel, 150, "2 minutes"},
        {RecordingPage::minutesLabel, 1, "1 minute"},      {RecordingPage::minutesLabel, 5, "5 minutes"},
        {RecordingPage::minutesLabel, 60, "60 minutes"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.rule(c.value), c.label) << c.value;

    TempSettings temp;
    ScriptedMicrophone mic;
    // Locals are destroyed in reverse order, so the page goes before the microphone and the
    // settings it was built on. The other tests keep the same order.
    RecordingPage page(temp.settings, mic);
    const std::pair<const char*, QStringList> menus[] = {
        {"Frame rate", {"10 fps", "15 fps", "24 fps", "30 fps", "50 fps"}},
        {"Longest recording", {"10 seconds", "30 seconds", "1 minute", "2 minutes"}},
        {"When it stops", {"Copy and save", "Save", "Trim first"}},
        {"Video frame rate", {"24 fps", "30 fps", "60 fps"}},
        {"Video format", {"HEVC (H.265)", "H.264"}},
        {"Longest video", {"1 minute", "5 minutes", "10 minutes", "30 minutes", "60 minutes"}},
        {"Video when it stops", {"Copy and save", "Save", "Trim first"}},
    };
    // Order matters in this comparison as well as content. itemTexts gives an empty list for a
    // null menu, so a title that finds nothing fails here as a mismatch instead of crashing.
    for (const auto& [title, labels] : menus) EXPECT_EQ(itemTexts(named<MenuPicker>(&page, title)), labels) << title;
    // The defaults show as chosen.
    EXPECT_EQ(named<MenuPicker>(&page, "Frame rate")->currentText(), "15 fps");
    EXPECT_EQ(named<MenuPicker>(&page, "Longest recording")->currentText(), "30 seconds");
    EXPECT_EQ(named<MenuPicker>(&page, "Video format")->currentText(), "HEVC (H.265)");
    EXPECT_EQ(named<MenuPicker>(&page, "Longest video")->currentText(), "10 minutes");
}

// Runs the actions one after another on a single page. Their changes add up, but the snapshot is
// taken anew before each action, so an action answers just for the keys it changed itself.
TEST(RecordingPage, EachControlWritesItsKeyAndFollowsTheModel) {
    TempSettings temp;
    ScriptedMicrophone mic;
    RecordingPage page(temp.settings, mic);
    // Settles the question the page asks while it is built. That offers the microphone row, so the
    // switch can be clicked below, and it leaves the click's own question at the front of the
    // queue for the second answer.
    mic.answer(true);
    // The returned function looks the switch up when the action runs, not when the table is built.
    // It keeps the bare title pointer, which is fine for string literals as they last for the
    // whole program.
    auto flip = [](const char* title) { return [title](QWidget* p) { clickCentre(named<SettingToggle>(p, title)); }; };
    auto pick = [](const char* title, const char* label) {
        return [title, label](QWidget* p) { choose(named<MenuPicker>(p, title), label); };
    };
    // Picks such as 50 fps and 2 minutes differ from the defaults of 15 fps and 30 seconds, so the
    // file has a change to show. The key lists are compared whole: a control that also wrote a
    // neighbour's key would fail.
    expectEachWritesItsKeys(temp, page, {
        {"gif fps", pick("Frame rate", "50 fps"), {"settings.gif.fps"}},
        {"gif retina", flip("Full pixel density"), {"settings.gif.retina"}},
        {"gif pointer", flip("Show the pointer"), {"settings.gif.cursor"}},
        {"gif clicks", flip("GIF show clicks"), {"settings.gif.clicks"}},
        {"gif countdown", flip("Countdown"), {"settings.gif.countdown"}},
        {"gif longest", pick("Longest recording", "2 minutes"), {"settings.gif.maxSeconds"}},
        {"gif after", pick("When it stops", "Trim first"), {"settings.gif.after"}},
        {"video fps", pick("Video frame rate", "24 fps"), {"settings.video.fps"}},
        {"video retina", flip("Video full pixel density"), {"settings.video.retina"}},
        {"video format", pick("Video format", "H.264"), {"settings.video.h264"}},
        {"system audio", flip("Record system audio"), {"settings.video.systemAudio"}},
        {"microphone", flip("Record the microphone"), {"settings.video.microphone"}},
        {"video pointer", flip("Video show the pointer"), {"settings.video.cursor"}},
        {"video clicks", flip("Video show clicks"), {"settings.video.clicks"}},
        {"video countdown", flip("Video countdown"), {"settings.video.countdown"}},
        {"video longest", pick("Longest video", "60 minutes"), {"settings.video.maxMinutes"}},
        {"video after", pick("Video when it stops", "Copy and save"), {"settings.video.after"}},
    });
    // A second reader on the same file, so the values come from what was saved and not from the
    // settings object. It shows the stored forms: "2 minutes" is 120 under a key in seconds, "60
    // minutes" is 60 under a key in minutes.
    UserDefaults stored(temp.store.filePath());
    EXPECT_EQ(stored.integer("settings.gif.fps"), 50);
    EXPECT_EQ(stored.integer("settings.gif.maxSeconds"), 120);
    EXPECT_EQ(stored.string("settings.gif.after"), QString("trim"));
    EXPECT_EQ(stored.string("settings.video.after"), QString("copy")) << "the video choice is its own";
    EXPECT_EQ(stored.convertedBool("settings.video.h264"), true);
    EXPECT_EQ(stored.integer("settings.video.maxMinutes"), 60);
    // The question from the microphone click has been waiting since that action. The setting was
    // already stored by then, so a grant has nothing left to change.
    mic.answer(true);
    EXPECT_TRUE(temp.settings.videoMicrophone()) << "granted: stays on";

    // Changes made elsewhere show at once.
    temp.settings.setVideoCompatible(false);
    temp.settings.setGifMaxSeconds(60);
    temp.settings.setGifRetina(false);
    EXPECT_EQ(named<MenuPicker>(&page, "Video format")->currentText(), "HEVC (H.265)");
    EXPECT_EQ(named<MenuPicker>(&page, "Longest recording")->currentText(), "1 minute");
    EXPECT_FALSE(named<SettingToggle>(&page, "Full pixel density")->isChecked());
}

TEST(RecordingPage, AValueOutsideTheListIsKeptAndShowsNoChoice) {
    TempSettings temp;
    // Written before the AppSettings below is built, so that object starts out with these values;
    // temp.settings was built earlier and is not used here. 20 is not among the offered rates 10,
    // 15, 24, 30 and 50, nor 2 among the offered minutes 1, 5, 10, 30 and 60.
    temp.store.setInteger("settings.gif.fps", 20);
    temp.store.setInteger("settings.video.maxMinutes", 2);
    AppSettings settings(temp.store, temp.dir.filePath("autostart/pelvane.desktop"));
    ScriptedMicrophone mic;
    RecordingPage page(settings, mic);
    page.show();
    EXPECT_EQ(named<MenuPicker>(&page, "Frame rate")->currentIndex(), -1);
    EXPECT_EQ(named<MenuPicker>(&page, "Longest video")->currentIndex(), -1);
    // Saving an unrelated setting must not replace the unlisted values with listed ones.
    settings.setGifCountdown(false);
    UserDefaults reread(temp.store.filePath());
    EXPECT_EQ(reread.integer("settings.gif.fps"), 20);
    EXPECT_EQ(reread.integer("settings.video.maxMinutes"), 2);
    // A menu without a selection still takes a choice, and that is what finally replaces the 20.
    choose(named<MenuPicker>(&page, "Frame rate"), "24 fps");
    EXPECT_EQ(settings.gifFrameRate(), 24);
}

TEST(RecordingPage, TheMicrophoneRowIsOfferedOnlyWhenItCanBeRecorded) {
    for (const bool granted : {false, true}) {
        SCOPED_TRACE(granted);
        TempSettings temp;
        ScriptedMicrophone mic;
        RecordingPage page(temp.settings, mic);
        // isVisible is true only when the parents are shown as well, so the checks on the row and
        // its divider need the page on screen.
        page.show();
        auto* video = groupTitled(&page, "Video");
        ASSERT_TRUE(video);
        // The group has ten rows: frame rate, density, format, system audio, microphone, pointer,
        // clicks, countdown, longest and what happens at the end. Without the microphone nine
        // remain.
        EXPECT_EQ(visibleRows(video), 9) << "nothing shown before the answer";
        EXPECT_FALSE(page.microphoneDivider()->isVisible());
        mic.answer(granted);
        EXPECT_EQ(visibleRows(video), granted ? 10 : 9);
        EXPECT_EQ(page.microphoneRow()->isVisible(), granted);
        EXPECT_EQ(page.microphoneDivider()->isVisible(), granted);
    }
}

TEST(RecordingPage, ARefusedMicrophoneSwitchesBackOffSilently) {
    TempSettings temp;
    ScriptedMicrophone mic;
    RecordingPage page(temp.settings, mic);
    page.show();
    // Grants the question from building the page, so the row is offered. The refusal further down
    // answers a second question, the one asked by the click.
    mic.answer(true);
    // Counted with the page already open, so a message box appearing after the refusal would raise
    // the number.
    const auto windowsBefore = QApplication::topLevelWidgets().size();

    // Turning it on stores at once and asks.
    clickCentre(micSwitch(&page));
    EXPECT_TRUE(temp.settings.videoMicrophone());
    EXPECT_EQ(UserDefaults(temp.store.filePath()).convertedBool("settings.video.microphone"), true);
    EXPECT_TRUE(micSwitch(&page)->isChecked());
    ASSERT_EQ(mic.pending.size(), 1u);
    // Other changes may land before the answer; the answer only turns the microphone off.
    temp.settings.setGifCountdown(false);
    // Taken after the countdown change, so the comparison below holds only what the refusal wrote.
    // An earlier snapshot would list the countdown key too.
    const auto before = temp.stored();
    mic.answer(false);
    EXPECT_FALSE(temp.settings.videoMicrophone());
    EXPECT_FALSE(micSwitch(&page)->isChecked());
    EXPECT_EQ(changedKeys(before, temp.stored()), QStringList{"settings.video.microphone"});
    EXPECT_FALSE(temp.settings.gifCountdown());
    EXPECT_EQ(QApplication::topLevelWidgets().size(), windowsBefore) << "no message";
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);

    // Turning it off asks nothing.
    temp.settings.setVideoMicrophone(true);
    clickCentre(micSwitch(&page));
    EXPECT_FALSE(temp.settings.videoMicrophone());
    EXPECT_TRUE(mic.pending.empty());
}

// The page is on the heap so that it can be deleted between the question and its answer. The
// callback outlives it in the microphone's queue and has to reach the settings without touching
// the page.
TEST(RecordingPage, ARefusalAfterThePageClosedStillApplies) {
    TempSettings temp;
    ScriptedMicrophone mic;
    auto* page = new RecordingPage(temp.settings, mic);
    page->show();
    mic.answer(true);
    clickCentre(micSwitch(page));
    delete page;
    mic.answer(false);
    EXPECT_FALSE(temp.settings.videoMicrophone());
}

// The test desktop's sound server has a silent null source as its default input; without a server there is
// nothing to record from.
TEST(RecordingPage, TheSoundServerDecidesOverTheMicrophone) {
    ASSERT_FALSE(qEnvironmentVariableIsEmpty("PULSE_SERVER")) << "needs the audio server of make test";
    PulseMicrophoneAccess pulse;
    // Asks once and waits up to a minute. A missing answer is recorded as a failure and returned
    // as false, so the caller always gets a value.
    auto ask = [&pulse] {
        std::optional<bool> answer;
        pulse.request([&answer](bool granted) {
            EXPECT_TRUE(QThread::currentThread() == qApp->thread());
            answer = granted;
        });
        // No events are processed between the request and this line, so an answer delivered
        // through the event loop cannot have arrived yet.
        EXPECT_FALSE(answer) << "answered later, not inside request";
        EXPECT_TRUE(QTest::qWaitFor([&] { return answer.has_value(); }, 60000));
        return answer.value_or(false);
    };
    EXPECT_TRUE(ask());

    TempSettings temp;
    {
        RecordingPage page(temp.settings, pulse);
        page.show();
        EXPECT_TRUE(QTest::qWaitFor([&] { return page.microphoneRow()->isVisible(); }, 60000));
        clickCentre(micSwitch(&page));
        // Lets the background work finish, then delivers what it posted to this thread. Without
        // both steps the next check could pass before a refusal had the chance to switch the
        // setting off.
        EXPECT_TRUE(QThreadPool::globalInstance()->waitForDone(60000));
        QCoreApplication::processEvents();
        EXPECT_TRUE(temp.settings.videoMicrophone()) << "granted: stays on";
    }

    // The variable belongs to the whole process, so the old value is put back at the end for the
    // tests that follow.
    const QByteArray server = qgetenv("PULSE_SERVER");
    QTemporaryDir nowhere;
    // A socket path inside a new, empty directory, so there is no server to connect to.
    qputenv("PULSE_SERVER", ("unix:" + nowhere.filePath("none")).toUtf8());
    const bool withoutServer = ask();
    temp.settings.setVideoMicrophone(false);
    {
        RecordingPage page(temp.settings, pulse);
        page.show();
        micSwitch(&page)->click();  // the row is not offered; its switch still follows the model
        // The click stores true at once, so this wait ends when the refusal has put the setting
        // back to false.
        EXPECT_TRUE(QTest::qWaitFor([&] { return !temp.settings.videoMicrophone(); }, 60000));
        EXPECT_TRUE(QThreadPool::globalInstance()->waitForDone(60000));
        QCoreApplication::processEvents();
        EXPECT_FALSE(page.microphoneRow()->isVisible());
    }
    qputenv("PULSE_SERVER", server);
    EXPECT_FALSE(withoutServer);
}

TEST(RecordingPage, BothAppearances) {
    TempSettings temp;
    ReadyMicrophone mic(true);
    MicrophoneAccess::setShared(&mic);
    SettingsRouter router;
    for (auto scheme : {halvor::Appearance::Scheme::light, halvor::Appearance::Scheme::dark}) {
        // Declared before the view and so destroyed after it: the view lives entirely under one
        // scheme.
        SchemeGuard guard(scheme);
        SettingsView view(temp.settings, router);
        router.setPage(SettingsTab::recording);
        view.resize(780, 1260);
        view.show();
        auto* page = view.findChild<RecordingPage*>();
        ASSERT_TRUE(page);
        // The picture has to wait for this, since the microphone row appears only after the answer
        // and makes the page taller.
        EXPECT_TRUE(QTest::qWaitFor([&] { return page->microphoneRow()->isVisible(); }));
        QTest::qWait(20);  // the layout settles
        const QString suffix = scheme == halvor::Appearance::Scheme::dark ? "dark" : "light";
        const QImage image = saveArtifact(&view, "recording-page-" + suffix + ".png");
        EXPECT_EQ(image.size(), QSize(780, 1260));
        // A scroll range of zero means the content fits the chosen height, so the saved picture
        // cuts nothing off.
        EXPECT_EQ(view.findChild<QScrollArea*>()->verticalScrollBar()->maximum(), 0) << "the whole page shows";
    }
    MicrophoneAccess::setShared(nullptr);
}
