// Our windows and menus in the desktop's colour scheme, told by a settings portal on a bus of the test's
// own, checked in the screen's own pixels on both monitors: dark from the start, and after live switches.
#include "pelvane/Support/ShellFakes.h"
#include "Capture/GIF/GIFTrimWindow.h"
#include "Capture/Video/VideoTrimWindow.h"
#include "Editor/EditorCanvasView.h"
#include "Editor/EditorWindowController.h"
#include "Editor/HeaderToolbar.h"
#include "GIFEncoding/GIFWriter.h"
#include "Halvor/Appearance.h"
#include "Halvor/HostedWindow.h"
#include "Halvor/SettingsShell.h"
#include "Halvor/Theme.h"
#include "MediaProbe.h"
#include "Support/FakeSettingsPortal.h"
#include "Support/TestEnvironment.h"
#include "Support/WaitUntil.h"
#include "UI/MenuBarController.h"
#include "UI/Settings/SettingsWindowController.h"
#include "Widgets/PlayPauseButton.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <cmath>
#include <functional>

using namespace pelvane;
using namespace pelvane::test;
using Scheme = halvor::Appearance::Scheme;
using halvor::Theme::Token;

namespace {

// The values handed to the fake portal. startPortal() and switchTo() expect the dark scheme for
// portalDark and the light one for any other value.
constexpr uint portalDark = 1, portalLight = 2;

QColor token(Token t, Scheme scheme) { return halvor::Theme::resolve(t, scheme); }

// What the user sees at a point of a widget, from the X server.
QColor onScreen(const QWidget* widget, QPoint at) {
    // A point that lies on no screen gives an invalid colour, which describe() prints as
    // "nothing".
    const QPoint global = widget->mapToGlobal(at);
    QScreen* screen = QGuiApplication::screenAt(global);
    if (!screen) return {};
    // grabWindow() with window 0 counts from the corner of its screen, so the global position has
    // to be made local first.
    const QPoint local = global - screen->geometry().topLeft();
    return screen->grabWindow(0, local.x(), local.y(), 1, 1).toImage().pixelColor(0, 0);
}

// A channel may be off by 2: #202020 matches #222222 but not #232323.
bool near(const QColor& a, const QColor& b) {
    return std::abs(a.red() - b.red()) <= 2 && std::abs(a.green() - b.green()) <= 2 &&
           std::abs(a.blue() - b.blue()) <= 2;
}

QString describe(const QColor& c) { return c.isValid() ? c.name() : QString("nothing"); }

// One point of a window and what it must show: a colour, or a test on the colour.
struct Sample {
    QString name;
    // Called anew at every look, because the widget may not exist yet or may have been replaced. A
    // null result means the sample does not hold yet.
    std::function<QWidget*()> widget;
    std::function<QPoint(QWidget*)> at;
    // Receives the colour at the point. Tests over a whole area ignore it and take a grab of their
    // own.
    std::function<bool(const QColor&)> holds;
    QString want;
};

// Makes a sample for a plain colour: the expected colour is copied into the check, and its name is
// kept for the failure message.
Sample colour(QString name, std::function<QWidget*()> widget, std::function<QPoint(QWidget*)> at, QColor want) {
    return {std::move(name), std::move(widget), std::move(at), [want](const QColor& c) { return near(c, want); },
            want.name()};
}

// The WCAG contrast of two colours, 1 to 21.
double contrast(const QColor& a, const QColor& b) {
    // Relative luminance: each channel is made linear before weighting, since the stored values
    // are gamma encoded.
    const auto luminance = [](const QColor& c) {
        const auto linear = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * linear(c.redF()) + 0.7152 * linear(c.greenF()) + 0.0722 * linear(c.blueF());
    };
    const double x = luminance(a), y = luminance(b);
    // Order does not matter, as the lighter colour is always put on top. White on black gives 1.05
    // / 0.05 = 21, and two equal colours give 1.
    return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
}

// A trim window's Play button: its icon stands out from the button's face at 3:1 or more, lighter than the
// face in dark and darker in light, as the scheme's labels do.
Sample playIcon(std::function<QWidget*()> button, Scheme scheme) {
    const bool dark = scheme == Scheme::dark;
    const auto holds = [button, dark](const QColor&) {
        QWidget* b = button();
        // A missing or hidden button simply fails, so expectLook() goes on polling until it
        // appears.
        if (!b || !b->isVisible()) return false;
        QScreen* screen = b->screen();
        // The button's rectangle relative to its screen, in logical points; the grab made from it
        // may hold more pixels than that.
        const QRect r(b->mapToGlobal(QPoint(0, 0)) - screen->geometry().topLeft(), b->size());
        const QImage shot = screen->grabWindow(0, r.x(), r.y(), r.width(), r.height()).toImage();
        if (shot.isNull()) return false;
        // Grabbed pixels per logical point, 2 on a 2x monitor. The positions below are worked out
        // in points and multiplied by it.
        const double scale = double(shot.width()) / b->width();
        // The face between the top edge and the icon, which fills the middle 16 points.
        const QColor face = shot.pixelColor(shot.width() / 2, int(5 * scale));
        // For a button 32 points wide the icon starts at 32 / 2 - 8 = 8 points, which is pixel 16
        // at 2x. The intersection keeps the loops inside the grab when the button is smaller than
        // the icon.
        const QRect icon = QRect(int((b->width() / 2 - 8) * scale), int((b->height() / 2 - 8) * scale),
                                 int(16 * scale), int(16 * scale)).intersected(shot.rect());
        // 1 is the contrast of a colour with itself, so a button with no visible icon ends at 1
        // and fails.
        double best = 1;
        for (int y = icon.top(); y <= icon.bottom(); ++y)
            for (int x = icon.left(); x <= icon.right(); ++x) {
                const QColor c = shot.pixelColor(x, y);
                // Only pixels on the expected side of the face count: in dark, a strongly
                // contrasting but darker icon leaves best at 1. The best single pixel decides,
                // because the softened edges of a stroke have less contrast than its core.
                if ((c.lightnessF() > face.lightnessF()) == dark) best = std::max(best, contrast(c, face));
            }
        return best >= 3;
    };
    // The point is a placeholder, since holds ignores the colour found there. holds already has
    // its own copy of button, so moving it here does no harm.
    return {"Play icon", std::move(button), [](QWidget*) { return QPoint(); }, holds,
            dark ? "a light icon at 3:1" : "a dark icon at 3:1"};
}

// A window of ours: how to bring it up on a monitor, what it must show under a scheme, and how it goes.
struct Subject {
    // Also becomes part of the failure trace and of the saved picture's file name.
    QString name;
    // Called once for each monitor and returns the shown window. A null result ends the test
    // there.
    std::function<QWidget*(QScreen*)> show;
    std::function<std::vector<Sample>(Scheme)> samples;
    std::function<void()> close;
};

// Returns the first screen whose scale is above 1, or is not, as asked; null when there is none,
// which makes SetUp() skip the test.
QScreen* screenOf(bool twoX) {
    for (QScreen* screen : QGuiApplication::screens())
        if ((screen->devicePixelRatio() > 1) == twoX) return screen;
    return nullptr;
}

// Moves a shown window onto a monitor through the window manager, as a user would drag it.
void moveTo(QWidget* window, QScreen* screen) {
    // A window already on the monitor stays put, provided its frame starts below the monitor's top
    // edge.
    if (window->screen() == screen && window->frameGeometry().top() > screen->geometry().top()) return;
    const bool twoX = screen->devicePixelRatio() > 1;
    // The coordinates are fixed to the layout of the test desktop, and the wait below confirms
    // that they landed on the right monitor.
    xdotool({"windowmove", QString::number(window->winId()), twoX ? "1980" : "60", twoX ? "40" : "60"});
    // The window manager moves the window in its own time, so the arrival has to be waited for. A
    // failure is recorded without stopping the caller.
    EXPECT_TRUE(waitUntil([&] { return window->screen() == screen; }, 10000)) << "never reached the monitor";
}

// The bus of this program's tests, made the session bus before the program's first session connection.
const PrivateSessionBus& ownBus() {
    // The base class is complete before this constructor body runs, so the bus exists by the time
    // it is made the session bus.
    struct OwnBus : PrivateSessionBus {
        OwnBus() { becomeSessionBus(); }
    };
    // Created on the first call and kept until the program ends, so every test shares one bus and
    // the session connection never loses its daemon.
    static const OwnBus bus;
    return bus;
}

class AppearanceDesktop : public ::testing::Test {
protected:
    // The fixture's members are already built here, so ownBus() has run through the initialiser of
    // desktop. Missing monitors skip the test, whereas a bus without an address fails it.
    void SetUp() override {
        if (!hasDisplay()) GTEST_SKIP() << "needs the virtual desktop of make test";
        if (!screenOf(false) || !screenOf(true)) GTEST_SKIP() << "needs the 1x and 2x monitors of the test desktop";
        ASSERT_FALSE(ownBus().address.isEmpty());
    }

