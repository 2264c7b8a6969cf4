/*
 * Makes hand-drawn widgets pressable by assistive tools: the first AccessiblePress constructed
 * registers a factory with Qt, which wraps such widgets in an interface that forwards the press
 * action to accessiblePress().
 */
#include "Widgets/AccessiblePress.h"

#include <QAccessibleWidget>
#include <QWidget>

namespace pelvane {

namespace {

class PressableInterface : public QAccessibleWidget {
public:
    explicit PressableInterface(QWidget* widget) : QAccessibleWidget(widget, QAccessible::Button) {}

    QStringList actionNames() const override { return {pressAction()}; }

    void doAction(const QString& name) override {
        // A disabled widget ignores the press, as it would a click.
        if (name != pressAction() || !widget()->isEnabled()) return;
        if (auto* pressable = dynamic_cast<AccessiblePress*>(widget())) pressable->accessiblePress();
    }

    QStringList keyBindingsForAction(const QString&) const override { return {}; }
};

QAccessibleInterface* pressableInterface(const QString&, QObject* object) {
    auto* widget = qobject_cast<QWidget*>(object);
    if (widget && dynamic_cast<AccessiblePress*>(widget)) return new PressableInterface(widget);
    // Null leaves the object to Qt's other factories.
    return nullptr;
}

}  // namespace

AccessiblePress::AccessiblePress() {
    // The static initialiser runs once, so further widgets do not register the factory again.
    static const bool installed = [] {
        QAccessible::installFactory(pressableInterface);
        return true;
    }();
    (void)installed;
}

}  // namespace pelvane
