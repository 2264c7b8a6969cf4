/*
 * Builds the tray icon and its menu and turns clicks, menu keys and recording changes into calls
 * on the capture coordinator, the settings and the neighbouring windows. The constructor fills the
 * fixed entries once, while the delay and edit submenus are rebuilt each time they are about to
 * show, so their check marks match the current settings. Capture items go through afterMenuCloses,
 * so that the menu is gone before the coordinator is called. recordingChanged switches the icon
 * between opening the menu and stopping the recording, and onActivated follows the flag it sets.
 */
#include "UI/MenuBarController.h"

#include "Halvor/Appearance.h"
#include "Models/AppEvents.h"
#include "Models/AppSettings.h"
#include "Platform/KeyTable.h"
#include "Platform/Log.h"
#include "Platform/Workspace.h"

#include <QApplication>
#include <QCursor>
#include <QDir>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QTimer>
#include <QUrl>
#include <algorithm>

namespace pelvane {

namespace {

const Log& log() {
    static const Log l = appLog("MenuBar");
    return l;
}

// Draws an 18 x 18 point image at twice the density; `draw` works in y-up coordinates, origin bottom left.
QIcon drawIcon(const std::function<void(QPainter&)>& draw) {
    // 36 pixels at a ratio of 2 give 18 points, and the painter then counts in points. The shift
    // by 18 followed by the flip sends y = 0 to the bottom edge and y = 18 to the top.
    QPixmap pixmap(36, 36);
    pixmap.setDevicePixelRatio(2);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.translate(0, 18);
    p.scale(1, -1);
    draw(p);
    // Painting has to end before the pixmap is copied into the icon.
    p.end();
    return QIcon(pixmap);
}

QColor labelColor() { return QApplication::palette().color(QPalette::WindowText); }

// Seconds, shown as item titles and stored as the setting. A stored delay that is not in this list
// leaves all the items unchecked.
constexpr int delayTags[] = {3, 5, 10};

// These two are fixed, not read from the settings: the constructor writes them into the item texts
// and eventFilter matches them by hand.
constexpr Hotkey settingsKey{43, KeyTable::commandFlag};  // ⌘,
constexpr Hotkey quitKey{12, KeyTable::commandFlag};      // ⌘Q

}  // namespace

QIcon MenuBarController::marqueeIcon() {
    static const QIcon icon = drawIcon([](QPainter& p) {
        const QColor ink = labelColor();
        // Qt dash lengths are in pen widths.
        QPen dashed(ink, 1.35);
        // Dividing by the pen width turns points into Qt's unit: a 1.9 point dash is about 1.41
        // pen widths and a 1.5 point gap about 1.11. A change to the pen width must be made in
        // these divisors too.
        dashed.setDashPattern({1.9 / 1.35, 1.5 / 1.35});
        dashed.setDashOffset(0.4 / 1.35);
        p.setPen(dashed);
        p.setBrush(Qt::NoBrush);
        // 3.25 + 11.5 leaves 3.25 points on the far side, so the box is centred. The corner
        // squares reach 1.7 further out, to 1.55, and half their 1.25 pen brings them to about
        // 0.93 from the edge, still inside the canvas.
        const QRectF box(3.25, 3.25, 11.5, 11.5);
        p.drawRect(box);
        // Lower left, lower right, upper left, upper right (the canvas is y-up).
        for (const QPointF& corner : {box.topLeft(), box.topRight(), box.bottomLeft(), box.bottomRight()}) {
            QPainterPath square;
            square.addRoundedRect(QRectF(corner.x() - 1.7, corner.y() - 1.7, 3.4, 3.4), 0.6, 0.6);
            // Clear mode erases the dashes under the corner, whatever the fill colour, so the
            // handle is hollow and see-through. Normal mode must be back before the outline is
            // stroked, or the stroke would erase as well.
            p.setCompositionMode(QPainter::CompositionMode_Clear);
            p.fillPath(square, Qt::black);
            p.setCompositionMode(QPainter::CompositionMode_SourceOver);
            p.strokePath(square, QPen(ink, 1.25));
        }
    });
    return icon;
}

QIcon MenuBarController::recordingIcon() {
    static const QIcon icon = drawIcon([](QPainter& p) {
        p.setPen(QPen(labelColor(), 1.6));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(QRectF(2, 2, 14, 14));
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(255, 59, 48));
        // Centred like the ring: 5.5 + 7 + 5.5 makes 18 points.
        p.drawEllipse(QRectF(5.5, 5.5, 7, 7));
    });
    return icon;
}

