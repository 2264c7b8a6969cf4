/*
 * Remembers the X server's pointer events as they pass by and looks one up again when a Qt mouse
 * event needs its root pixel. The native event filter decodes button and motion events and appends
 * them to a short queue. Later rootPixel turns the Qt event's type into a kind and has match
 * search that queue by time and position. A lookup succeeds only if the filter saw the server's
 * event first and the queue has not dropped it since.
 */
#include "Platform/PointerPixels.h"

#include "Platform/ScreenSpace.h"

#include <QGuiApplication>
#include <QMouseEvent>
#include <QScreen>
#include <cmath>
#include <xcb/xcb.h>
#include <xcb/xinput.h>

namespace pelvane {

namespace {

// Enough for the events queued between two passes of the event loop.
constexpr size_t kept = 256;

// Where Qt puts a root pixel in its global coordinates: the screen holding it, its origin kept in pixels
// and the offset divided by its scale. Nothing off every screen.
std::optional<QPointF> qtGlobal(QPointF root) {
    for (const QScreen* screen : QGuiApplication::screens()) {
        const QRectF pixels = ScreenSpace::pixelGeometry(screen);
        if (!pixels.contains(root)) continue;
        const double scale = screen->devicePixelRatio() > 0 ? screen->devicePixelRatio() : 1;
        // With a screen at 2x whose origin is 0 in both systems, root pixel 101 becomes 50.5.
        return QPointF(screen->geometry().topLeft()) + (root - pixels.topLeft()) / scale;
    }
    return std::nullopt;
}

// Qt's whole-point rounding of `exact` can give `rounded`.
bool roundsTo(QPointF exact, QPointF rounded) {
    // A value of 50.5 has to accept both 50 and 51, so the limit is a full half; the tiny margin
    // absorbs floating-point error.
    constexpr double half = 0.5 + 1e-6;
    return std::abs(exact.x() - rounded.x()) <= half && std::abs(exact.y() - rounded.y()) <= half;
}

}  // namespace

PointerPixels& PointerPixels::shared() {
    // Nothing deletes the instance, so no destructor runs for it at exit.
    static PointerPixels* instance = new PointerPixels;
    return *instance;
}

PointerPixels::PointerPixels() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    // Without an X11 connection no filter is installed, the queue stays empty and rootPixel finds
    // nothing.
    if (!x11 || !x11->connection()) return;
    if (const xcb_query_extension_reply_t* ext = xcb_get_extension_data(x11->connection(), &xcb_input_id);
        ext && ext->present)
        xinput_ = ext->major_opcode;
    qGuiApp->installNativeEventFilter(this);
}

PointerPixels::~PointerPixels() {
    if (qGuiApp) qGuiApp->removeNativeEventFilter(this);
}

void PointerPixels::record(Seen seen) {
    seen_.push_back(seen);
    while (seen_.size() > kept) seen_.pop_front();
}

// Returns false on every path, so Qt still handles each event itself.
bool PointerPixels::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
    if (eventType != "xcb_generic_event_t") return false;
    auto* event = static_cast<xcb_generic_event_t*>(message);
    // The top bit marks an event sent by a client with SendEvent; it is masked off so that the
    // type compares equal either way.
    const uint8_t type = event->response_type & 0x7f;
    if (type == XCB_GE_GENERIC) {
        auto* generic = reinterpret_cast<xcb_ge_generic_event_t*>(event);
        // Zero means XInput was not found. Other extensions use the same generic type, and their
        // events must not be read with XInput's layout.
        if (!xinput_ || generic->extension != xinput_) return false;
        Kind kind;
        switch (generic->event_type) {
        case XCB_INPUT_BUTTON_PRESS: kind = Kind::press; break;
        case XCB_INPUT_BUTTON_RELEASE: kind = Kind::release; break;
        case XCB_INPUT_MOTION: kind = Kind::motion; break;
        default: return false;
        }
        // Press, release and motion share one layout; root positions are 16.16 fixed point.
        const auto* pointer = reinterpret_cast<xcb_input_button_press_event_t*>(event);
        record({kind, pointer->time, QPointF(pointer->root_x / 65536.0, pointer->root_y / 65536.0)});
        return false;
    }
    if (type == XCB_BUTTON_PRESS || type == XCB_BUTTON_RELEASE || type == XCB_MOTION_NOTIFY) {
        // The core events share the button press's layout.
        const auto* pointer = reinterpret_cast<xcb_button_press_event_t*>(event);
        const Kind kind = type == XCB_BUTTON_PRESS ? Kind::press : type == XCB_BUTTON_RELEASE ? Kind::release : Kind::motion;
        record({kind, pointer->time, QPointF(pointer->root_x, pointer->root_y)});
    }
    return false;
}

std::optional<QPointF> PointerPixels::match(Kind kind, uint32_t time, QPointF global) {
    // The search runs from oldest to newest. Used events stay in the queue as a fallback, so a
    // second question about the same Qt event still gets a pixel; among several fallbacks the
    // newest wins.
    Seen* any = nullptr;
    for (Seen& seen : seen_) {
        if (seen.time != time) continue;
        const auto mapped = qtGlobal(seen.root);
        if (!mapped || !roundsTo(*mapped, global)) continue;
        if (seen.kind == kind && !seen.used) {
            seen.used = true;
            return seen.root;
        }
        any = &seen;
    }
    if (any) return any->root;
    return std::nullopt;
}

std::optional<QPointF> PointerPixels::rootPixel(const QMouseEvent& event) {
    Kind kind;
    switch (event.type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick: kind = Kind::press; break;
    case QEvent::MouseButtonRelease: kind = Kind::release; break;
    case QEvent::MouseMove: kind = Kind::motion; break;
    default: return std::nullopt;
    }
    // X server times are 32 bits wide, so Qt's 64-bit timestamp is cut to that width before
    // comparing.
    return match(kind, static_cast<uint32_t>(event.timestamp()), event.globalPosition());
}

}  // namespace pelvane
