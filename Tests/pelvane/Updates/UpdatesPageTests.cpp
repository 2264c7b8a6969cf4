/*
 * Drives the updates page of the settings without a network: a Harness supplies the updater with a
 * fake engine and a driver, the tests send the driver's events by hand, and then read the
 * headline, status line, pill, button and switches. The page works on the Harness's updater, so
 * the Harness is declared first and outlives the page. Some tests also save pictures of the page.
 * The last tests need no page and check the table of version notes and the wording of dates.
 */
#include "FakeEngine.h"
#include "Halvor/RelativeDate.h"
#include "Halvor/ThemeToggle.h"
#include "Services/Updates/ReleaseNotes.h"
#include "UI/Settings/UpdatesPage.h"

#include <gtest/gtest.h>

#include <QApplication>

#include <QDialog>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QMenu>
#include <QPushButton>

using namespace pelvane;
using namespace updates_pages_test;
using State = halvor::Updater::CheckState;

namespace {

// A fixed clock keeps phrases such as "5 minutes ago" the same on every run. At noon, two hours
// back is still the same day and 24 hours back is the day before.
const QDateTime now = QDateTime(QDate(2026, 6, 15), QTime(12, 0), Qt::UTC);

// Uses the shipped notes unless a test passes a table of its own. The updater goes in by
// reference, so `h` must outlive the returned page.
std::unique_ptr<UpdatesPage> page(Harness& h, halvor::VersionNotes notes = halvor::VersionNotes(ReleaseNotes::notes())) {
    return std::make_unique<UpdatesPage>(*h.updater, std::move(notes), "Checks once a day.", nullptr, [] { return now; });
}

}  // namespace

TEST(UpdatesPage, WithoutAnEngineNothingCanBeDone) {
    // The reason given first leaves the updater without a usable engine; the second value is the
    // last check, 300 seconds ago, which the page still reports.
    Harness h("no update feed", now.addSecs(-300));
    ASSERT_FALSE(h.updater->isAvailable());
    auto p = page(h);
    EXPECT_EQ(p->headline(), "Updates aren't set up in this build");
    EXPECT_EQ(p->pillText(), "");
    EXPECT_EQ(p->buttonTitle(), "Check now");
    EXPECT_FALSE(p->buttonEnabled());
    EXPECT_FALSE(p->checksToggle()->isEnabled());
    EXPECT_FALSE(p->installsToggle()->isEnabled());
    EXPECT_EQ(p->statusLine(), "Checked 5 minutes ago");
    saveShot(p.get(), "updates-not-set-up.png");
}

