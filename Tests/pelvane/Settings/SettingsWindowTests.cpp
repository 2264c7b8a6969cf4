// The settings window's controller, router, page list and page switching.
#include "SettingsFixture.h"

#include "Halvor/HostedWindow.h"
#include "Halvor/SymbolIcon.h"
#include "UI/Settings/AboutPage.h"
#include "UI/Settings/AppearancePage.h"
#include "UI/Settings/CloudPage.h"
#include "UI/Settings/GeneralPage.h"
#include "UI/Settings/HistoryPage.h"
#include "UI/Settings/RecordingPage.h"
#include "UI/Settings/ScreenshotsPage.h"
#include "UI/Settings/SettingsPages.h"
#include "UI/Settings/SettingsRouter.h"
#include "UI/Settings/SettingsView.h"
#include "UI/Settings/SettingsWindowController.h"
#include "UI/Settings/ShortcutsPage.h"
#include "UI/Settings/UpdatesPage.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QPushButton>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>

using namespace pelvane;
using namespace pelvane::test;

TEST(SettingsTab, RawValuesAreExact) {
    // Matching allows neither another case nor a trailing space, and a text that matches no tab
    // gives nullopt instead of a default.
    EXPECT_EQ(fromRaw<SettingsTab>(QStringLiteral("Cloud")), std::nullopt);
    EXPECT_EQ(fromRaw<SettingsTab>(QStringLiteral("cloud")), SettingsTab::cloud);
    EXPECT_EQ(fromRaw<SettingsTab>(QStringLiteral("general ")), std::nullopt);
    const QStringList raw = {"general", "screenshots", "recording", "history", "appearance",
                             "shortcuts", "cloud", "updates", "about"};
    // The list above is also the expected sidebar order. Equal sizes are required first, because
    // the loop uses the same index for both lists.
    ASSERT_EQ(SettingsView::pages().size(), size_t(raw.size()));
    for (qsizetype i = 0; i < raw.size(); ++i) {
        const auto tab = fromRaw<SettingsTab>(raw[i]);
        ASSERT_TRUE(tab) << raw[i].toStdString();
        // Converting to a tab and back must return the same text, so what is written can be read
        // again.
        EXPECT_EQ(rawValue(*tab), raw[i]);
        EXPECT_EQ(SettingsView::pages()[size_t(i)].id, raw[i]) << "sidebar order";
    }
}

TEST(SettingsRouter, SignalsOnlyARealChange) {
    SettingsRouter router;
    QSignalSpy spy(&router, &SettingsRouter::pageChanged);
    EXPECT_EQ(router.page(), SettingsTab::general);
    router.setPage(SettingsTab::general);
    EXPECT_EQ(spy.count(), 0);
    router.setPage(SettingsTab::history);
    // Of these two calls only the first changes the page, so the count goes to 1 and stays there.
    router.setPage(SettingsTab::history);
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(spy.at(0).at(0).value<SettingsTab>(), SettingsTab::history);
}

TEST(SettingsWindow, ShowsThePageAskedForOrTheLastOne) {
    TempSettings temp;
    SettingsWindowController controller(temp.settings);
    // The router starts on General. Showing History makes the count 1, showing without a page
    // leaves it, the first Updates makes it 2, and the second Updates leaves it again.
    QSignalSpy spy(&controller.router(), &SettingsRouter::pageChanged);

    controller.show(SettingsTab::history);
    QWidget* window = controller.window().window();
    ASSERT_TRUE(window && window->isVisible());
    EXPECT_EQ(window->objectName(), "pelvane.settings");
    EXPECT_EQ(window->size(), QSize(780, 580));
    EXPECT_EQ(window->windowTitle(), "History");
    auto* view = window->findChild<SettingsView*>();
    ASSERT_TRUE(view);
    EXPECT_TRUE(qobject_cast<HistoryPage*>(view->shell()->content()));

    // Closed and shown again without a page: a new window on the page last selected.
    controller.window().close();
    EXPECT_FALSE(controller.window().isVisible());
    controller.show(std::nullopt);
    ASSERT_TRUE(controller.window().isVisible());
    // Closing ended the earlier window, so the view is looked up again in the new one; the old
    // pointer must not be used any more.
    view = controller.window().window()->findChild<SettingsView*>();
    EXPECT_TRUE(qobject_cast<HistoryPage*>(view->shell()->content()));
    EXPECT_EQ(spy.count(), 1);

    // The page already selected: no change is sent, the window still comes up.
    controller.show(SettingsTab::updates);
    // Hidden, not closed: the router already has Updates selected and will send no signal, so
    // show() has to bring the window up without one.
    controller.window().window()->hide();
    controller.show(SettingsTab::updates);
    EXPECT_EQ(spy.count(), 2);
    EXPECT_TRUE(controller.window().isVisible());
    EXPECT_EQ(controller.window().window()->windowTitle(), "Updates");
    controller.window().close();
}

