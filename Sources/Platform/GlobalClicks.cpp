/*
 * Opens an X connection of its own, asks XInput 2 for raw button presses on the root window and
 * emits a signal for those that are not scroll steps. The constructor returns at the first failed
 * step, leaving watching_ false and no notifier. Otherwise the notifier drives readEvents until
 * the connection fails.
 */
#include "Platform/GlobalClicks.h"

#include "Platform/Xcb.h"

#include <QSocketNotifier>
#include <xcb/xinput.h>

namespace pelvane {

struct GlobalClicks::State {
    xcb_connection_t* connection = nullptr;
    uint8_t opcode = 0;
};

GlobalClicks::GlobalClicks(QObject* parent) : QObject(parent), state_(new State) {
    const XcbScreen x = connectToScreen(QString());
    state_->connection = x.connection;
    xcb_connection_t* c = x.connection;
    if (xcb_connection_has_error(c) || !x.screen) return;
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_input_id);
    if (!ext || !ext->present) return;
    state_->opcode = ext->major_opcode;
    XcbReply<xcb_input_xi_query_version_reply_t> version(
        xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 2), nullptr));
    if (!version || version->major_version < 2) return;
    // The mask bits must follow the header directly in memory; the 1 is their length in 32-bit
    // words.
    struct {
        xcb_input_event_mask_t head;
        uint32_t mask;
    } mask{{XCB_INPUT_DEVICE_ALL_MASTER, 1}, XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_PRESS};
    XcbReply<xcb_generic_error_t> error(
        xcb_request_check(c, xcb_input_xi_select_events_checked(c, x.screen->root, 1, &mask.head)));
    if (error) return;
    watching_ = true;
    notifier_ = new QSocketNotifier(xcb_get_file_descriptor(c), QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &GlobalClicks::readEvents);
}

GlobalClicks::~GlobalClicks() {
    // The notifier goes first, since disconnecting closes the descriptor it watches.
    delete notifier_;
    if (state_->connection) xcb_disconnect(state_->connection);
    delete state_;
}

void GlobalClicks::readEvents() {
    xcb_connection_t* c = state_->connection;
    // Empties the queue: xcb may read several events at once, and those left over would not wake
    // the notifier.
    while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
        if ((event->response_type & 0x7f) == XCB_GE_GENERIC) {
            auto* generic = reinterpret_cast<xcb_ge_generic_event_t*>(event);
            // Extensions share the generic event type, so the opcode tells whose event this is.
            if (generic->extension == state_->opcode && generic->event_type == XCB_INPUT_RAW_BUTTON_PRESS) {
                const auto* press = reinterpret_cast<xcb_input_raw_button_press_event_t*>(event);
                const int button = int(press->detail);
                if (button < 4 || button > 7) emit pressed(button);
            }
        }
        std::free(event);
    }
    // A broken socket stays readable and would fire the notifier without end.
    if (xcb_connection_has_error(c)) notifier_->setEnabled(false);
}

}  // namespace pelvane
