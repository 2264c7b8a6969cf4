#pragma once

#include "Models/RawEnum.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <cstdint>
#include <map>
#include <optional>

namespace pelvane {

// One key combination: a positional virtual key code and the raw modifier-flag bits.
struct Hotkey {
    static constexpr uint16_t unsetKeyCode = 0xFFFF;

    uint16_t keyCode = unsetKeyCode;
    uint64_t modifierFlagsRaw = 0;

    static Hotkey unset() { return {}; }
    bool isUnset() const { return keyCode == unsetKeyCode; }

    // "—" when unset, else the combination as this desktop writes it ("Ctrl+Shift+2"): Qt's native text of
    // the key and the flags that a shortcut matches on.
    QString displayString() const;
    // One modifier flag on its own as displayString names it ("Ctrl", "Shift").
    static QString modifierName(uint64_t flag);
    // The character a menu item shows for the key, or nothing.
    std::optional<QString> menuKeyEquivalent() const;
    static QString keyName(uint16_t keyCode);

    // {"keyCode": 0-65535, "modifierFlagsRaw": non-negative integer}; extra members are ignored.
    QJsonObject toJson() const;
    static std::optional<Hotkey> fromJson(const QJsonValue& value);
    QByteArray toJsonData() const;
    static std::optional<Hotkey> fromJsonData(const QByteArray& data);

    bool operator==(const Hotkey&) const = default;
};

PELVANE_RAW_ENUM(EditorShortcut, copy, save, upload, undo, redo, text)

Hotkey defaultHotkey(EditorShortcut shortcut);
using EditorShortcutMap = std::map<EditorShortcut, Hotkey>;
EditorShortcutMap defaultEditorShortcuts();

}  // namespace pelvane
