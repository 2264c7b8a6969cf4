#pragma once

#include "Models/AppSettings.h"

#include <QComboBox>
#include <functional>

namespace pelvane {

// The save folder as a pop-up: the folder by name and icon, a separator, and "Other…", which asks for
// another folder. A chosen folder goes through AppSettings::setSaveDirectory.
class FolderPopUp : public QComboBox {
    Q_OBJECT
public:
    // Asks the user for a folder starting at `start`; calls back with the folder, or not at all when cancelled.
    using FolderChooser = std::function<void(QWidget* parent, const QString& start,
                                             std::function<void(const QString& folder)> chosen)>;

    FolderPopUp(AppSettings& settings, FolderChooser chooser = {}, QWidget* parent = nullptr);

    // Rebuilds the menu when the stored folder differs from the one shown.
    void refresh();
    QString currentPath() const { return currentPath_; }

    static FolderChooser fileDialogChooser();

private:
    void rebuild(const QString& path);
    void didSelect(int index);

    AppSettings& settings_;
    FolderChooser chooser_;
    QString currentPath_;
};

}  // namespace pelvane
