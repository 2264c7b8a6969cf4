/*
 * Joins the settings shell to the router that holds the selected tab. A request from the shell
 * only sets the router's page; the router's signal then comes back to set the shell's selection
 * and the window title, so selections made elsewhere take the same path. Ids pass between the two
 * as the raw names of the tabs.
 */
#include "UI/Settings/SettingsView.h"

#include "Halvor/Theme.h"
#include "UI/Settings/SettingsPages.h"
#include "UI/Settings/SettingsRouter.h"

#include <QVBoxLayout>

namespace pelvane {

namespace Tile = halvor::Theme::Tile;

const std::vector<halvor::SettingsPage>& SettingsView::pages() {
    // The order must match the SettingsTab enumerators, because page() uses the enum value as an
    // index: appearance is fifth in both, so index 4. Each first string must equal the tab's raw
    // name, or fromRaw would not find the tab and the page would have no content.
    static const std::vector<halvor::SettingsPage> list = {
        {"general", "General", "Startup, saving and sounds.", "gearshape.fill", Tile::gray(), true, false},
        {"screenshots", "Screenshots", "Capturing an area or a window, and editing it.", "camera.viewfinder",
         Tile::blue(), true, true},
        {"recording", "Recording", "GIFs and videos of part of the screen.", "record.circle", Tile::red(), true,
         false},
        {"history", "History", "Your recent captures, kept in your save folder.", "clock.arrow.circlepath",
         Tile::teal(), true, false},
        {"appearance", "Appearance", "Colours of the overlay, toolbar and pen.", "paintpalette.fill",
         Tile::purple(), true, true},
        {"shortcuts", "Shortcuts", "Global capture keys and editor tools.", "keyboard.fill", Tile::blue(), true,
         false},
        {"cloud", "Cloud", "Upload captures and copy a link.", "icloud.and.arrow.up.fill", Tile::teal(), true,
         false},
        {"updates", "Updates", "pelvane updates itself, quietly.", "arrow.down.circle.fill", Tile::green(), true,
         true},
        {"about", "About", "The app, its version and where to find more.", "info.circle.fill", Tile::orange(),
         false, false},
    };
    return list;
}

const halvor::SettingsPage& SettingsView::page(SettingsTab tab) { return pages()[static_cast<size_t>(tab)]; }

SettingsView::SettingsView(AppSettings& settings, SettingsRouter& router, QWidget* parent,
                           const HotkeyPause* hotkeyPause)
    : QWidget(parent), router_(router) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    shell_ = new halvor::SettingsShell(
        "pelvane", pages(),
        [&settings, &router, hotkeyPause](const QString& id) -> QWidget* {
            // An id that names no tab yields no widget instead of reaching the switch in
            // makeSettingsPage.
            const auto tab = fromRaw<SettingsTab>(id);
            return tab ? makeSettingsPage(*tab, {settings, router, hotkeyPause}) : nullptr;
        },
        nullptr, this);
    layout->addWidget(shell_);
    connect(shell_, &halvor::SettingsShell::selectionRequested, this, [this](const QString& id) {
        if (const auto tab = fromRaw<SettingsTab>(id)) router_.setPage(*tab);
    });
    connect(&router_, &SettingsRouter::pageChanged, this, &SettingsView::showPage);
    // The router may already hold a page chosen before this view existed, and it sends no signal
    // for that.
    showPage(router_.page());
}

void SettingsView::showPage(SettingsTab tab) {
    shell_->setSelection(rawValue(tab));
    // A view without a parent is its own window, so there is no host to name yet; showEvent sets
    // the title later.
    if (window() != this) window()->setWindowTitle(page(tab).title);
}

void SettingsView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The window takes the page's title once the view sits in it.
    if (window() != this) window()->setWindowTitle(page(router_.page()).title);
}

}  // namespace pelvane
