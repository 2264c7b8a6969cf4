#include "Models/AppSettings.h"
#include "Models/Hotkey.h"
#include "Services/Updates/ReleaseNotes.h"

#include <gtest/gtest.h>

#include <QRegularExpression>

using namespace pelvane;

// Every key combination the version history names is the one that does that job by default today.
TEST(ReleaseNotes, EveryKeyNamedIsTheDefaultForItsJob) {
    const auto key = [](const Hotkey& hotkey) { return hotkey.displayString(); };
    // A note that holds `lead` names `keys` right after it.
    struct Named {
        QString lead;
        QString keys;
    };
    const Named named[] = {
        {"Capture text from anywhere on screen with ", key(AppSettings::defaultHotkeyText())},
        {"Record the screen as a video with ", key(AppSettings::defaultHotkeyVideo())},
        {"Capture a single window with ", key(AppSettings::defaultHotkeyWindow())},
        {"The history panel opens with ", key(AppSettings::defaultHotkeyHistory())},
        {"Copying a capture with ", key(defaultHotkey(EditorShortcut::copy))},
        {"Undo and redo every change with ",
         key(defaultHotkey(EditorShortcut::undo)) + " and " + key(defaultHotkey(EditorShortcut::redo))},
        // The Text tool's key today, then the one it replaced.
        {key(defaultHotkey(EditorShortcut::text)) + " picks the Text tool (it was ", "Ctrl+T"},
    };
    ASSERT_EQ(key(AppSettings::defaultHotkeyText()), "Ctrl+Alt+Shift+2");

    static const QRegularExpression combination(R"((?:(?:Ctrl|Alt|Shift|Super)\+)+\w+)");
    int checked = 0;
    for (const auto& [version, notes] : ReleaseNotes::notes())
        for (const QString& note : notes) {
            SCOPED_TRACE((version + ": " + note).toStdString());
            // Every combination in the note lies inside the keys that some lead introduces.
            std::vector<std::pair<qsizetype, qsizetype>> covered;
            for (const Named& n : named)
                if (const qsizetype at = note.indexOf(n.lead); at >= 0) {
                    EXPECT_TRUE(note.mid(at + n.lead.size()).startsWith(n.keys)) << "want " << n.keys.toStdString();
                    covered.emplace_back(at + n.lead.size(), at + n.lead.size() + n.keys.size());
                    ++checked;
                }
            for (auto it = combination.globalMatch(note); it.hasNext();) {
                const QRegularExpressionMatch match = it.next();
                const bool known = std::any_of(covered.begin(), covered.end(), [&](const auto& range) {
                    return match.capturedStart() >= range.first && match.capturedEnd() <= range.second;
                });
                EXPECT_TRUE(known) << match.captured().toStdString() << " is named for a job this test does not know";
            }
        }
    EXPECT_EQ(checked, int(std::size(named))) << "a note this test checks has gone or changed its words";
}
