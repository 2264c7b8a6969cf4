/*
 * Shows the save folder as the first entry of a combo box and lets the user replace it through a
 * chooser callback. rebuild() writes the entries and notes the path in currentPath_; refresh()
 * runs it again only when the stored path no longer matches. Picking "Other…" leads to
 * didSelect(), which hands over to the chooser, and the answer comes back through a callback that
 * stores the folder and rebuilds the entries.
 */
#include "UI/Settings/FolderPopUp.h"

#include "UI/Settings/SettingsControls.h"

#include <QDir>
#include <QFileDialog>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QPointer>
#include <QSignalBlocker>

namespace pelvane {

namespace {
constexpr int folderTag = 0;
constexpr int otherTag = 1;
}  // namespace

FolderPopUp::FolderPopUp(AppSettings& settings, FolderChooser chooser, QWidget* parent)
    : QComboBox(parent), settings_(settings), chooser_(chooser ? std::move(chooser) : fileDialogChooser()) {
    setAccessibleName("Save to");
    setSizeAdjustPolicy(QComboBox::AdjustToContents);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setIconSize(QSize(16, 16));
    followTheme(this);
    rebuild(settings_.saveDirectoryPath());
    connect(this, &QComboBox::activated, this, &FolderPopUp::didSelect);
}

FolderPopUp::FolderChooser FolderPopUp::fileDialogChooser() {
    return [](QWidget* parent, const QString& start, std::function<void(const QString&)> chosen) {
        // Window-modal and asynchronous: the event loop keeps running while the dialog is up.
        auto* dialog = new QFileDialog(parent ? parent->window() : nullptr, QString(), start);
        // open() returns at once and no caller keeps the pointer, so the dialog deletes itself
        // when it closes.
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->setFileMode(QFileDialog::Directory);
        dialog->setOption(QFileDialog::ShowDirsOnly);
        dialog->setLabelText(QFileDialog::Accept, "Choose");
        QObject::connect(dialog, &QFileDialog::fileSelected, dialog, [chosen](const QString& folder) {
            if (!folder.isEmpty()) chosen(folder);
        });
        dialog->open();
    };
}

void FolderPopUp::refresh() {
    const QString path = settings_.saveDirectoryPath();
    if (path != currentPath_) rebuild(path);
}

void FolderPopUp::rebuild(const QString& path) {
    const QSignalBlocker block(this);
    currentPath_ = path;
    clear();
    const QFileInfo info(path);
    QString name = QFileInfo(QDir::cleanPath(path)).fileName();
    // A root such as "/" has no last component and is shown as the whole path. cleanPath() comes
    // first because "/home/Shots/" with its trailing slash would also give an empty name.
    if (name.isEmpty()) name = QDir::cleanPath(path);
    static QFileIconProvider icons;
    const QIcon icon = info.exists() ? icons.icon(info) : icons.icon(QFileIconProvider::Folder);
    addItem(icon, name, folderTag);
    setItemData(0, path, Qt::ToolTipRole);
    insertSeparator(1);
    addItem("Other…", otherTag);
    setCurrentIndex(0);
    setToolTip(path);
    adjustSize();
}

void FolderPopUp::didSelect(int index) {
    // An item without data gives 0 here, the same as folderTag, so only "Other…" goes on.
    if (itemData(index).toInt() != otherTag) return;
    {
        // Puts the folder back as the current entry before asking: a cancelled chooser never calls
        // back, and "Other…" would stay on show.
        const QSignalBlocker block(this);
        setCurrentIndex(0);
    }
    QPointer<FolderPopUp> self(this);
    chooser_(this, currentPath_, [self](const QString& folder) {
        if (!self) return;
        self->settings_.setSaveDirectory(folder);
        self->rebuild(folder);
    });
}

}  // namespace pelvane