    // The portal is read when the program first asks for the appearance, and heard from after that.
    void startPortal(uint scheme) {
        portal = std::make_unique<FakeSettingsPortal>(ownBus().address, scheme);
        ASSERT_TRUE(portal->isServing());
        // Announces the scheme as well: when an earlier test has already made the program read its
        // appearance, only a change signal reaches it.
        portal->set(scheme);
        const Scheme want = scheme == portalDark ? Scheme::dark : Scheme::light;
        // The scheme arrives over the bus, so it is polled. Windows built before this point could
        // still start in the previous scheme.
        ASSERT_TRUE(waitUntil([&] { return halvor::Appearance::shared().scheme() == want; }, 10000));
    }

    // Needs startPortal() first, as it uses the portal made there. It returns once the program
    // knows the new scheme, but repaints may still be due, and expectLook() waits for those.
    void switchTo(uint scheme) {
        const Scheme want = scheme == portalDark ? Scheme::dark : Scheme::light;
        portal->set(scheme);
        ASSERT_TRUE(waitUntil([&] { return halvor::Appearance::shared().scheme() == want; }, 10000));
    }

    // Every sample holds on the screen (waiting for the repaint), and the window is kept as a picture.
    void expectLook(const Subject& subject, QWidget* window, Scheme scheme, const QString& when) {
        const QString look = scheme == Scheme::dark ? "dark" : "light";
        const QString monitor = window->screen()->devicePixelRatio() > 1 ? "2x" : "1x";
        SCOPED_TRACE((subject.name + " " + look + " " + when + " on " + monitor).toStdString());
        const std::vector<Sample> samples = subject.samples(scheme);
        // Looks up each widget and grabs the screen again on every poll, so late children and late
        // repaints are picked up.
        const auto allHold = [&] {
            for (const Sample& s : samples)
                if (QWidget* w = s.widget(); !w || !s.holds(onScreen(w, s.at(w)))) return false;
            return true;
        };
        // The result is dropped on purpose: the loop below checks every sample again and reports
        // each failure by name, with the colour seen.
        waitUntil(allHold, 10000);
        for (const Sample& s : samples) {
            QWidget* w = s.widget();
            // A missing widget ends this look at once, since there is nothing to sample; a wrong
            // colour lets the remaining samples be checked.
            ASSERT_TRUE(w) << s.name.toStdString();
            const QColor seen = onScreen(w, s.at(w));
            EXPECT_TRUE(s.holds(seen)) << s.name.toStdString() << ": " << describe(seen).toStdString() << ", want "
                                       << s.want.toStdString();
        }
        QScreen* screen = window->screen();
        // The frame includes the window manager's title bar, so the picture shows it too.
        const QRect frame = window->frameGeometry().translated(-screen->geometry().topLeft());
        screen->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height())
            .save(artifactsDir("pelvane/UI") +
                  QString("/appearance-%1-%2-%3-%4.png").arg(subject.name, monitor, look, when));
    }

