/*
 * Builds the list of shortcut recorders, grouped by use, and checks each new combination against
 * the others. The constructor first describes the rows as data, then turns them into widgets and
 * adds each to entries_, whose positions the recorder callbacks use from then on. The refusal
 * callback asks conflict about a combination; a captured one goes to capture, which stores it
 * through the row's binding and reports a failed save. Each group has one message label, shared by
 * refusals and save errors, and messages_ lets them all be cleared together.
 */
#include "UI/Settings/ShortcutsPage.h"

#include "Halvor/SettingsRow.h"
#include "Halvor/Theme.h"
#include "Models/Hotkey.h"
#include "Platform/KeyTable.h"
#include "Platform/UserDefaults.h"
#include "UI/Settings/HotkeyRecorder.h"
#include "UI/Settings/SettingsControls.h"

#include <QLabel>
#include <QVBoxLayout>

namespace pelvane {

namespace Theme = halvor::Theme;
namespace Tile = halvor::Theme::Tile;
using halvor::SettingsGroup;
using halvor::SettingsRow;

namespace {

struct RowSpec {
    QString title;
    std::optional<QString> hint;
    QString symbol;
    QColor tile;
    Binding<Hotkey> binding;
};

// The same key with the same ⌃⌥⇧⌘: a global grab takes it whatever else the flags say.
bool sameCombination(const Hotkey& a, const Hotkey& b) {
    // Two cleared shortcuts never count as equal, so several rows can be unset at once. Masking
    // both sides drops the flag bits outside shortcutMask, which may differ between two records of
    // the same keys.
    return !a.isUnset() && !b.isUnset() && a.keyCode == b.keyCode &&
           (a.modifierFlagsRaw & KeyTable::shortcutMask) == (b.modifierFlagsRaw & KeyTable::shortcutMask);
}

}  // namespace

QString ShortcutsPage::editorTitle(EditorShortcut shortcut) {
    switch (shortcut) {
    case EditorShortcut::copy: return "Copy to clipboard";
    case EditorShortcut::save: return "Save to disk";
    case EditorShortcut::upload: return "Upload";
    case EditorShortcut::undo: return "Undo";
    case EditorShortcut::redo: return "Redo";
    case EditorShortcut::text: return "Text tool";
    }
    return {};
}

ShortcutsPage::ShortcutsPage(AppSettings& settings, const HotkeyPause* pause, QWidget* parent)
    : SettingsPageBody(settings, parent), pause_(pause) {
    const auto global = [](const QString& title, std::optional<QString> hint, const QString& symbol,
                           const QColor& tile, Binding<Hotkey> binding) {
        // The flag marks the row as global; editor rows below carry false. The recorder receives
        // it inverted.
        return std::pair<RowSpec, bool>{RowSpec{title, std::move(hint), symbol, tile, std::move(binding)}, true};
    };
    std::vector<std::pair<QString, std::vector<std::pair<RowSpec, bool>>>> groups;
    groups.push_back(
        {"Screenshot",
         {global("Region",
                 QString("Works in any app. Click, then press your shortcut. Esc clears. For a key your desktop "
                         "already uses, such as Print, first turn off its own in its keyboard shortcut settings."),
                 "viewfinder", Tile::blue(), PELVANE_SETTING_BINDING(settings, Hotkey, hotkeyRegion, HotkeyRegion)),
          global("Window",
                 QString("Click a window to capture it on its own. Hold %1 when you click to switch the background.")
                     .arg(Hotkey::modifierName(KeyTable::shiftFlag)),
                 "macwindow", Tile::orange(), PELVANE_SETTING_BINDING(settings, Hotkey, hotkeyWindow, HotkeyWindow)),
          global("All displays", QString("The selection can span every display."), "rectangle.split.3x1",
                 Tile::purple(), PELVANE_SETTING_BINDING(settings, Hotkey, hotkeyAllDisplays, HotkeyAllDisplays)),
          global("Text",
                 QString("Drag over text or a QR code and it's copied. Read on this computer; nothing is sent "
                         "anywhere."),
                 "text.viewfinder", Tile::green(), PELVANE_SETTING_BINDING(settings, Hotkey, hotkeyText, HotkeyText))}});
    // GIF and Video differ only in their three bindings.
    const auto recording = [&global](Binding<Hotkey> area, Binding<Hotkey> window, Binding<Hotkey> screen) {
        return std::vector<std::pair<RowSpec, bool>>{
            global("Record region", QString("Press again to stop."), "viewfinder", Tile::red(), std::move(area)),
            global("Record window", QString("Click a window to record it. Press again to stop."), "macwindow",
                   Tile::red(), std::move(window)),
            global("Record screen", QString("Records the display under the pointer. Press again to stop."),
                   "display", Tile::red(), std::move(screen)),
        };
    };
    groups.push_back({"GIF", recording(PELVANE_SETTING_BINDING(settings, Hotkey, hotkeyGIF, HotkeyGIF),
                                       PELVANE_SETTING_BINDING(settings, Hotkey, hotkeyGIFWindow, HotkeyGIFWindow),
                                       PELVANE_SETTING_BINDING(settings, Hotkey, hotkeyGIFScreen, HotkeyGIFScreen))});
    groups.push_back({"Video", recording(PELVANE_SETTING_BINDING(settings, Hotkey, hotkeyVideo, HotkeyVideo),
                                         PELVANE_SETTING_BINDING(settings, Hotkey, hotkeyVideoWindow, HotkeyVideoWindow),
                                         PELVANE_SETTING_BINDING(settings, Hotkey, hotkeyVideoScreen, HotkeyVideoScreen))});
    groups.push_back({"History",
                      {global("Capture history", QString("Opens your recent captures at the edge of the screen."),
                              "clock.arrow.circlepath", Tile::blue(),
                              PELVANE_SETTING_BINDING(settings, Hotkey, hotkeyHistory, HotkeyHistory))}});
    // The rows come from the enum itself, so a new EditorShortcut appears here at once, but
    // without a title until editorTitle has a case for it.
    std::vector<std::pair<RowSpec, bool>> editor;
    // A plain keyboard: the editor's keys are Ctrl, Alt and plain keys here, and there is no ⌘ key.
    for (EditorShortcut shortcut : allCases<EditorShortcut>())
        editor.push_back({RowSpec{editorTitle(shortcut), std::nullopt, "keyboard.fill", Tile::gray(),
                                  settings.binding(shortcut)},
                          false});
    groups.push_back({"Editor", std::move(editor)});

    for (auto& [title, rows] : groups) {
        auto* group = new SettingsGroup(title);
        auto* message = new QLabel;
        message->setObjectName("shortcutMessage");
        message->setFont(Theme::caption());
        message->setWordWrap(true);
        message->setContentsMargins(14, 0, 14, 0);
        Theme::setInk(message, Theme::Token::danger);
        message->hide();
        messages_.push_back(message);
        for (auto& [shortcut, isGlobal] : rows) {
            // The position the new entry will have once it is added below. The callbacks hold it
            // by value, since a reference into entries_ would dangle when the vector grows;
            // entries must therefore never be removed or reordered.
            const size_t index = entries_.size();
            auto* recorder = new HotkeyRecorder(!isGlobal, pause_);
            recorder->setFixedSize(150, 26);
            // The group is part of the name because GIF and Video have rows with the same titles.
            recorder->setAccessibleName(title + " " + shortcut.title);
            // The constructor does not call refresh, so the stored key is shown here; the update
            // registered at the end covers later changes.
            recorder->setHotkey(shortcut.binding.get());
            recorder->onCapture = [this, index](const Hotkey& hotkey) { capture(index, hotkey); };
            recorder->refusal = [this, index](const Hotkey& hotkey) { return conflict(index, hotkey); };
            connect(recorder, &HotkeyRecorder::recordingChanged, this, [this](bool on) {
                // Starting to record in one row clears the messages of every group, not just its
                // own.
                if (on) clearMessages();
            });
            connect(recorder, &HotkeyRecorder::refused, message, [message](const QString& reason) {
                message->setText(reason);
                message->show();
            });
            auto* row = new SettingsRow(shortcut.symbol, shortcut.tile, shortcut.title, shortcut.hint, recorder);
            group->addRow(row);
            entries_.push_back(Entry{title, shortcut.title, shortcut.binding, isGlobal, recorder, message});
        }
        // The wrapper keeps a message 6 pixels under its own group, while the page spaces its
        // blocks by 18.
        auto* block = new QWidget(this);
        auto* column = new QVBoxLayout(block);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(6);
        column->addWidget(group);
        column->addWidget(message);
        SettingsPageBody::addGroup(block);
    }

    auto* note = new QLabel("Editor shortcuts work while the capture overlay is open. A single key, like T, works "
                            "while you aren't typing text.");
    note->setWordWrap(true);
    note->setFont(Theme::caption());
    Theme::setInk(note, Theme::Token::inkSecondary);
    SettingsPageBody::addGroup(note);
    auto* reset = resetButton([this] { this->reset(); });
    reset->setObjectName("resetShortcuts");
    SettingsPageBody::addGroup(reset);

    onChange([this] {
        // Neither reset nor capture sets a recorder's key itself, so a changed setting reaches the
        // recorders through this update.
        for (const Entry& entry : entries_) entry.recorder->setHotkey(entry.binding.get());
    });
}

// Both parts are needed, as "Record region" is in GIF and in Video. An unknown pair gives null.
HotkeyRecorder* ShortcutsPage::recorder(const QString& group, const QString& title) const {
    for (const Entry& entry : entries_)
        if (entry.group == group && entry.title == title) return entry.recorder;
    return nullptr;
}

// Global and editor rows are checked against one another too, in entry order. If Region, entry 0,
// already holds the combination tried on Video's "Record screen", entry 9, the loop stops at 0 and
// the reason names “Region” (Screenshot). A row skips itself, so its own present combination is no
// conflict, and an unset hotkey matches nothing.
std::optional<QString> ShortcutsPage::conflict(size_t index, const Hotkey& hotkey) const {
    for (size_t i = 0; i < entries_.size(); ++i) {
        if (i == index || !sameCombination(entries_[i].binding.get(), hotkey)) continue;
        // The three-argument arg fills the places in one pass, so a percent sign followed by a
        // digit in a key's name is not taken for a place.
        return QString("%1 is already the shortcut for “%2” (%3). Choose another, or press Esc to clear this one.")
            .arg(hotkey.displayString(), entries_[i].title, entries_[i].group);
    }
    return std::nullopt;
}

void ShortcutsPage::capture(size_t index, const Hotkey& hotkey) {
    // Old messages go first, so that an earlier refusal does not stand beside the shortcut now
    // stored.
    clearMessages();
    entries_[index].binding.set(hotkey);
    tellIfUnsaved(entries_[index].message);
}

void ShortcutsPage::reset() {
    clearMessages();
    settings_.resetShortcuts();
    // messages_ follows the order of the groups. The constructor adds five of them, Editor last,
    // so back() exists and is the Editor label.
    tellIfUnsaved(messages_.back());  // the line above the button
}

void ShortcutsPage::tellIfUnsaved(QLabel* message) {
    // One edit, not a stream of them: written now so that a failure shows beside the shortcut.
    settings_.store().flush();
    // Read after the flush, because before it the store could only tell of earlier writes.
    const auto error = settings_.store().lastWriteError();
    if (!error) return;
    // The shortcut works now; only keeping it failed.
    message->setText(QString("The shortcut couldn't be saved, so it lasts only until pelvane quits: %1").arg(*error));
    message->show();
}

void ShortcutsPage::clearMessages() {
    for (QLabel* message : messages_) {
        message->clear();
        message->hide();
    }
}

}  // namespace pelvane