MenuBarController::MenuBarController(CaptureControl& coordinator, AppSettings& settings, AppNeighbours neighbours,
                                     IconProvider icons, QObject* parent)
    : QObject(parent),
      coordinator_(coordinator),
      settings_(settings),
      neighbours_(std::move(neighbours)),
      icons_(std::move(icons)) {
    // Defaults for the two replaceable actions. Menu items reach them through the members at click
    // time, so a replacement set after construction takes effect.
    openFolderInFileManager = [](const QString& path) { Workspace::system().open(QUrl::fromLocalFile(path)); };
    quitApplication = [] { QApplication::quit(); };
    // Released at quit like everything else; released before that, the icon would vanish.
    connect(qApp, &QCoreApplication::aboutToQuit, this, [this] { quitting_ = true; });

    statusItem_.setIcon(marqueeIcon());
    statusItem_.setToolTip("pelvane");
    statusItem_.setContextMenu(&menu_);

    using S = AppSettings;
    // Submenus made by title like this one are children of menu_, so findChildren reaches them
    // later on. delayMenu_ and editMenu_ are members that addMenu does not adopt, which is why
    // they are named separately wherever all menus are visited.
    QMenu* screenshot = menu_.addMenu("Screenshot");
    setIcon(screenshot->menuAction(), "scan");
    addItem(*screenshot, "Capture Region", "scan", [this] {
        log().info("menu: captureRegion clicked, statusItem.isVisible=%d", statusItem_.isVisible());
        afterMenuCloses([this] { coordinator_.captureRegion(false, CaptureIntent::image); });
    }, &S::hotkeyRegion);
    addItem(*screenshot, "Capture Window", "appWindow",
            [this] { afterMenuCloses([this] { coordinator_.captureWindow(); }); }, &S::hotkeyWindow);
    addItem(*screenshot, "Capture All Displays", "monitor", [this] {
        log().info("menu: captureAllDisplays clicked");
        afterMenuCloses([this] { coordinator_.captureRegion(true, CaptureIntent::image); });
    }, &S::hotkeyAllDisplays);
    screenshot->addSeparator();
    delayMenu_.setTitle("Capture After Delay");
    setIcon(delayMenu_.menuAction(), "timer");
    screenshot->addMenu(&delayMenu_);
    // Filled just before it opens, so the checked delay is the one in the settings at that moment.
    connect(&delayMenu_, &QMenu::aboutToShow, this, &MenuBarController::fillDelayMenu);

    addItem(menu_, "Capture Text", "scanText",
            [this] { afterMenuCloses([this] { coordinator_.captureRegion(false, CaptureIntent::text); }); },
            &S::hotkeyText);

    using Area = CaptureControl::RecordingArea;
    // Builds the GIF and Video submenus from one table. `gif` picks both the setting each shortcut
    // is read from and the coordinator call, so the two submenus keep the same items in the same
    // order.
    const auto addRecordingMenu = [&](const QString& title, const char* icon, bool gif) {
        QMenu* sub = menu_.addMenu(title);
        setIcon(sub->menuAction(), icon);
        const struct {
            const char* title;
            const char* icon;
            Area area;
            const Hotkey& (S::*shortcut)() const;
        } items[] = {
            {"Record Region", "scan", Area::area, gif ? &S::hotkeyGIF : &S::hotkeyVideo},
            {"Record Window", "appWindow", Area::window, gif ? &S::hotkeyGIFWindow : &S::hotkeyVideoWindow},
            {"Record Screen", "monitor", Area::screen, gif ? &S::hotkeyGIFScreen : &S::hotkeyVideoScreen},
        };
        for (const auto& item : items) {
            // Copied out because the table is local to this call, while the click handler runs
            // long after it.
            const Area area = item.area;
            addItem(*sub, item.title, item.icon, [this, area, gif] {
                afterMenuCloses([this, area, gif] {
                    if (gif) coordinator_.recordGIF(area, gifHint);
                    else coordinator_.recordVideo(area, videoHint);
                });
            }, item.shortcut);
        }
    };
    addRecordingMenu("GIF", "film", true);
    addRecordingMenu("Video", "video", false);
    menu_.addSeparator();

    addItem(menu_, "Capture History", "history", [this] { neighbours_.history->show(); }, &S::hotkeyHistory);
    editMenu_.setTitle("Edit Captures");
    setIcon(editMenu_.menuAction(), "squarePen");
    menu_.addMenu(&editMenu_);
    connect(&editMenu_, &QMenu::aboutToShow, this, &MenuBarController::fillEditMenu);
    addItem(menu_, "Open Screenshots Folder", "folderOpen", [this] { openFolder(); });
    menu_.addSeparator();

    settingsItem_ = addItem(menu_, "Settings…", "settings", [this] {
        log().info("menu: settings opened");
        neighbours_.showSettings(std::nullopt);
    });
    // Written once, after a tab like the configurable shortcuts. The item was added without a
    // shortcut getter, so refreshShortcuts leaves this text alone.
    settingsItem_->setText(settingsItem_->text() + "\t" + settingsKey.displayString());
    addItem(menu_, "Check for Updates…", "refresh", [this] {
        neighbours_.showSettings(SettingsTab::updates);
        neighbours_.checkForUpdates();
    });
    addItem(menu_, "Report a Problem…", "messageWarning", [this] { neighbours_.showReportWindow(); });
    menu_.addSeparator();
    quitItem_ = addItem(menu_, "Quit pelvane", "power", [this] { quitApplication(); });
    quitItem_->setText(quitItem_->text() + "\t" + quitKey.displayString());

    refreshShortcuts();
    // A key press goes to whichever menu holds the keyboard, so the filter must sit on every one
    // of them. A submenu added later without it would neither answer the two fixed keys nor be
    // kept clear of the other menus.
    menu_.installEventFilter(this);
    for (QMenu* sub : menu_.findChildren<QMenu*>()) sub->installEventFilter(this);
    delayMenu_.installEventFilter(this);
    editMenu_.installEventFilter(this);

    // Queued, so the texts are rewritten from the event loop after the code that changed the
    // hotkeys has returned.
    connect(&settings_, &AppSettings::hotkeysChanged, this, &MenuBarController::refreshShortcuts,
            Qt::QueuedConnection);
    connect(&AppEvents::shared(), &AppEvents::recordingChanged, this, &MenuBarController::recordingChanged);
    connect(&AppEvents::shared(), &AppEvents::hotkeyWillFire, this, [this] {
        if (!settings_.keepMenuOpenDuringCapture()) menu_.hide();
    });
    connect(&statusItem_, &QSystemTrayIcon::activated, this, &MenuBarController::onActivated);
    connect(&halvor::Appearance::shared(), &halvor::Appearance::changed, this, [this] {
        // Covers the items registered through setIcon. The guarded pointer is null once an action
        // has been deleted, and such an entry is skipped.
        for (const auto& [item, icon] : iconItems_)
            if (item) item->setIcon(icons_(icon, 15, 1.75));
    });

    statusItem_.show();
    log().info("status item created visible=%d", statusItem_.isVisible());
    if (!QSystemTrayIcon::isSystemTrayAvailable()) watchForTrayHost();
}