    // The subjects capture this and work on the fixture's members, so the list must not outlive
    // the fixture. For each one show() comes first, then the samples, then close(), because the
    // samples of some use the window that show() creates.
    std::vector<Subject> subjects() {
        std::vector<Subject> all;
        const QColor desktopWindow = desktop.color(QPalette::Window);
        // In dark the program's own theme sets the window colour, but in light the desktop's
        // palette does, so the expected value comes from a different source in each scheme.
        const auto windowColour = [desktopWindow](Scheme s) {
            return s == Scheme::dark ? token(Token::windowBg, Scheme::dark) : desktopWindow;
        };

        // Settings: the page and the sidebar, and beside them the labels that lie on them.
        all.push_back({"settings",
                       [this](QScreen* screen) -> QWidget* {
                           // The same controller serves both monitors: close() only closes its
                           // window, and this shows it again.
                           settingsWindow->show(SettingsTab::general);
                           QWidget* window = settingsWindow->window().window();
                           EXPECT_TRUE(QTest::qWaitForWindowExposed(window, 20000));
                           moveTo(window, screen);
                           return window;
                       },
                       [this](Scheme s) {
                           const auto page = [this] {
                               return settingsWindow->window().window()->findChild<QWidget*>("pageHeader");
                           };
                           const auto title = [page]() -> QWidget* {
                               QWidget* header = page();
                               return header ? header->findChild<QLabel*>() : nullptr;
                           };
                           const auto row = [this]() -> QWidget* {
                               // A row other than that of the page on show, which is general, so
                               // the plain sidebar colour is what it should have.
                               auto* shell = settingsWindow->window().window()->findChild<halvor::SettingsShell*>();
                               return shell ? shell->pageButton("shortcuts") : nullptr;
                           };
                           const auto rowLabel = [row]() -> QWidget* {
                               QWidget* r = row();
                               return r ? r->findChild<QLabel*>() : nullptr;
                           };
                           const auto corner = [](QWidget*) { return QPoint(4, 4); };
                           // 3 points in from the right edge at half height: (117, 10) in a label
                           // of 120 by 20.
                           const auto rightEnd = [](QWidget* w) { return QPoint(w->width() - 3, w->height() / 2); };
                           return std::vector<Sample>{
                               colour("page", page, corner, token(Token::windowBg, s)),
                               colour("beside the page title", title, rightEnd, token(Token::windowBg, s)),
                               colour("sidebar row", row, rightEnd, token(Token::sidebarBg, s)),
                               colour("beside the sidebar row's name", rowLabel, rightEnd, token(Token::sidebarBg, s)),
                           };
                       },
                       [this] { settingsWindow->window().close(); }});

        // The editor: header bar, the area around the image, and the header's icons.
        all.push_back(
            {"editor",
             [this](QScreen* screen) -> QWidget* {
                 QImage image(600, 400, QImage::Format_ARGB32_Premultiplied);
                 image.fill(QColor(250, 120, 40));
                 // Built afresh for every monitor, as close() destroys it. The action callback
                 // does nothing and reports itself finished at once.
                 editor = std::make_unique<EditorWindowController>(
                     temp.settings, image, 1,
                     [](const EditorAction&, const QImage&, EditorWindow::Kept) { return QtFuture::makeReadyFuture(); }, [] {});
                 editor->present(screen);
                 EXPECT_TRUE(QTest::qWaitForWindowExposed(editor.get(), 20000));
                 moveTo(editor.get(), screen);
                 return editor.get();
             },
             [this, windowColour](Scheme s) {
                 const auto header = [this]() -> QWidget* { return editor->toolbar()->parentWidget(); };
                 const auto canvas = [this]() -> QWidget* { return editor->findChild<EditorCanvasView*>(); };
                 const QColor window = windowColour(s);
                 // darker() divides the brightness by the factor in percent: 140 takes a value of
                 // 42 to 30, and 112 takes 224 to 200. The surround is therefore darker than the
                 // window in both schemes, by a larger step in dark.
                 const QColor surround = s == Scheme::dark ? window.darker(140) : window.darker(112);
                 const QColor ink = token(Token::ink, s);
                 // Somewhere in the tools' row the icon strokes show in the label colour of the scheme.
                 const auto iconInk = [this, ink](const QColor&) {
                     HeaderToolbar* toolbar = editor->toolbar();
                     QScreen* screen = toolbar->screen();
                     // The whole toolbar is grabbed at once, because where the strokes lie depends
                     // on the icons.
                     const QRect r(toolbar->mapToGlobal(QPoint(0, 0)) - screen->geometry().topLeft(), toolbar->size());
                     const QImage shot = screen->grabWindow(0, r.x(), r.y(), r.width(), r.height()).toImage();
                     int matches = 0;
                     for (int y = 0; y < shot.height(); ++y)
                         for (int x = 0; x < shot.width(); ++x) matches += near(shot.pixelColor(x, y), ink);
                     // A handful of pixels that match by chance is not enough; at least 21 must
                     // have the label colour.
                     return matches > 20;
                 };
                 return std::vector<Sample>{
                     colour("header bar", header, [](QWidget*) { return QPoint(8, 8); }, window),
                     colour("around the image", canvas, [](QWidget*) { return QPoint(4, 4); }, surround),
                     {"tool icons", header, [](QWidget*) { return QPoint(); }, iconInk, ink.name() + " strokes"},
                 };
             },
             [this] { editor.reset(); }});

        // The GIF trim window's bottom bar.
        all.push_back({"gif-trim",
                       [this](QScreen* screen) -> QWidget* {
                           const QString path = dir.filePath("clip.gif");
                           // The clip is written for the first monitor and reused for the second,
                           // as dir lasts for the whole test.
                           if (!QFile::exists(path)) {
                               GIFWriter writer(QFile::encodeName(path).toStdString(), 160, 90, 8);
                               // Five frames at 0, 0.2, 0.4, 0.6 and 0.8 seconds, the last one
                               // held until finish(1.0). A frame that add() does not take is
                               // offered again after a short wait.
                               for (int i = 0; i < 5; ++i) {
                                   auto image = std::make_shared<RgbaImage>(160, 90);
                                   // Four bytes to a pixel, in the order red, green, blue, alpha.
                                   // Red rises by 50 with each frame, from 0 to 200, so no two
                                   // frames are alike.
                                   for (size_t p = 0; p < image->pixels.size(); p += 4) {
                                       image->pixels[p] = uint8_t(i * 50);
                                       image->pixels[p + 1] = 90;
                                       image->pixels[p + 3] = 255;
                                   }
                                   while (!writer.add(image, i * 0.2)) QTest::qWait(2);
                               }
                               writer.finish(1.0);
                           }
                           gifTrim = GIFTrimWindow::show(path, [] {});
                           EXPECT_TRUE(gifTrim && QTest::qWaitForWindowExposed(gifTrim, 20000));
                           // The expectation above does not stop the function, so null is checked
                           // again here. The test then ends on the null that is returned.
                           if (gifTrim) moveTo(gifTrim, screen);
                           return gifTrim;
                       },
                       [this, windowColour](Scheme s) {
                           const auto window = [this]() -> QWidget* { return gifTrim; };
                           const auto play = [this]() -> QWidget* {
                               return gifTrim ? gifTrim->findChild<PlayPauseButton*>() : nullptr;
                           };
                           // The bar is sampled 6 points in from the bottom left corner of the
                           // window: (6, 394) at a height of 400.
                           return std::vector<Sample>{
                               colour("bottom bar", window, [](QWidget* w) { return QPoint(6, w->height() - 6); },
                                      windowColour(s)),
                               playIcon(play, s)};
                       },
                       [this] { gifTrim->close(); }});

        // The video trim window's bottom bar and, once the video is read, its trim bar's Play button.
        all.push_back({"video-trim",
                       [this](QScreen* screen) -> QWidget* {
                           const QString path = dir.filePath("clip.mp4");
                           if (!QFile::exists(path)) {
                               EXPECT_TRUE(writeMovie(QFile::encodeName(path).toStdString(), {.width = 320, .height = 180}));
                           }
                           videoTrim = new VideoTrimWindow(path, {}, [] {});
                           videoTrim->present();
                           EXPECT_TRUE(QTest::qWaitForWindowExposed(videoTrim, 20000));
                           // The Play button is sampled later, so the trim bar must be up first.
                           // Reading the video takes time, hence the limit of a minute.
                           EXPECT_TRUE(QTest::qWaitFor([this] { return videoTrim->isTrimBarShown(); }, 60000));
                           moveTo(videoTrim, screen);
                           return videoTrim;
                       },
                       [this, windowColour](Scheme s) {
                           const auto window = [this]() -> QWidget* { return videoTrim; };
                           const auto play = [this]() -> QWidget* {
                               return videoTrim ? videoTrim->findChild<PlayPauseButton*>() : nullptr;
                           };
                           return std::vector<Sample>{
                               colour("bottom bar", window, [](QWidget* w) { return QPoint(6, w->height() - 6); },
                                      windowColour(s)),
                               playIcon(play, s)};
                       },
                       [this] {
                           videoTrim->cancel();
                           // The window deletes itself some time after cancel(). Waiting until the
                           // pointer is null keeps it from lying over the next window on the
                           // screen.
                           EXPECT_TRUE(QTest::qWaitFor([this] { return videoTrim.isNull(); }, 10000));
                       }});

        // The tray menu: its background and its icons, which the menu draws in the label colour.
        all.push_back({"tray-menu",
                       [this](QScreen* screen) -> QWidget* {
                           QMenu* menu = menuBar().menu();
                           // popup() returns at once, so the test can go on while the menu is
                           // open. The position is given on the wanted monitor, which makes
                           // moveTo() unnecessary.
                           menu->popup(screen->geometry().topLeft() + QPoint(120, 120));
                           EXPECT_TRUE(QTest::qWaitForWindowExposed(menu, 10000));
                           return menu;
                       },
                       [this](Scheme s) {
                           const auto menu = [this]() -> QWidget* { return menuBar().menu(); };
                           const auto empty = [](QWidget* w) {
                               // Needs a menu with at least one item, as first() on an empty list
                               // is not allowed.
                               const QRect item = static_cast<QMenu*>(w)->actionGeometry(
                                   static_cast<QMenu*>(w)->actions().first());
                               // Background to the right of the item's text: with a right edge at
                               // 199 the point is at x = 159, half way down the item.
                               return QPoint(item.right() - 40, item.center().y());
                           };
                           const bool dark = s == Scheme::dark;
                           const QColor ink = dark ? token(Token::ink, s) : desktop.color(QPalette::WindowText);
                           const auto icon = [this, ink](const QColor&) {
                               QMenu* m = menuBar().menu();
                               const QRect item = m->actionGeometry(m->actions().first());
                               // Walks along the middle of the item through its first 40 points,
                               // where the icon is drawn. One pixel near the label colour is
                               // enough.
                               for (int x = item.left(); x < item.left() + 40; ++x)
                                   if (near(onScreen(m, QPoint(x, item.center().y())), ink)) return true;
                               return false;
                           };
                           // The background is judged by lightness alone, below 0.3 for dark and
                           // above 0.7 for light, so its exact shade is left open.
                           return std::vector<Sample>{
                               {"background", menu, empty,
                                [dark](const QColor& c) { return dark ? c.lightnessF() < 0.3 : c.lightnessF() > 0.7; },
                                dark ? "dark" : "light"},
                               {"first item's icon", menu, [](QWidget*) { return QPoint(); }, icon, ink.name()},
                           };
                       },
                       [this] { menuBar().menu()->hide(); }});
        return all;
    }

