/*
 * Copies one window's pixels from the X server into a QImage. A grab finds the root's child above
 * the window, has the server draw it off screen, lets repainting settle, names the resulting
 * pixmap and reads the part the user sees in strips; without Composite it reads that rectangle
 * from the root instead. The State holds the connection and what the constructor learned about the
 * extensions, and its WindowList supplies the visible rectangle. The redirect is undone before the
 * grab returns.
 */
#include "Platform/WindowGrabber.h"
#include "Platform/Xcb.h"

#include <QThread>
#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>

namespace pelvane {

namespace {

template <typename T>
using Reply = XcbReply<T>;

// After a fresh redirect the client repaints what the pixmap lacks (covered parts); the grab waits until
// the window has been quiet this long, and never longer than the limit.
constexpr auto quietTime = std::chrono::milliseconds(30);
constexpr auto repaintLimit = std::chrono::milliseconds(300);
// Rows per GetImage request, so no single reply grows without bound.
constexpr int maxBytesPerRequest = 8 << 20;

}  // namespace

struct WindowGrabber::State {
    xcb_connection_t* connection = nullptr;
    xcb_window_t root = 0;
    QRect rootRect;
    bool composite = false;
    bool damage = false;
    // The server assigns extension event numbers at run time; the Damage notify code is added to
    // this base to recognise its events.
    uint8_t damageEvent = 0;
    std::unique_ptr<WindowList> list;

    // The root's child that holds `window` (the window manager's frame), or 0 when the window is gone.
    xcb_window_t topLevel(xcb_window_t window) {
        xcb_window_t current = window;
        // Climbs one parent per round trip. For a client inside a frame inside the root, the first
        // reply names the frame and the second names the root, so the frame is returned. The bound
        // ends the climb if the tree keeps changing underneath.
        for (int depth = 0; depth < 64; ++depth) {
            Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(connection, xcb_query_tree(connection, current), nullptr));
            if (!tree) return 0;
            if (tree->parent == root || tree->parent == XCB_WINDOW_NONE) return current;
            current = tree->parent;
        }
        return 0;
    }

    // Reads `rect` of a drawable of the given depth in strips; a null image when a request fails.
    QImage read(xcb_drawable_t drawable, const QRect& rect, uint8_t depth, QString* error) {
        // Both formats take 32 bits per pixel, which lets the copy below move whole words whatever
        // the depth.
        QImage image(rect.size(), depth == 32 ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32);
        if (image.isNull()) {
            if (error) *error = QStringLiteral("no memory for %1x%2 pixels").arg(rect.width()).arg(rect.height());
            return QImage();
        }
        // At a width of 1920 a row takes 7680 bytes, so a strip holds 1092 rows and an image 2160
        // rows high needs two requests, of 1092 and 1068 rows. The outer maximum keeps the loop
        // advancing when a single row exceeds the limit.
        const int rowsPerStrip = std::max(1, maxBytesPerRequest / std::max(1, rect.width() * 4));
        for (int y = 0; y < rect.height(); y += rowsPerStrip) {
            const int rows = std::min(rowsPerStrip, rect.height() - y);
            xcb_generic_error_t* failure = nullptr;
            Reply<xcb_get_image_reply_t> reply(xcb_get_image_reply(
                connection,
                xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, int16_t(rect.x()), int16_t(rect.y() + y),
                              uint16_t(rect.width()), uint16_t(rows), ~0u),
                &failure));
            if (!reply) {
                if (error) *error = QStringLiteral("GetImage failed (X error %1)").arg(failure ? failure->error_code : 0);
                std::free(failure);
                return QImage();
            }
            const int length = xcb_get_image_data_length(reply.get());
            // The copy reads width times rows words from the reply, so a shorter one, as from a
            // 16-bit screen, must be refused first.
            if (length < rect.width() * rows * 4) {
                if (error) *error = QStringLiteral("GetImage returned %1 bytes per pixel row set, not 32-bit pixels").arg(length);
                return QImage();
            }
            const auto* data = reinterpret_cast<const uint32_t*>(xcb_get_image_data(reply.get()));
            // At depth 24 the top byte of a pixel carries no meaning, so it is forced to opaque;
            // at depth 32 it is the alpha and stays as read.
            const uint32_t fill = depth == 32 ? 0 : 0xff000000u;
            for (int row = 0; row < rows; ++row) {
                auto* out = reinterpret_cast<uint32_t*>(image.scanLine(y + row));
                const uint32_t* in = data + size_t(row) * size_t(rect.width());
                for (int x = 0; x < rect.width(); ++x) out[x] = in[x] | fill;
            }
        }
        return image;
    }

    // Waits until the redirected window has stopped repainting.
    void awaitRepaint(xcb_window_t window) {
        // Without the Damage extension repaints can't be observed, so the grab goes on at once.
        if (!damage) return;
        const xcb_damage_damage_t id = xcb_generate_id(connection);
        // Raw rectangles report each piece of drawing as it happens; the non-empty level would
        // stay silent after the first until the damage was subtracted.
        xcb_damage_create(connection, id, window, XCB_DAMAGE_REPORT_LEVEL_RAW_RECTANGLES);
        xcb_flush(connection);
        using Clock = std::chrono::steady_clock;
        const auto start = Clock::now();
        auto last = start;
        // A window that last draws 50 ms in is let go at about 80 ms; one that draws without pause
        // is let go at about 300 ms.
        while (Clock::now() - last < quietTime && Clock::now() - start < repaintLimit) {
            while (xcb_generic_event_t* event = xcb_poll_for_event(connection)) {
                if ((event->response_type & 0x7f) == damageEvent + XCB_DAMAGE_NOTIFY) last = Clock::now();
                std::free(event);
            }
            QThread::msleep(5);
        }
        xcb_damage_destroy(connection, id);
    }
};

