#pragma once

#include <QColor>
#include <QColorDialog>
#include <QMetaObject>
#include <QPointer>
#include <functional>


namespace pelvane {

// The non-modal colour panel that the settings' colour wells open. Each open hands the panel to one receiver:
// changes reach only the well that opened it last.
class WellColorPanel {
public:
    virtual ~WellColorPanel() = default;

    // Shows the panel on `color`; from now on the user's changes go to `onChange` and nowhere else.
    virtual void open(const QColor& color, std::function<void(const QColor&)> onChange) = 0;

    static WellColorPanel& shared();
    // Replaces the shared panel (start-up wiring); null restores the built-in one.
    static void setShared(WellColorPanel* panel);
};

// The built-in panel: a Qt colour dialog kept for the life of the process.
class ColorDialogPanel : public WellColorPanel {
public:
    ~ColorDialogPanel() override;
    void open(const QColor& color, std::function<void(const QColor&)> onChange) override;
    QColorDialog* dialog() const { return dialog_; }

private:
    QPointer<QColorDialog> dialog_;
    QMetaObject::Connection connection_;
};

}  // namespace pelvane
