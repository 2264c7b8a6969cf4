#pragma once

#include "Halvor/ThemeToggle.h"
#include "Models/AppSettings.h"

#include <QComboBox>
#include <QLineEdit>
#include <QString>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace pelvane {

// A pop-up menu of labels over one setting. Showing a value never writes it; a value that is not in the
// list shows no selection.
class MenuPicker : public QComboBox {
    Q_OBJECT
public:
    MenuPicker(const QString& title, QStringList labels, std::function<int()> selectedIndex,
               std::function<void(int)> choose, QWidget* parent = nullptr);
    // Shows the setting's current value.
    void refresh();

private:
    std::function<int()> selectedIndex_;
    std::function<void(int)> choose_;
};

template <typename T>
MenuPicker* menuPicker(const QString& title, Binding<T> selection, std::vector<std::pair<T, QString>> options) {
    QStringList labels;
    for (const auto& option : options) labels << option.second;
    auto values = std::make_shared<std::vector<T>>();
    for (const auto& option : options) values->push_back(option.first);
    return new MenuPicker(
        title, labels,
        [get = selection.get, values] {
            const T current = get();
            for (size_t i = 0; i < values->size(); ++i)
                if ((*values)[i] == current) return int(i);
            return -1;
        },
        [set = selection.set, values](int index) { set((*values)[size_t(index)]); });
}

// The kit's switch over a setting, named for accessibility by the row's title.
class SettingToggle : public halvor::ThemeToggle {
    Q_OBJECT
public:
    SettingToggle(const QString& title, Binding<bool> value, QWidget* parent = nullptr);
    void refresh();

private:
    Binding<bool> value_;
};

SettingToggle* toggle(const QString& title, Binding<bool> value);

// "Reset to Defaults" at the trailing edge; it does only what `action` does.
QWidget* resetButton(std::function<void()> action);

// A fixed-width text or password field writing every keystroke through.
class RowField : public QLineEdit {
    Q_OBJECT
public:
    RowField(const QString& prompt, Binding<QString> text, bool secure, qreal width, QWidget* parent = nullptr);
    void setSecure(bool secure);
    bool secure() const { return echoMode() == QLineEdit::Password; }
    void refresh();

private:
    Binding<QString> text_;
};

// Gives a standard control (pop-up, field) the theme's fill and ink, following the appearance.
void followTheme(QWidget* control);

// A binding on one keyed setting of the model.
#define PELVANE_SETTING_BINDING(settings, Type, name, Name)                              \
    (::pelvane::Binding<Type>{[s = &(settings)]() { return s->name(); },                \
                              [s = &(settings)](const Type& v) { s->set##Name(v); }})

}  // namespace pelvane