WindowGrabber::WindowGrabber(const QString& display) : state_(std::make_unique<State>()) {
    const XcbScreen x = connectToScreen(display);
    // Stored before the screen is checked, so the destructor closes the connection even when there
    // is no usable screen. The root then stays 0 and isConnected() reports false.
    state_->connection = x.connection;
    if (!x.screen) return;
    state_->root = x.screen->root;
    state_->rootRect = QRect(0, 0, x.screen->width_in_pixels, x.screen->height_in_pixels);
    state_->list = std::make_unique<WindowList>(display);

    xcb_connection_t* c = state_->connection;
    const xcb_query_extension_reply_t* composite = xcb_get_extension_data(c, &xcb_composite_id);
    if (composite && composite->present) {
        Reply<xcb_composite_query_version_reply_t> version(
            xcb_composite_query_version_reply(c, xcb_composite_query_version(c, 0, 4), nullptr));
        // Version 0.2 is the first with NameWindowPixmap, on which the off-screen path depends.
        state_->composite = version && (version->major_version > 0 || version->minor_version >= 2);
    }
    const xcb_query_extension_reply_t* damage = xcb_get_extension_data(c, &xcb_damage_id);
    if (damage && damage->present) {
        Reply<xcb_damage_query_version_reply_t> version(xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr));
        state_->damage = version != nullptr;
        state_->damageEvent = damage->first_event;
    }
}

WindowGrabber::~WindowGrabber() {
    if (state_->connection) xcb_disconnect(state_->connection);
}

bool WindowGrabber::isConnected() const {
    return state_->connection && !xcb_connection_has_error(state_->connection) && state_->root != 0;
}

bool WindowGrabber::hasComposite() const { return state_->composite; }