TEST(UpdatesPage, TheStatusCardFollowsTheCheckState) {
    Harness h;
    auto p = page(h);
    // Before any check it claims nothing.
    EXPECT_EQ(p->headline(), "pelvane " + halvor::Updater::appVersion());
    EXPECT_EQ(p->pillText(), "");
    EXPECT_EQ(p->statusLine(), "Not checked yet");
    EXPECT_TRUE(p->buttonEnabled());

    // The check stays open until the test sends the driver's answer, so the state in between can
    // be read.
    h.updater->checkNow();
    EXPECT_EQ(p->headline(), "Checking for updates");
    EXPECT_EQ(p->buttonTitle(), "Checking…");
    EXPECT_FALSE(p->buttonEnabled());

    h.driver->noUpdateFound({}, [] {});
    EXPECT_EQ(p->headline(), "You're up to date");
    EXPECT_EQ(p->pillText(), "Latest");
    EXPECT_EQ(p->statusLine(), "pelvane " + halvor::Updater::appVersion());

    // Setting the field alone tells nobody; the signal is what makes the page take up the new
    // date.
    h.engine->last = now.addSecs(-120);
    emit h.engine->lastCheckDateChanged(h.engine->last);
    EXPECT_EQ(p->statusLine(), "pelvane " + halvor::Updater::appVersion() + " · checked 2 minutes ago");

    h.offer("1.2");
    EXPECT_EQ(p->headline(), "pelvane 1.2 is available");
    EXPECT_EQ(p->pillText(), "New");
    EXPECT_EQ(p->buttonTitle(), "Install 1.2");
    saveShot(p.get(), "updates-available.png");

    // Remind Me Later from the menu leaves no claim of being up to date.
    QMenu* menu = p->makeInstallMenu();
    ASSERT_EQ(menu->actions().size(), 2);
    EXPECT_EQ(menu->actions()[0]->text(), "Remind Me Later");
    EXPECT_EQ(menu->actions()[1]->text(), "Skip This Version");
    menu->actions()[0]->trigger();
    // Comparing the whole list also fails if the choice were passed on twice.
    EXPECT_EQ(h.answers, std::vector<halvor::UpdateChoice>{halvor::UpdateChoice::dismiss});
    EXPECT_EQ(h.updater->checkState(), State::idle());
    EXPECT_NE(p->headline(), "You're up to date");
    EXPECT_EQ(p->pillText(), "");

    // Offered afresh, since the dismissal above ended the first offer and install() needs one to
    // act on.
    h.offer("1.2");
    h.updater->install();
    EXPECT_EQ(p->headline(), "Updating to 1.2");
    EXPECT_EQ(p->buttonTitle(), "Downloading…");
    h.driver->expectedContentLength(1000);
    // 999 of 1000 bytes is 99.9 percent and must read 99%: the figure is cut, not rounded, so 100%
    // doesn't appear before the last byte.
    h.driver->dataReceived(999);
    EXPECT_EQ(p->buttonTitle(), "Downloading 99%");
    EXPECT_FALSE(p->buttonEnabled());
    saveShot(p.get(), "updates-downloading.png");

    h.driver->extractionStarted();
    EXPECT_EQ(p->buttonTitle(), "Installing…");
    EXPECT_EQ(p->statusLine(), "pelvane will reopen in a moment.");

    // updaterError gives the headline of a failed check even at this stage; a failed install is
    // reported through installError instead.
    h.driver->updaterError("The update's signature is not valid.", [] {});
    EXPECT_EQ(p->headline(), "Couldn't check for updates");
    EXPECT_EQ(p->statusLine(), "The update's signature is not valid.") << "says what happened";
    h.driver->updaterError("The update holds a link that leads outside it: share/lib/<b>very</b>/long/path/that/goes/on/"
                           "and/on/and/on/etc-passwd",
                           [] {});
    QApplication::processEvents();  // the wrapped line settles its height
    saveShot(p.get(), "updates-failed.png");
    EXPECT_EQ(p->buttonTitle(), "Check now");
    EXPECT_TRUE(p->buttonEnabled());
}

