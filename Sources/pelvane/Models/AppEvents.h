#pragma once

#include <QObject>

namespace pelvane {

// The five in-process notifications. Every poster runs on the GUI thread; posting with no observer
// does nothing.
class AppEvents : public QObject {
    Q_OBJECT
public:
    static AppEvents& shared();

    static constexpr const char* hotkeyWillFireName = "com.tallowin.pelvane.hotkeyWillFire";
    static constexpr const char* recordingChangedName = "com.tallowin.pelvane.recordingChanged";
    static constexpr const char* overlayDidPresentName = "com.tallowin.pelvane.overlayDidPresent";
    static constexpr const char* overlayDidDismissName = "com.tallowin.pelvane.overlayDidDismiss";
    static constexpr const char* overlayEscapeName = "com.tallowin.pelvane.overlayEscape";

signals:
    void hotkeyWillFire();
    void recordingChanged();
    void overlayDidPresent();
    void overlayDidDismiss();
    void overlayEscape();

private:
    AppEvents() = default;
};

}  // namespace pelvane