// The optional outputs are filled only where the caller passed them. After the redirect there is
// no early return: each outcome sets `kind` and `why` and runs on to the clean-up at the end.
QImage WindowGrabber::grab(uint32_t window, QRect* frame, Failure* failure, QString* error) {
    auto fail = [&](Failure kind, const QString& why) {
        if (failure) *failure = kind;
        if (error) *error = why;
        return QImage();
    };
    if (failure) *failure = Failure::none;
    if (!isConnected()) return fail(Failure::unreadable, QStringLiteral("no connection to the X server"));
    xcb_connection_t* c = state_->connection;

    Reply<xcb_get_window_attributes_reply_t> attributes(
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr));
    // Viewable means that the window and all its ancestors are mapped, so a window inside an
    // unmapped frame fails here too.
    if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE)
        return fail(Failure::closed, QStringLiteral("window 0x%1 is not on screen").arg(window, 0, 16));
    const xcb_window_t top = state_->topLevel(window);
    const std::optional<QRect> visible = state_->list->frame(window);
    if (!top || !visible) return fail(Failure::closed, QStringLiteral("window 0x%1 is gone").arg(window, 0, 16));
    if (frame) *frame = *visible;

    if (!state_->composite) {
        // The root has no pixels beyond its edges and GetImage rejects such a rectangle, so it is
        // clipped first and the caller is given the clipped one.
        const QRect onRoot = visible->intersected(state_->rootRect);
        if (onRoot.isEmpty()) return fail(Failure::unreadable, QStringLiteral("the window is outside the screen"));
        if (frame) *frame = onRoot;
        QString why;
        QImage image = state_->read(state_->root, onRoot, 24, &why);
        return image.isNull() ? fail(Failure::unreadable, why) : image;
    }

    // The checked request waits for the server's verdict, which decides both whether to wait for
    // repaints and whether there is a redirect to undo.
    Reply<xcb_generic_error_t> redirectError(
        xcb_request_check(c, xcb_composite_redirect_window_checked(c, top, XCB_COMPOSITE_REDIRECT_AUTOMATIC)));
    // BadAccess: a compositing manager already redirects the window, and its pixmap is current.
    const bool redirected = !redirectError;
    if (redirected) state_->awaitRepaint(top);

    // Asked for after the wait, close to the naming of the pixmap. The frame window is a child of
    // the root, so its position is already in root pixels.
    Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, xcb_get_geometry(c, top), nullptr));
    const xcb_pixmap_t pixmap = xcb_generate_id(c);
    Reply<xcb_generic_error_t> nameError(xcb_request_check(c, xcb_composite_name_window_pixmap_checked(c, top, pixmap)));
    QImage image;
    QString why;
    Failure kind = Failure::unreadable;
    if (!geometry) {
        kind = Failure::closed;
        why = QStringLiteral("window 0x%1 closed during the grab").arg(window, 0, 16);
    } else if (nameError) {
        // BadMatch is the answer for a window that is no longer viewable, so it counts as closed.
        kind = nameError->error_code == XCB_MATCH ? Failure::closed : Failure::unreadable;
        why = QStringLiteral("NameWindowPixmap failed (X error %1)").arg(nameError->error_code);
    } else {
        // The pixmap covers the frame window and its border; (0, 0) is the border's outer corner.
        const int border = geometry->border_width;
        // X sizes leave out the border, hence twice its width. A frame at (100, 50) of 800x600
        // with a border of 2 gives 804x604 at (100, 50); a visible corner at (110, 60) is then
        // read from (10, 10) in the pixmap.
        const QRect pixmapRect(geometry->x, geometry->y, geometry->width + 2 * border, geometry->height + 2 * border);
        const QRect cut = visible->intersected(pixmapRect);
        if (cut.isEmpty()) {
            why = QStringLiteral("the window's frame lies outside its pixmap");
        } else {
            image = state_->read(pixmap, cut.translated(-pixmapRect.topLeft()), geometry->depth, &why);
            if (frame) *frame = cut;
        }
        xcb_free_pixmap(c, pixmap);
    }
    if (redirected) xcb_composite_unredirect_window(c, top, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    // Unredirect has no reply to wait for; without the flush it could sit in the output buffer and
    // leave the window redirected until the next request.
    xcb_flush(c);
    return image.isNull() ? fail(kind, why) : image;
}

}  // namespace pelvane