// The settings window gives its pages about 490 points; an offered update must fit in them.
TEST(UpdatesPage, AnOfferedUpdateFitsThePageAndShowsTheFeedsTextAsIs) {
    constexpr int width = 490;
    // A short version, one with markup in it, and one long word without spaces that asks for the
    // most room.
    for (const QString& version : {QString("1.2"), QString("<b>2.0</b> <img src=file:///etc/hostname>"),
                                   QString("10.20.300-beta.4+build.5678.linux-x86_64")}) {
        SCOPED_TRACE(version.toStdString());
        Harness h;
        auto p = page(h);
        h.offer(version);
        EXPECT_LE(p->minimumSizeHint().width(), width);
        p->show();
        // heightForWidth is -1 when the height doesn't depend on the width; the size hint's height
        // is used then.
        p->resize(width, p->heightForWidth(width) > 0 ? p->heightForWidth(width) : p->sizeHint().height());
        QApplication::processEvents();
        // Inside the loop this name hides the page() helper.
        const QRect page = p->rect();
        std::vector<QWidget*> mustShow{p->actionButton(), p->historyButton(), p->checksToggle(), p->installsToggle()};
        // The action button is made of push buttons, so its parts are checked as well as its
        // outline.
        for (QPushButton* button : p->actionButton()->findChildren<QPushButton*>()) mustShow.push_back(button);
        for (QWidget* widget : mustShow) {
            // The widgets sit at different depths, so their corners are mapped to the page before
            // comparing.
            const QRect box(widget->mapTo(p.get(), QPoint()), widget->size());
            EXPECT_TRUE(page.contains(box)) << widget->metaObject()->className() << " at " << box.x() << "+"
                                            << box.width();
        }
        for (QLabel* label : p->findChildren<QLabel*>()) {
            if (label->text().contains("<b>")) {
                // With Qt's default AutoText a label would take the tags for rich text and hide
                // them; plain text shows them as characters.
                EXPECT_EQ(label->textFormat(), Qt::PlainText) << qPrintable(label->text());
            }
        }
        // Only the first three characters, "1.2", "<b>" or "10.", have to appear, so a long
        // version may be shortened.
        EXPECT_TRUE(p->headline().contains(version.left(3)));
        if (version.contains("<b>")) saveShot(p.get(), "updates-available-narrow.png", width);
    }
}

// A failed download or install is not a failed check.
TEST(UpdatesPage, AnInstallFailureHasAHeadlineOfItsOwn) {
    Harness h;
    auto p = page(h);
    h.offer("1.2");
    h.updater->install();
    h.driver->installError("Couldn't save the update: No space left on device", [] {});
    EXPECT_EQ(p->headline(), "Couldn't install the update");
    EXPECT_EQ(p->statusLine(), "Couldn't save the update: No space left on device");
    EXPECT_EQ(p->pillText(), "");
    EXPECT_TRUE(p->buttonEnabled());
    // A later check that fails replaces the install failure, so the headline speaks of the latest
    // event.
    h.updater->checkNow();
    h.driver->updaterError("The update feed is out of date: it expired on 2026-06-01 12:00 UTC, so nothing in it was offered.", [] {});
    EXPECT_EQ(p->headline(), "Couldn't check for updates");
    EXPECT_TRUE(p->statusLine().startsWith("The update feed is out of date"));
    EXPECT_EQ(p->pillText(), "") << "not claimed to be the latest";
}

// The publisher's notes from the feed fill in the running version's notes and the history, as plain text.
TEST(UpdatesPage, TheFeedsNotesAreShown) {
    const QString running = halvor::Updater::appVersion();
    Harness h(std::nullopt, std::nullopt,
              {{running, "The <b>first</b> change.\n\nThe second change."}, {"9.0.0", "Something new."}});
    // This table knows only 0.1.0, so the running version's notes can come only from the feed.
    auto p = page(h, halvor::VersionNotes(halvor::VersionNotes::Table{{"0.1.0", QStringList{"Old."}}}));
    ASSERT_NE(p->notesCard(), nullptr);
    QStringList shown;
    for (QLabel* label : p->notesCard()->findChildren<QLabel*>()) {
        if (!label->text().isEmpty()) {
            shown << label->text();
            EXPECT_EQ(label->textFormat(), Qt::PlainText);
        }
    }
    // The blank line in the feed's text splits it into two notes, and the tags stay as written.
    EXPECT_EQ(shown, QStringList({"The <b>first</b> change.", "The second change."}));
    ASSERT_NE(p->historyButton(), nullptr);
    p->historyButton()->click();
    QStringList versions;
    for (QLabel* label : p->historySheet()->findChildren<QLabel*>()) {
        // "Version " is eight characters long, so mid(8) leaves the number.
        if (label->text().startsWith("Version ")) versions << label->text().mid(8);
    }
    // The feed's two versions and the table's one are merged into a single list, newest first.
    EXPECT_EQ(versions, QStringList({"9.0.0", running, "0.1.0"}));
    p->historySheet()->reject();
}

