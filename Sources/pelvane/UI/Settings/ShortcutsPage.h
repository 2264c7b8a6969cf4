#pragma once

#include "Models/AppSettings.h"
#include "UI/Settings/SettingsPageBody.h"

#include <optional>
#include <vector>

class QLabel;

namespace pelvane {

class HotkeyRecorder;
struct HotkeyPause;

// The eleven global hotkeys and the six editor shortcuts, each on a recorder, and a reset.
class ShortcutsPage : public SettingsPageBody {
    Q_OBJECT
public:
    // `pause` (may be null) keeps the global hotkeys from taking a key while it is recorded.
    explicit ShortcutsPage(AppSettings& settings, const HotkeyPause* pause = nullptr, QWidget* parent = nullptr);

    struct Entry {
        QString group;
        QString title;
        Binding<Hotkey> binding;
        bool global;
        HotkeyRecorder* recorder = nullptr;
        QLabel* message = nullptr;  // the group's line for refusals and failed saves
    };
    // Every row in page order: Screenshot, GIF, Video, History, Editor.
    const std::vector<Entry>& entries() const { return entries_; }
    HotkeyRecorder* recorder(const QString& group, const QString& title) const;

    static QString editorTitle(EditorShortcut shortcut);
    // Why the row at `index` may not take `hotkey`: the action that already has it.
    std::optional<QString> conflict(size_t index, const Hotkey& hotkey) const;

private:
    QLabel* addGroup(const QString& title, std::vector<Entry> rows);
    void capture(size_t index, const Hotkey& hotkey);
    void reset();
    void tellIfUnsaved(QLabel* message);
    void clearMessages();

    const HotkeyPause* pause_;
    std::vector<Entry> entries_;
    std::vector<QLabel*> messages_;
};

}  // namespace pelvane
