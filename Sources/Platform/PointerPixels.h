#pragma once

#include <QAbstractNativeEventFilter>
#include <QPointF>
#include <cstdint>
#include <deque>
#include <optional>

class QMouseEvent;

namespace pelvane {

// The X root pixel a Qt mouse event came from. Qt rounds event positions to whole points of the screen,
// so on a screen at 2x an odd pixel reads as the next even one; the server's own events carry the pixel.
// This watches them in their order and finds the one behind a Qt event by its time and its rounded
// position. Lives on the GUI thread; made on first use, so the watch starts before the events it reads.
class PointerPixels : public QAbstractNativeEventFilter {
public:
    static PointerPixels& shared();
    ~PointerPixels() override;
    PointerPixels(const PointerPixels&) = delete;
    PointerPixels& operator=(const PointerPixels&) = delete;

    // The root pixel of a press, release or move; nothing when no server event matches (a synthesised
    // event, another platform).
    std::optional<QPointF> rootPixel(const QMouseEvent& event);

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

private:
    enum class Kind { press, release, motion };
    struct Seen {
        Kind kind;
        uint32_t time;
        QPointF root;
        bool used = false;
    };

    PointerPixels();
    // The server's event with this time whose pixel Qt would round to `global` (Qt's global position):
    // the oldest unused one of the same kind, else any.
    std::optional<QPointF> match(Kind kind, uint32_t time, QPointF global);
    void record(Seen seen);

    uint8_t xinput_ = 0;
    std::deque<Seen> seen_;
};

}  // namespace pelvane
