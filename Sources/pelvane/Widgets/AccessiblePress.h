#pragma once

namespace pelvane {

// A hand-drawn button that assistive tools can press. The widget that inherits this is seen as a button
// with the press action, which runs accessiblePress(): the same thing a click runs.
class AccessiblePress {
public:
    virtual ~AccessiblePress() = default;
    virtual void accessiblePress() = 0;

protected:
    // Installs the accessibility factory on first use; call from the widget's constructor.
    AccessiblePress();
};

}  // namespace pelvane