    // Built on first use, which in these tests comes after startPortal(), and then kept. Later
    // switches therefore reach a menu that already exists, on both monitors.
    MenuBarController& menuBar() {
        if (!menu) {
            // Icons drawn as the program's are: in the palette's label colour when asked for.
            menu = std::make_unique<MenuBarController>(
                coordinator, temp.settings, fakeNeighbours(log, std::make_shared<FakeHistory>(log)),
                [](const QString&, double size, double) {
                    // A solid square in the label colour of the moment, so the search for the
                    // icon's colour does not depend on the shape of a real icon.
                    QPixmap pixmap{QSize{int(size), int(size)}};
                    pixmap.fill(QApplication::palette().color(QPalette::WindowText));
                    return QIcon(pixmap);
                });
        }
        return *menu;
    }

    // Taken before the appearance is first asked for, or left light again by an earlier test.
    QPalette desktop = (ownBus(), QApplication::palette());
    std::unique_ptr<FakeSettingsPortal> portal;
    QTemporaryDir dir;
    TempSettings temp;
    CallLog log;
    FakeCoordinator coordinator{log};
    // Declared after temp, whose settings it uses, so it is destroyed before them. The editor and
    // the menu below follow the same rule.
    std::unique_ptr<SettingsWindowController> settingsWindow = std::make_unique<SettingsWindowController>(temp.settings);
    std::unique_ptr<EditorWindowController> editor;
    GIFTrimWindow* gifTrim = nullptr;
    // Becomes null when the window is deleted, which is how close() notices that it has gone.
    QPointer<VideoTrimWindow> videoTrim;
    std::unique_ptr<MenuBarController> menu;
};

}  // namespace

