#pragma once

#include "Halvor/Appearance.h"
#include "Models/AppSettings.h"
#include "Platform/UserDefaults.h"

#include <QApplication>
#include <QImage>
#include <QStringList>
#include <QTemporaryDir>
#include <QWidget>
#include <map>

namespace pelvane::test {

// A settings model over a store file of its own.
struct TempSettings {
    QTemporaryDir dir;
    UserDefaults store{dir.filePath("settings.json")};
    AppSettings settings{store, dir.filePath("autostart/pelvane.desktop")};

    // What the file holds, read back through a store of its own.
    std::map<QString, UserDefaults::Value> stored() const;
};

// The keys whose stored values differ between two reads of the file.
QStringList changedKeys(const std::map<QString, UserDefaults::Value>& before,
                        const std::map<QString, UserDefaults::Value>& after);

// The first child of a type with an accessible name.
template <typename T>
T* named(QWidget* root, const QString& name) {
    for (T* child : root->findChildren<T*>())
        if (child->accessibleName() == name) return child;
    return nullptr;
}

struct SchemeGuard {
    explicit SchemeGuard(halvor::Appearance::Scheme s) { halvor::Appearance::shared().setOverride(s); }
    ~SchemeGuard() { halvor::Appearance::shared().setOverride(std::nullopt); }
};

// Writes the widget's picture into the build tree's artifacts of the settings tests.
QImage saveArtifact(QWidget* widget, const QString& name);

}  // namespace pelvane::test
