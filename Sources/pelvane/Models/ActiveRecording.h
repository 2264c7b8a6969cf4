#pragma once

namespace pelvane {

// A running recording as the tray and start-up reach it: they can only end it.
class ActiveRecording {
public:
    virtual ~ActiveRecording() = default;
    // Ends the recording and keeps what was recorded (cancels it before capture began); once only.
    virtual void stop() = 0;
};

}  // namespace pelvane
