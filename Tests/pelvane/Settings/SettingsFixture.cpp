/*
 * Reads a settings store back from its file, compares two such readings key by key, and saves
 * pictures of widgets. A test calls stored() before and after an action and hands both maps to
 * changedKeys() to learn what the action wrote.
 */
#include "SettingsFixture.h"

#include "Support/TestEnvironment.h"

#include <QDir>
#include <set>

namespace pelvane::test {

std::map<QString, UserDefaults::Value> TempSettings::stored() const {
    UserDefaults reader(store.filePath());
    std::map<QString, UserDefaults::Value> out;
    for (const QString& key : reader.keys())
        if (const auto value = reader.object(key)) out.emplace(key, *value);
    return out;
}

QStringList changedKeys(const std::map<QString, UserDefaults::Value>& before,
                        const std::map<QString, UserDefaults::Value>& after) {
    // The union of both key sets makes added and removed keys count as changes, and the ordered
    // set gives them back sorted.
    std::set<QString> keys;
    for (const auto& [key, value] : before) keys.insert(key);
    for (const auto& [key, value] : after) keys.insert(key);
    QStringList out;
    for (const QString& key : keys) {
        const auto a = before.find(key), b = after.find(key);
        if (a == before.end() || b == after.end() || !(a->second == b->second)) out << key;
    }
    return out;
}

QImage saveArtifact(QWidget* widget, const QString& name) {
    const QString folder = binaryDir() + "/Tests/pelvane/Settings/artifacts";
    QDir().mkpath(folder);
    const QImage image = widget->grab().toImage();
    image.save(folder + "/" + name);
    return image;
}

}  // namespace pelvane::test