// Dark before anything is built: every window and the menu are dark on either monitor; then light, live.
TEST_F(AppearanceDesktop, DarkFromTheStartThenLightLive) {
    // Must come before subjects() and any show(), so that the first window is already built in
    // dark.
    startPortal(portalDark);
    for (const Subject& subject : subjects())
        for (const bool twoX : {false, true}) {
            QWidget* window = subject.show(screenOf(twoX));
            ASSERT_TRUE(window) << subject.name.toStdString();
            expectLook(subject, window, Scheme::dark, "built");
            // Switched while the window is open, so this look tests the repaint of existing
            // widgets, where the one before tested how they were built.
            switchTo(portalLight);
            expectLook(subject, window, Scheme::light, "live");
            subject.close();
            // Back to dark with the subject closed, so the next window is built in dark again.
            // Five subjects on two monitors with two looks each leave 20 pictures.
            switchTo(portalDark);
        }
}

// Light at start; the open windows turn dark and back while they are shown, all of them and all over.
TEST_F(AppearanceDesktop, OpenWindowsFollowALiveSwitchBothWays) {
    startPortal(portalLight);
    for (const Subject& subject : subjects())
        for (const bool twoX : {false, true}) {
            QWidget* window = subject.show(screenOf(twoX));
            ASSERT_TRUE(window) << subject.name.toStdString();
            expectLook(subject, window, Scheme::light, "built");
            switchTo(portalDark);
            expectLook(subject, window, Scheme::dark, "live");
            // The second switch shows that the light colours return in full after dark, which a
            // single change could not. The word "back" also keeps this picture from overwriting
            // the one named "built".
            switchTo(portalLight);
            expectLook(subject, window, Scheme::light, "back");
            // Closed while the scheme is light, so the next window starts in light without another
            // switch.
            subject.close();
        }
}