MenuBarController::~MenuBarController() {
    if (!quitting_) log().error("MenuBarController destroyed before the quit — the tray icon will vanish");
}

// Does two jobs: moves a submenu as it is shown, and handles the two fixed keys. Returning false
// hands the event on to the menu, so showing, arrow keys and other typing work as usual; true is
// returned just for a key that was acted on.
bool MenuBarController::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Show && watched != &menu_) {
        if (auto* submenu = qobject_cast<QMenu*>(watched)) keepClearOfOpenMenus(*submenu);
        return false;
    }
    if (event->type() != QEvent::KeyPress || !qobject_cast<QMenu*>(watched)) return false;
    const auto stroke = KeyTable::strokeFromEvent(*static_cast<QKeyEvent*>(event));
    if (!stroke) return false;
    const auto is = [&](const Hotkey& key) {
        // Bits outside shortcutMask are ignored, but those inside must match exactly, so Command
        // with Shift also held is not the Command shortcut if the mask includes Shift.
        return stroke->keyCode == key.keyCode && (stroke->flags & KeyTable::shortcutMask) == key.modifierFlagsRaw;
    };
    QAction* item = is(settingsKey) ? settingsItem_ : is(quitKey) ? quitItem_ : nullptr;
    if (!item) return false;
    // As a click on the item would: the menus close, then the item acts.
    static_cast<QMenu*>(watched)->hide();
    // The key may have arrived in a submenu, so the main menu is closed as well. The trigger is
    // queued so that the item acts after this event has been dealt with, not inside it.
    menu_.hide();
    QMetaObject::invokeMethod(item, &QAction::trigger, Qt::QueuedConnection);
    return true;
}

