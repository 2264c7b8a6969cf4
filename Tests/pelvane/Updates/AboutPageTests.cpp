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
    EXPECT_FALSE(page.availableLink()->isVisibleTo(&page));

    // Only a check that found nothing makes it up to date.
    h.driver->updaterError("offline", [] {});
    EXPECT_EQ(page.statusLabel()->text(), "");
    h.driver->noUpdateFound({}, [] {});
    EXPECT_EQ(page.statusLabel()->text(), " · up to date");

    h.offer("1.2");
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

TEST(AboutPage, OneLinkHasNoSeparatorAndABadAddressDoesNothing) {
    Harness h;
    AboutPage page(*h.updater, "pelvane", "Summary.", {AboutLink::url("Website", "not a url at all")}, "", [] {});
    EXPECT_EQ(page.separatorCount(), 0);
    page.linkButtons()[0]->click();  // no crash, nothing opened
    const AboutLink a("A", [] {});
    const AboutLink b("A", [] {});
    EXPECT_NE(a.id, b.id);
}
