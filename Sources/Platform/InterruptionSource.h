#pragma once

#include <QObject>
#include <memory>

namespace pelvane {

// What ends a running recording from outside: the machine going to sleep, the user session switched away,
// the screens going to sleep (the screen saver or lock), the displays' configuration changing, and a
// critical thermal state. Linux has no standard thermal signal, so the system source never reports one.
class InterruptionSource : public QObject {
    Q_OBJECT
public:
    enum class Kind { sleep, sessionResigned, screensSlept, displaysChanged, thermalCritical };

    using QObject::QObject;

    // Logind's PrepareForSleep and its session's Active property on the system bus, the screen saver's
    // ActiveChanged on the session bus, and Qt's screens. Buses that are missing are left out.
    static std::unique_ptr<InterruptionSource> system();

signals:
    void interrupted(pelvane::InterruptionSource::Kind kind);
};

}  // namespace pelvane
