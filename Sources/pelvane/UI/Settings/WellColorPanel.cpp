/*
 * Hands out one shared colour panel, either the one set from outside or a built-in Qt dialog
 * panel, and routes each colour change to the receiver of the latest open().
 */
#include "UI/Settings/WellColorPanel.h"

#include <QColorDialog>

namespace pelvane {

namespace {
WellColorPanel* installed = nullptr;
}

WellColorPanel& WellColorPanel::shared() {
    if (installed) return *installed;
    // Built on the first call that finds no replacement, and the same object is returned again
    // once a replacement is cleared.
    static ColorDialogPanel* builtIn = new ColorDialogPanel;
    return *builtIn;
}

void WellColorPanel::setShared(WellColorPanel* panel) { installed = panel; }

ColorDialogPanel::~ColorDialogPanel() { delete dialog_; }

void ColorDialogPanel::open(const QColor& color, std::function<void(const QColor&)> onChange) {
    if (!dialog_) {
        dialog_ = new QColorDialog;
        dialog_->setObjectName("pelvane.colorPanel");
        dialog_->setWindowTitle("Colours");
        dialog_->setOptions(QColorDialog::NoButtons | QColorDialog::DontUseNativeDialog);
        dialog_->setModal(false);
    }
    // The previous well lets go before the new colour is shown, so showing it reaches no one.
    QObject::disconnect(connection_);
    dialog_->setCurrentColor(color);
    // The dialog is also the context object, so deleting it ends the connection and releases the
    // stored callback.
    connection_ = QObject::connect(dialog_, &QColorDialog::currentColorChanged, dialog_,
                                   [onChange = std::move(onChange)](const QColor& c) { onChange(c); });
    dialog_->show();
    dialog_->raise();
    dialog_->activateWindow();
}

}  // namespace pelvane