TEST(UpdatesPage, AnUpdateThatWaitsForQuitSaysSo) {
    Harness h;
    h.updater->isBusy = [] { return true; };
    auto p = page(h);
    h.offer("1.2");
    h.updater->install();
    h.driver->readyToInstallAndRelaunch([&](halvor::UpdateChoice c) { h.answers.push_back(c); });
    // While the app is busy the updater answers dismiss at once instead of relaunching. back()
    // looks at this latest answer, whatever was recorded for the offer before it.
    EXPECT_EQ(h.answers.back(), halvor::UpdateChoice::dismiss);
    EXPECT_EQ(p->statusLine(), "pelvane updates when you quit it.");
    // No wish to reopen is left behind: the user will be quitting, so the app must not come back
    // by itself.
    EXPECT_FALSE(halvor::Updater::takeReopenAfterInstall(h.defaults));
}

// Switched to, but its start was ended as asked: this copy still runs the version before, and says when the new one
// starts.
TEST(UpdatesPage, AnUpdateWhoseStartDidNotStaySaysItStartsNextTime) {
    Harness h;
    auto p = page(h);
    h.offer("1.2");
    h.updater->install();
    h.driver->extractionStarted();
    halvor::FeedItem item;
    item.version = "1.2";
    item.displayVersion = "1.2";
    h.driver->installedForNextStart(item);
    EXPECT_EQ(p->headline(), "pelvane 1.2 is installed");
    EXPECT_EQ(p->statusLine(), "It starts the next time you open pelvane.");
    EXPECT_EQ(p->pillText(), "");
    EXPECT_EQ(p->buttonTitle(), "Check now");
    EXPECT_TRUE(p->buttonEnabled());
}

TEST(UpdatesPage, TheSwitchesAndTheQuestionAboutAutomaticChecks) {
    Harness h;
    auto p = page(h);
    // The page is never shown here, so isVisible() would be false in any case; isVisibleTo() tells
    // whether the card would show along with the page.
    EXPECT_FALSE(p->permissionCard()->isVisibleTo(p.get()));
    // The callback stands in for the engine storing the answer, so a click on the card's button
    // shows up in `checks`.
    h.driver->permissionRequest([&](halvor::PermissionResponse r) { h.engine->checks = r.automaticChecks; });
    EXPECT_TRUE(p->permissionCard()->isVisibleTo(p.get()));
    EXPECT_FALSE(h.updater->automaticallyChecks()) << "nothing is switched on before the user answers";
    saveShot(p.get(), "updates-question.png");
    p->permissionCard()->findChild<QPushButton*>("checkAutomatically")->click();
    EXPECT_TRUE(h.engine->checks);
    EXPECT_TRUE(p->checksToggle()->isChecked());
    EXPECT_FALSE(p->permissionCard()->isVisibleTo(p.get()));

    // The cast holds only while the row carries an opacity effect. The pointer is used again after
    // the second click, so the page must change this effect in place: setting another would delete
    // it.
    auto* effect = static_cast<QGraphicsOpacityEffect*>(p->installsRow()->graphicsEffect());
    p->installsToggle()->click();
    EXPECT_TRUE(h.engine->downloads);
    EXPECT_DOUBLE_EQ(effect->opacity(), 1.0);
    // Installing depends on checking: with checks off, the second switch is disabled and its row
    // drops to half opacity, but its own setting is kept.
    p->checksToggle()->click();
    EXPECT_FALSE(h.engine->checks);
    EXPECT_FALSE(p->installsToggle()->isEnabled());
    EXPECT_TRUE(p->installsToggle()->isChecked()) << "dimmed, not changed";
    EXPECT_DOUBLE_EQ(effect->opacity(), 0.5);
}

