#pragma once

#include <QWidget>
#include <functional>
#include <vector>

class QVBoxLayout;

namespace pelvane {

class AppSettings;

// The column of groups a settings page shows. Whatever the page registers with onChange runs after every
// change of a setting, wherever it was made, so the controls always show the model.
class SettingsPageBody : public QWidget {
    Q_OBJECT
public:
    explicit SettingsPageBody(AppSettings& settings, QWidget* parent = nullptr);

    void addGroup(QWidget* group);
    void onChange(std::function<void()> update);
    // Runs every registered update now.
    void refresh();

protected:
    AppSettings& settings_;

private:
    QVBoxLayout* layout_;
    std::vector<std::function<void()>> updates_;
};

}  // namespace pelvane