// Sorts the visible menus into the opener, whose active action leads to this submenu, and the
// others, which must not be covered. The submenu stays put if there is no opener or it covers none
// of the others.
void MenuBarController::keepClearOfOpenMenus(QMenu& submenu) {
    // Qt puts a submenu on the right of its menu whenever the screen has room there, so a submenu of a
    // submenu that opened to the left would cover the main menu: it goes to the side where it covers none.
    QList<QMenu*> menus = menu_.findChildren<QMenu*>();
    menus << &menu_ << &delayMenu_ << &editMenu_;
    QMenu* opener = nullptr;
    QList<QRect> others;
    for (QMenu* menu : menus) {
        if (menu == &submenu || !menu->isVisible()) continue;
        if (menu->activeAction() && menu->activeAction()->menu() == &submenu) opener = menu;
        else others << menu->geometry();
    }
    const QRect placed = submenu.geometry();
    const auto clear = [&](const QRect& frame) {
        return std::none_of(others.begin(), others.end(), [&](const QRect& other) { return other.intersects(frame); });
    };
    if (!opener || clear(placed)) return;
    const QRect beside = opener->geometry();
    const QRect area = opener->screen() ? opener->screen()->availableGeometry() : beside;
    // Tries the left side first, then the right, keeping the height. With an opener spanning x 500
    // to 699 and a submenu 200 wide, the candidates start at 300 and at 700, touching the opener
    // without overlap. If neither fits the screen's free area and clears the others, Qt's
    // placement stands.
    for (const QRect& frame : {placed.translated(beside.left() - placed.width() - placed.left(), 0),
                               placed.translated(beside.right() + 1 - placed.left(), 0)}) {
        if (area.contains(frame) && clear(frame)) return submenu.move(frame.topLeft());
    }
}

void MenuBarController::watchForTrayHost() {
    hadTrayHost_ = false;
    log().info("no system tray host; the status item waits for one");
    trayWatch_.setInterval(1000);
    // Polls once a second until a host appears, then stops the timer so the icon is shown again
    // just once.
    connect(&trayWatch_, &QTimer::timeout, this, [this] {
        if (!QSystemTrayIcon::isSystemTrayAvailable()) return;
        trayWatch_.stop();
        // Shown afresh, so the icon docks in the host that has just appeared.
        statusItem_.hide();
        statusItem_.show();
        log().info("a system tray host appeared; status item shown");
    });
    trayWatch_.start();
}


// Adds an item and registers its icon for redrawing. Given a shortcut getter, it also lists the
// item for refreshShortcuts, which writes the text; until that runs the item shows its bare title.
QAction* MenuBarController::addItem(QMenu& menu, const QString& title, const char* icon, std::function<void()> action,
                                    const Hotkey& (AppSettings::*shortcut)() const) {
    QAction* item = menu.addAction(title);
    setIcon(item, icon);
    connect(item, &QAction::triggered, this, [action = std::move(action)] { action(); });
    if (shortcut) shortcutItems_.emplace_back(item, shortcut);
    return item;
}

