/*
 * Builds the About page on a real updater with a fake engine, feeds that updater results through
 * its driver, and reads back what the page's labels and links show. The page follows the updater
 * by itself: no test refreshes it between an event and a check.
 */
#include "FakeEngine.h"
#include "Halvor/SettingsShell.h"
#include "UI/Settings/AboutPage.h"

#include <gtest/gtest.h>

#include <QApplication>

#include <QLabel>
#include <QPushButton>

using namespace pelvane;
using namespace updates_pages_test;

namespace {

// The handlers keep a reference to `clicked`, so the list must outlive the links and the page
// holding them; each title is captured by value because the loop's list is temporary.
std::vector<AboutLink> fourLinks(QStringList& clicked) {
    std::vector<AboutLink> links;
    for (const QString& title : QStringList{"Website", "Release Notes", "Privacy", "Report a Problem"}) {
        links.emplace_back(title, [&clicked, title] { clicked << title; });
    }
    return links;
}

}  // namespace

TEST(AboutPage, TheVersionLineShowsTheUpdateStatus) {
    Harness h;
    QStringList clicked;
    int showUpdates = 0;
    AboutPage page(*h.updater, "pelvane", "Screenshots, recordings and GIFs, annotated and shared.", fourLinks(clicked),
                   "Made by Vessik.\nNo accounts, no tracking.", [&] { ++showUpdates; });
    EXPECT_EQ(page.versionLabel()->text(), halvor::SettingsShell::versionLine());
    EXPECT_EQ(page.statusLabel()->text(), "");
    // The page has not been shown, so isVisible() would be false either way; isVisibleTo() asks
    // whether the link would appear with it.
    EXPECT_FALSE(page.availableLink()->isVisibleTo(&page));

    // Only a check that found nothing makes it up to date.
    h.driver->updaterError("offline", [] {});
    EXPECT_EQ(page.statusLabel()->text(), "");
    h.driver->noUpdateFound({}, [] {});
    EXPECT_EQ(page.statusLabel()->text(), " · up to date");

    h.offer("1.2");
    // Putting the offer off does not remove it from the page: the status label keeps only the
    // separator, and the link carries the version.
    h.updater->remindLater();
    EXPECT_EQ(page.statusLabel()->text(), " · ");
    ASSERT_TRUE(page.availableLink()->isVisibleTo(&page));
    EXPECT_EQ(page.availableLink()->text(), "1.2 available");
    page.availableLink()->click();
    EXPECT_EQ(showUpdates, 1);
    saveShot(&page, "about.png");

    ASSERT_EQ(page.linkButtons().size(), 4u);
    EXPECT_EQ(page.separatorCount(), 3);
    page.linkButtons()[3]->click();
    EXPECT_EQ(clicked, QStringList{"Report a Problem"});
}

// A long version from the feed is shortened as on the Updates page, so the centred line is not clipped.
TEST(AboutPage, ALongOfferedVersionIsShortened) {
    Harness h;
    AboutPage page(*h.updater, "pelvane", "Summary.", {}, "", [] {});
    const QString version = "10.20.300-beta.4+build.5678.linux-x86_64";
    h.offer(version);
    EXPECT_EQ(page.availableLink()->text(), halvor::Updater::shownVersion(version) + " available");
    // The literal pins the shortened form, six leading and five trailing characters around the
    // ellipsis, which the comparison above would not notice changing.
    EXPECT_EQ(page.availableLink()->text(), QString::fromUtf8("10.20.\u202686_64 available"));
    page.resize(490, page.sizeHint().height());
    EXPECT_LE(page.minimumSizeHint().width(), 490);
}

TEST(AboutPage, OneLinkHasNoSeparatorAndABadAddressDoesNothing) {
    Harness h;
    AboutPage page(*h.updater, "pelvane", "Summary.", {AboutLink::url("Website", "not a url at all")}, "", [] {});
    EXPECT_EQ(page.separatorCount(), 0);
    page.linkButtons()[0]->click();  // no crash, nothing opened
    // Equal titles still give distinct ids, so a title can't stand in for a link's identity.
    const AboutLink a("A", [] {});
    const AboutLink b("A", [] {});
    EXPECT_NE(a.id, b.id);
}