TEST(SettingsWindow, TheSidebarSelectsThroughTheRouterAndPagesAreBuiltAfresh) {
    TempSettings temp;
    SettingsRouter router;
    SettingsView view(temp.settings, router);
    view.resize(780, 580);
    view.show();
    EXPECT_TRUE(qobject_cast<GeneralPage*>(view.shell()->content()));

    // Sidebar buttons are looked up by the same raw text that names the tab.
    auto* button = qobject_cast<QAbstractButton*>(view.shell()->pageButton("screenshots"));
    ASSERT_TRUE(button);
    button->click();
    EXPECT_EQ(router.page(), SettingsTab::screenshots);
    // The content is checked right after the click, with no event loop in between, so the view
    // must switch pages during the router's signal.
    EXPECT_TRUE(qobject_cast<ScreenshotsPage*>(view.shell()->content()));

    router.setPage(SettingsTab::recording);
    EXPECT_TRUE(qobject_cast<RecordingPage*>(view.shell()->content()));
    router.setPage(SettingsTab::cloud);
    EXPECT_TRUE(qobject_cast<CloudPage*>(view.shell()->content()));
    router.setPage(SettingsTab::shortcuts);
    EXPECT_TRUE(qobject_cast<ShortcutsPage*>(view.shell()->content()));
    router.setPage(SettingsTab::appearance);
    EXPECT_TRUE(qobject_cast<AppearancePage*>(view.shell()->content()));
    router.setPage(SettingsTab::updates);
    EXPECT_TRUE(qobject_cast<UpdatesPage*>(view.shell()->content()));

    // About: no header; its "What's New" link switches the sidebar to Updates.
    router.setPage(SettingsTab::about);
    auto* about = qobject_cast<AboutPage*>(view.shell()->content());
    ASSERT_TRUE(about);
    EXPECT_EQ(view.shell()->header(), nullptr) << "About shows no header";
    QStringList titles;
    for (QPushButton* link : about->linkButtons()) titles << link->text();
    EXPECT_EQ(titles, QStringList({"Website", "What's New", "Privacy", "Report a Problem"}));
    // Index 1 is "What's New", as the list of titles checked just above confirms.
    about->linkButtons()[1]->click();
    EXPECT_EQ(router.page(), SettingsTab::updates);
    EXPECT_TRUE(qobject_cast<UpdatesPage*>(view.shell()->content()));

    // Leaving a page and coming back builds it again.
    router.setPage(SettingsTab::history);
    // A guarded pointer, because the page it points to is expected to be destroyed while the test
    // still holds it.
    QPointer<QWidget> first = view.shell()->content();
    router.setPage(SettingsTab::general);
    router.setPage(SettingsTab::history);
    // An object given to deleteLater() lives until its deferred delete event is handled. No event
    // loop runs here, so those events are delivered by hand before the pointer is checked.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(first.isNull());
    EXPECT_TRUE(qobject_cast<HistoryPage*>(view.shell()->content()));
}

TEST(SettingsWindow, ColourPanelDocksBesideTheWindow) {
    const QRect screen(0, 0, 1920, 1080);
    const QSize panel(240, 400);
    struct Case {
        QRect window;
        std::optional<QRect> screen;
        QPoint origin;
    };
    // With a 240-point panel and a 12-point gap, the first case gives x = 892 and ends at 1132,
    // well inside 1920. In the second, the right side would end at 1892 + 240 = 2132, so x becomes
    // 848. In the third, the window starts at 888 and the panel at 1680, which ends at exactly
    // 1920. The top always equals the window's top.
    const Case cases[] = {
        {{100, 80, 780, 580}, screen, {100 + 780 + 12, 80}},
        // Room to the right would end past the screen: to the left, 12 points away.
        {{1100, 200, 780, 580}, screen, {1100 - 240 - 12, 200}},
        // Ending exactly at the screen's edge still fits.
        {{1920 - 240 - 12 - 780, 0, 780, 580}, screen, {1920 - 240, 0}},
        // Not on a screen: right, whatever the room.
        {{1100, 200, 780, 580}, std::nullopt, {1100 + 780 + 12, 200}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SettingsWindowController::colorPanelOrigin(c.window, panel, c.screen), c.origin);
}

TEST(SettingsWindow, EveryPageInBothAppearances) {
    TempSettings temp;
    SettingsRouter router;
    QApplication::setWindowIcon(halvor::SymbolIcon::appIcon());
    for (auto scheme : {halvor::Appearance::Scheme::light, halvor::Appearance::Scheme::dark}) {
        // Set before the view is built and, since locals are destroyed in reverse order, lifted
        // only after the view is gone. The view thus lives entirely under one scheme.
        SchemeGuard guard(scheme);
        SettingsView view(temp.settings, router);
        view.resize(780, 580);
        view.show();
        const QString suffix = scheme == halvor::Appearance::Scheme::dark ? "dark" : "light";
        for (const auto& page : SettingsView::pages()) {
            // The result is used unchecked, which relies on every page id being a valid raw value;
            // RawValuesAreExact tests that.
            router.setPage(*fromRaw<SettingsTab>(page.id));
            QTest::qWait(20);  // the new page's layout settles
            const QImage image = saveArtifact(&view, QString("settings-%1-%2.png").arg(page.id, suffix));
            // A grabbed picture is measured in device pixels, so this equals the view's size only
            // at a device pixel ratio of 1.
            EXPECT_EQ(image.size(), QSize(780, 580));
            // The end of a page taller than the window.
            if (QScrollArea* scroll = view.shell()->scrollArea(); scroll && scroll->verticalScrollBar()->maximum() > 0) {
                // A maximum above 0 means that part of the page lies outside the viewport. A
                // second picture, ending in "-end", then shows the bottom, while pages that fit
                // get just the one.
                scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
                saveArtifact(&view, QString("settings-%1-%2-end.png").arg(page.id, suffix));
            }
        }
    }
}