void MenuBarController::setIcon(QAction* item, const char* icon) {
    item->setIcon(icons_(icon, 15, 1.75));
    iconItems_.emplace_back(item, icon);
}

// An item's text is its title, then a tab and the shortcut if it has one. This returns the part
// before the first tab, or the whole text when there is none.
QString MenuBarController::title(const QAction* action) { return action->text().section('\t', 0, 0); }

QString MenuBarController::shortcutText(const QAction* action) {
    const QString text = action->text();
    const qsizetype tab = text.indexOf('\t');
    return tab < 0 ? QString() : text.mid(tab + 1);
}

void MenuBarController::refreshShortcuts() {
    for (const auto& [item, shortcut] : shortcutItems_) {
        if (!item) continue;
        const Hotkey hotkey = (settings_.*shortcut)();
        // Shown as text only: a real Qt shortcut would be a second way to fire beside the global grab.
        const QString base = title(item);
        item->setText(hotkey.menuKeyEquivalent() ? base + "\t" + hotkey.displayString() : base);
    }
}

void MenuBarController::fillDelayMenu() {
    // Drops the items of the last opening, which would otherwise pile up.
    delayMenu_.clear();
    for (int tag : delayTags) {
        QAction* item = delayMenu_.addAction(QString::number(tag) + " Seconds");
        item->setCheckable(true);
        item->setChecked(settings_.captureDelaySeconds() == tag);
        connect(item, &QAction::triggered, this, [this, tag] {
            // The delay is stored before the capture is scheduled, so the choice is also the one
            // checked next time.
            settings_.setCaptureDelaySeconds(tag);
            afterMenuCloses([this] { coordinator_.captureRegionDelayed(); });
        });
    }
}

void MenuBarController::fillEditMenu() {
    editMenu_.clear();
    const struct {
        const char* title;
        const char* mode;
    } items[] = {{"On Screen", "onScreen"}, {"In Editor Window", "afterCapture"}};
    for (const auto& entry : items) {
        QAction* item = editMenu_.addAction(entry.title);
        // The mode's raw name travels with the action and is parsed on click; a name that matches
        // no mode changes nothing.
        item->setData(QString::fromLatin1(entry.mode));
        item->setCheckable(true);
        item->setChecked(rawValue(settings_.editMode()) == entry.mode);
        connect(item, &QAction::triggered, this, [this, item] {
            if (const auto mode = fromRaw<EditMode>(item->data().toString())) settings_.setEditMode(*mode);
        });
    }
}

void MenuBarController::openFolder() {
    auto access = settings_.accessSaveDirectory();
    // Creates the folder if it is missing, so there is something to open. The access obtained
    // above is held until the file manager has been asked, then given up.
    QDir().mkpath(access.path);
    openFolderInFileManager(access.path);
    access.stop();
}

void MenuBarController::stopRecording() {
    // Does nothing when no recording is active.
    if (ActiveRecording* recording = coordinator_.recording()) recording->stop();
}

void MenuBarController::recordingChanged() {
    recordingState_ = coordinator_.recording() != nullptr;
    if (recordingState_) {
        // An open menu is closed before it is detached from the icon. The flag is already set by
        // then, so a following primary click stops the recording.
        menu_.hide();
        statusItem_.setContextMenu(nullptr);
        statusItem_.setIcon(recordingIcon());
        statusItem_.setToolTip("Stop recording");
    } else {
        statusItem_.setIcon(marqueeIcon());
        statusItem_.setToolTip("pelvane");
        statusItem_.setContextMenu(&menu_);
    }
}

void MenuBarController::onActivated(QSystemTrayIcon::ActivationReason reason) {
    // Other reasons, such as a double or middle click, are ignored.
    if (reason != QSystemTrayIcon::Trigger) return;
    if (recordingState_) {
        stopRecording();
        return;
    }
    // A primary click opens the menu, as the tray's context menu does on a secondary click.
    menu_.popup(QCursor::pos());
}

void MenuBarController::afterMenuCloses(std::function<void()> action) {
    // Waits 50 milliseconds on the event loop. With `this` as the context, the action is dropped
    // if the controller is destroyed first.
    QTimer::singleShot(50, this, std::move(action));
}

}  // namespace pelvane