TEST(UpdatesPage, NotesAndTheVersionHistory) {
    {
        Harness h;
        auto p = page(h, halvor::VersionNotes(halvor::VersionNotes::Table{{"0.1.0", QStringList{"Old."}}}));
        ASSERT_NE(p->notesBlock(), nullptr);
        // The running version is not in this table, so the card falls back to a line saying so.
        EXPECT_NE(p->notesCard()->findChild<QLabel*>()->text().indexOf("No notes for this version."), -1);
        EXPECT_NE(p->historyButton(), nullptr);
    }
    {
        Harness h;
        // An empty list of notes, unlike a table that lacks the running version, leaves the block
        // out altogether.
        UpdatesPage p(*h.updater, QStringList(), "Checks once a day.");
        EXPECT_EQ(p.notesBlock(), nullptr);
    }
    Harness h;
    auto p = page(h);
    ASSERT_NE(p->historyButton(), nullptr);
    const QStringList current = halvor::VersionNotes(ReleaseNotes::notes()).current();
    ASSERT_EQ(current.size(), 3) << "the running version has its notes";
    p->historyButton()->click();
    QDialog* sheet = p->historySheet();
    ASSERT_NE(sheet, nullptr);
    EXPECT_TRUE(sheet->isVisible());
    QStringList versions;
    for (QLabel* label : sheet->findChildren<QLabel*>()) {
        if (label->text().startsWith("Version ")) versions << label->text().mid(8);
    }
    // These figures follow the shipped table and have to change when a version is added to it.
    EXPECT_EQ(versions.size(), 19);
    EXPECT_EQ(versions.first(), "0.6.5");
    EXPECT_EQ(versions.last(), "0.2.0");
    // Just one entry in the history carries the mark of the installed version.
    EXPECT_EQ(sheet->findChildren<QWidget*>("installedPill").size(), 1);
    // Twice the pixels at a ratio of 2 gives a sharp picture in the same layout: a sheet of 400 by
    // 300 fills 800 by 600 pixels.
    QImage image(sheet->size() * 2, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(2);
    sheet->render(&image);
    image.save(artifacts() + "/updates-history.png");
    sheet->findChild<QPushButton*>()->click();
    EXPECT_FALSE(sheet->isVisible());
}

TEST(ReleaseNotes, TheTableHoldsEveryVersionNewestFirst) {
    const halvor::VersionNotes notes(ReleaseNotes::notes());
    int lines = 0;
    for (const auto& entry : notes.byVersion()) lines += entry.second.size();
    EXPECT_EQ(lines, 66);
    const QStringList versions = notes.versionsNewestFirst();
    EXPECT_EQ(versions.mid(0, 3), QStringList({"0.6.5", "0.6.4", "0.6.3"}));
    // From index 17 to the end there must be exactly two versions, which also fixes the total at
    // 19.
    EXPECT_EQ(versions.mid(17), QStringList({"0.2.1", "0.2.0"}));
    EXPECT_EQ(notes.lines("0.6.5").first(), "The Text tool's box opens where you click, centred on the I-beam, not below it.");
    // Raising the app's version without adding its notes fails here.
    EXPECT_EQ(halvor::Updater::appVersion(), "0.6.5") << "the running version is the newest in the notes";
}

TEST(RelativeDate, RecentDatesReadAsWords) {
    // Larger gaps go by the biggest unit that fits: 8 days is over a week and reads "last week",
    // 40 days reads "last month", 400 days "last year".
    const struct {
        qint64 secondsBefore;
        const char* text;
    } cases[] = {{10, "now"}, {60, "1 minute ago"}, {300, "5 minutes ago"}, {7200, "2 hours ago"},
                 {86400, "yesterday"}, {3 * 86400, "3 days ago"}, {8 * 86400, "last week"}, {40 * 86400, "last month"},
                 {400 * 86400, "last year"}};
    for (const auto& c : cases) {
        EXPECT_EQ(halvor::RelativeDate::ago(now.addSecs(-c.secondsBefore), now), c.text) << c.secondsBefore;
    }
}
