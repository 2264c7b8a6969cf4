#include "Platform/DisplayGrabber.h"
#include "Platform/Pages.h"
#include "Platform/Parallel.h"
#include "Platform/Xcb.h"

#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/render.h>
#include <xcb/xfixes.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <mutex>
#include <cstdlib>
#include <sys/ipc.h>
#include <sys/shm.h>

namespace pelvane {

namespace {

template <typename T>
using Reply = XcbReply<T>;

// X pixels of depth 24 or 32 arrive as 32-bit words 0x??RRGGBB; the top byte is undefined, while
// RGB32 wants it 0xff (Qt copies RGB32 rows as they are onto premultiplied images). Large images are
// split into bands on a few threads: the pass runs at memory speed either way.
void makeOpaque(uchar* pixels, qsizetype bytesPerLine, int width, int height) {
    const auto band = [=](int from, int to) {
        for (int y = from; y < to; ++y) {
            auto* line = reinterpret_cast<uint32_t*>(pixels + y * bytesPerLine);
            for (int x = 0; x < width; ++x) line[x] |= 0xff000000u;
        }
    };
    inParallel(height, int((4 << 20) / std::max<qsizetype>(bytesPerLine, 1)), band);
}

// One attached System V segment. The memory stays mapped until the last image over it is gone, also
// when the grabber has gone first; the server's attachment ends with the connection at the latest.
struct Segment {
    xcb_shm_seg_t id = 0;
    void* memory = nullptr;
    size_t size = 0;
    bool busy = false;  // guarded by the shelf's mutex
    ~Segment() {
        if (memory) shmdt(memory);
    }
};

}  // namespace

// The grabber's segments: those images hold and at most one free one, kept for the next grab (a fresh
// segment costs a page fault per 4 KiB on both sides, which for a 4K screen can take longer than
// everything else the grab does). Images give their segment back from any thread; xcb is thread-safe.
struct Shelf {
    std::mutex mutex;
    xcb_connection_t* connection = nullptr;  // null once the grabber is gone
    std::vector<std::shared_ptr<Segment>> segments;

    void detach(std::vector<std::shared_ptr<Segment>>::iterator it) {
        if (connection && !xcb_connection_has_error(connection)) xcb_shm_detach(connection, (*it)->id);
        segments.erase(it);
    }

    // Gives back the free segments but the `keep` largest; the caller holds the mutex.
    size_t releaseFree(size_t keep) {
        std::stable_sort(segments.begin(), segments.end(), [](const auto& a, const auto& b) { return a->size > b->size; });
        size_t released = 0, kept = 0;
        for (auto it = segments.begin(); it != segments.end();) {
            if ((*it)->busy || kept++ < keep) {
                ++it;
                continue;
            }
            detach(it);
            ++released;
        }
        if (released && connection && !xcb_connection_has_error(connection)) xcb_flush(connection);
        return released;
    }

    void giveBack(const std::shared_ptr<Segment>& segment) {
        std::lock_guard lock(mutex);
        segment->busy = false;
        releaseFree(1);
    }
};

struct DisplayGrabber::State {
    xcb_connection_t* connection = nullptr;
    xcb_screen_t* screen = nullptr;
    bool shm = false;
    // The server copies the root into a pixmap over the segment with Render, which sets the alpha byte
    // in that same pass; when it can't (no shared pixmaps, no Render, another root depth) ShmGetImage
    // copies and a pass of our own sets it.
    bool sharedPixmaps = false;
    std::optional<bool> renderChecked;
    xcb_render_pictformat_t opaqueFormat = 0;  // a8r8g8b8, the layout of Qt's RGB32
    xcb_render_picture_t rootPicture = 0;
    bool xfixes = false;
    std::optional<bool> xfixesChecked;
    xcb_damage_damage_t damage = 0;
    std::shared_ptr<Shelf> shelf = std::make_shared<Shelf>();

    std::shared_ptr<Segment> takeSegment(size_t size) {
        {
            std::lock_guard lock(shelf->mutex);
            for (auto it = shelf->segments.begin(); it != shelf->segments.end(); ++it) {
                if ((*it)->busy) continue;
                if ((*it)->size >= size) {
                    (*it)->busy = true;
                    return *it;
                }
                // The one free segment is too small for this grab.
                shelf->detach(it);
                break;
            }
        }
        auto made = std::make_shared<Segment>();
        const int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
        if (id < 0) return nullptr;
        void* attached = shmat(id, nullptr, 0);
        // Marked for removal at once: the segment lives until the last detach, also after a crash.
        shmctl(id, IPC_RMID, nullptr);
        if (attached == reinterpret_cast<void*>(-1)) return nullptr;
        made->memory = attached;
        made->size = size;
        made->id = xcb_generate_id(connection);
        Reply<xcb_generic_error_t> error(
            xcb_request_check(connection, xcb_shm_attach_checked(connection, made->id, static_cast<uint32_t>(id), 0)));
        if (error) return nullptr;
        made->busy = true;
        std::lock_guard lock(shelf->mutex);
        shelf->segments.push_back(made);
        return made;
    }

    // Finds the formats and makes the root's picture, once; false when the server can't copy with Render.
    bool canCopyWithRender() {
        if (renderChecked) return *renderChecked;
        renderChecked = false;
        if (!shm || !sharedPixmaps || screen->root_depth != 24) return false;
        const xcb_query_extension_reply_t* ext = xcb_get_extension_data(connection, &xcb_render_id);
        if (!ext || !ext->present) return false;
        Reply<xcb_render_query_version_reply_t> version(
            xcb_render_query_version_reply(connection, xcb_render_query_version(connection, 0, 11), nullptr));
        Reply<xcb_render_query_pict_formats_reply_t> formats(
            xcb_render_query_pict_formats_reply(connection, xcb_render_query_pict_formats(connection), nullptr));
        if (!version || !formats) return false;
        for (auto it = xcb_render_query_pict_formats_formats_iterator(formats.get()); it.rem;
             xcb_render_pictforminfo_next(&it)) {
            const xcb_render_pictforminfo_t& f = *it.data;
            const xcb_render_directformat_t& d = f.direct;
            if (f.type == XCB_RENDER_PICT_TYPE_DIRECT && f.depth == 32 && d.alpha_shift == 24 && d.alpha_mask == 0xff &&
                d.red_shift == 16 && d.red_mask == 0xff && d.green_shift == 8 && d.green_mask == 0xff &&
                d.blue_shift == 0 && d.blue_mask == 0xff)
                opaqueFormat = f.id;
        }
        xcb_render_pictformat_t rootFormat = 0;
        for (auto s = xcb_render_query_pict_formats_screens_iterator(formats.get()); s.rem; xcb_render_pictscreen_next(&s))
            for (auto d = xcb_render_pictscreen_depths_iterator(s.data); d.rem; xcb_render_pictdepth_next(&d))
                for (auto v = xcb_render_pictdepth_visuals_iterator(d.data); v.rem; xcb_render_pictvisual_next(&v))
                    if (v.data->visual == screen->root_visual) rootFormat = v.data->format;
        if (!opaqueFormat || !rootFormat) return false;
        // What is on screen, the root's children included, as GetImage reads it.
        const xcb_render_picture_t picture = xcb_generate_id(connection);
        const uint32_t inferiors = XCB_SUBWINDOW_MODE_INCLUDE_INFERIORS;
        Reply<xcb_generic_error_t> error(xcb_request_check(
            connection, xcb_render_create_picture_checked(connection, picture, screen->root, rootFormat,
                                                          XCB_RENDER_CP_SUBWINDOW_MODE, &inferiors)));
        if (error) return false;
        rootPicture = picture;
        renderChecked = true;
        return true;
    }

    // The server copies the root's pixels inside the rectangle into the segment as a8r8g8b8: the alpha
    // byte comes out 0xff from the one pass over the pixels. One round trip, while which our side of the
    // segment is read ahead.
    bool copyWithRender(const Segment& segment, int16_t x, int16_t y, uint16_t w, uint16_t h) {
        xcb_connection_t* c = connection;
        const xcb_pixmap_t pixmap = xcb_generate_id(c);
        const xcb_render_picture_t picture = xcb_generate_id(c);
        const xcb_void_cookie_t steps[] = {
            xcb_shm_create_pixmap_checked(c, pixmap, screen->root, w, h, 32, segment.id, 0),
            xcb_render_create_picture_checked(c, picture, pixmap, opaqueFormat, 0, nullptr),
            xcb_render_composite_checked(c, XCB_RENDER_PICT_OP_SRC, rootPicture, XCB_NONE, picture, x, y, 0, 0, 0, 0, w, h),
        };
        xcb_render_free_picture(c, picture);
        xcb_free_pixmap(c, pixmap);
        xcb_flush(c);
        touchPages(segment.memory, size_t(w) * 4 * h);
        bool ok = true;
        for (const xcb_void_cookie_t& step : steps) {
            Reply<xcb_generic_error_t> error(xcb_request_check(c, step));
            ok = ok && !error;
        }
        return ok;
    }
};

DisplayGrabber::DisplayGrabber(const QString& display) : state_(std::make_unique<State>()) {
    const XcbScreen x = connectToScreen(display);
    state_->connection = x.connection;
    state_->shelf->connection = x.connection;
    if (xcb_connection_has_error(state_->connection)) return;
    state_->screen = x.screen;
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(state_->connection, &xcb_shm_id);
    if (ext && ext->present) {
        Reply<xcb_shm_query_version_reply_t> version(
            xcb_shm_query_version_reply(state_->connection, xcb_shm_query_version(state_->connection), nullptr));
        state_->shm = version != nullptr;
        state_->sharedPixmaps = version && version->shared_pixmaps && version->pixmap_format == XCB_IMAGE_FORMAT_Z_PIXMAP;
    }
}

DisplayGrabber::~DisplayGrabber() {
    if (!state_->connection) return;
    if (state_->rootPicture && !xcb_connection_has_error(state_->connection))
        xcb_render_free_picture(state_->connection, state_->rootPicture);
    {
        std::lock_guard lock(state_->shelf->mutex);
        state_->shelf->releaseFree(0);
        state_->shelf->segments.clear();
        state_->shelf->connection = nullptr;
    }
    xcb_disconnect(state_->connection);
}

namespace {

bool queryXFixes(xcb_connection_t* c) {
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_xfixes_id);
    if (!ext || !ext->present) return false;
    // Every XFixes request needs the version agreed first.
    Reply<xcb_xfixes_query_version_reply_t> version(
        xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), nullptr));
    return version && version->major_version >= 2;
}

}  // namespace

bool DisplayGrabber::watchDamage() {
    if (!isConnected()) return false;
    if (state_->damage) return true;
    xcb_connection_t* c = state_->connection;
    if (!state_->xfixesChecked) state_->xfixesChecked = state_->xfixes = queryXFixes(c);
    if (!state_->xfixes) return false;
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_damage_id);
    if (!ext || !ext->present) return false;
    Reply<xcb_damage_query_version_reply_t> version(
        xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr));
    if (!version) return false;
    const xcb_damage_damage_t damage = xcb_generate_id(c);
    Reply<xcb_generic_error_t> error(xcb_request_check(
        c, xcb_damage_create_checked(c, damage, state_->screen->root, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY)));
    if (error) return false;
    state_->damage = damage;
    return true;
}

std::optional<std::vector<QRect>> DisplayGrabber::takeDamage() {
    if (!isConnected() || !state_->damage) return std::nullopt;
    xcb_connection_t* c = state_->connection;
    // The notify events carry nothing the region does not; drop them so they never pile up.
    while (xcb_generic_event_t* event = xcb_poll_for_event(c)) std::free(event);
    const xcb_xfixes_region_t region = xcb_generate_id(c);
    xcb_xfixes_create_region(c, region, 0, nullptr);
    xcb_damage_subtract(c, state_->damage, XCB_NONE, region);
    Reply<xcb_xfixes_fetch_region_reply_t> reply(
        xcb_xfixes_fetch_region_reply(c, xcb_xfixes_fetch_region(c, region), nullptr));
    xcb_xfixes_destroy_region(c, region);
    std::vector<QRect> out;
    if (!reply) return out;
    const xcb_rectangle_t* rects = xcb_xfixes_fetch_region_rectangles(reply.get());
    const int count = xcb_xfixes_fetch_region_rectangles_length(reply.get());
    out.reserve(size_t(count));
    for (int i = 0; i < count; ++i) out.emplace_back(rects[i].x, rects[i].y, rects[i].width, rects[i].height);
    return out;
}

std::optional<DisplayGrabber::Cursor> DisplayGrabber::cursor() {
    if (!isConnected()) return std::nullopt;
    xcb_connection_t* c = state_->connection;
    if (!state_->xfixesChecked) state_->xfixesChecked = state_->xfixes = queryXFixes(c);
    if (!state_->xfixes) return std::nullopt;
    Reply<xcb_xfixes_get_cursor_image_reply_t> reply(
        xcb_xfixes_get_cursor_image_reply(c, xcb_xfixes_get_cursor_image(c), nullptr));
    if (!reply || reply->width == 0 || reply->height == 0) return std::nullopt;
    const int w = reply->width, h = reply->height;
    if (xcb_xfixes_get_cursor_image_cursor_image_length(reply.get()) < w * h) return std::nullopt;
    const uint32_t* pixels = xcb_xfixes_get_cursor_image_cursor_image(reply.get());
    Cursor cursor;
    cursor.image = QImage(w, h, QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < h; ++y)
        std::copy_n(pixels + size_t(y) * w, w, reinterpret_cast<uint32_t*>(cursor.image.scanLine(y)));
    cursor.hotSpot = QPoint(reply->xhot, reply->yhot);
    cursor.position = QPoint(reply->x, reply->y);
    cursor.serial = reply->cursor_serial;
    return cursor;
}

size_t DisplayGrabber::releaseFreeSegments(size_t keep) {
    std::lock_guard lock(state_->shelf->mutex);
    return state_->shelf->releaseFree(keep);
}

size_t DisplayGrabber::segmentCount() const {
    std::lock_guard lock(state_->shelf->mutex);
    return state_->shelf->segments.size();
}

bool DisplayGrabber::isConnected() const {
    return state_->connection && !xcb_connection_has_error(state_->connection) && state_->screen;
}

bool DisplayGrabber::hasSharedMemory() const { return isConnected() && state_->shm; }

std::vector<XMonitor> DisplayGrabber::monitors() {
    std::vector<XMonitor> out;
    if (!isConnected()) return out;
    xcb_connection_t* c = state_->connection;
    const xcb_query_extension_reply_t* randr = xcb_get_extension_data(c, &xcb_randr_id);
    if (randr && randr->present) {
        Reply<xcb_randr_get_monitors_reply_t> reply(
            xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, state_->screen->root, 1), nullptr));
        if (reply) {
            for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem;
                 xcb_randr_monitor_info_next(&it)) {
                XMonitor m;
                m.id = it.data->name;
                m.rect = QRect(it.data->x, it.data->y, it.data->width, it.data->height);
                m.primary = it.data->primary;
                Reply<xcb_get_atom_name_reply_t> atom(xcb_get_atom_name_reply(c, xcb_get_atom_name(c, m.id), nullptr));
                if (atom)
                    m.name = QString::fromLatin1(xcb_get_atom_name_name(atom.get()),
                                                 xcb_get_atom_name_name_length(atom.get()));
                out.push_back(m);
            }
        }
    }
    if (out.empty())
        out.push_back(XMonitor{0, QString(), QRect(0, 0, state_->screen->width_in_pixels, state_->screen->height_in_pixels),
                               true});
    return out;
}

std::optional<XMonitor> DisplayGrabber::monitor(uint32_t id) {
    for (const XMonitor& m : monitors())
        if (m.id == id) return m;
    return std::nullopt;
}

uint32_t DisplayGrabber::idForName(const QString& name) {
    if (!isConnected() || name.isEmpty()) return 0;
    const QByteArray latin = name.toLatin1();
    Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        state_->connection, xcb_intern_atom(state_->connection, 1, static_cast<uint16_t>(latin.size()), latin.constData()),
        nullptr));
    return reply ? reply->atom : 0;
}

QImage DisplayGrabber::grab(const QRect& wanted, Method method, QString* error, bool opaque) {
    const auto fail = [error](const char* why) {
        if (error) *error = QString::fromLatin1(why);
        return QImage();
    };
    if (!isConnected()) return fail("no connection to the X server");
    const xcb_screen_t* screen = state_->screen;
    if (screen->root_depth != 24 && screen->root_depth != 32) return fail("unsupported root depth");
    const xcb_setup_t* setup = xcb_get_setup(state_->connection);
    if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) return fail("unsupported byte order");
    bool thirtyTwoBits = false;
    for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem; xcb_format_next(&it))
        if (it.data->depth == screen->root_depth) thirtyTwoBits = it.data->bits_per_pixel == 32;
    if (!thirtyTwoBits) return fail("unsupported pixel format");
    const QRect rect = wanted.intersected(QRect(0, 0, screen->width_in_pixels, screen->height_in_pixels));
    if (rect.isEmpty()) return fail("the rectangle is off the screen");
    xcb_connection_t* c = state_->connection;
    const auto x = static_cast<int16_t>(rect.x()), y = static_cast<int16_t>(rect.y());
    const auto w = static_cast<uint16_t>(rect.width()), h = static_cast<uint16_t>(rect.height());
    const qsizetype bytesPerLine = qsizetype(w) * 4;

    if (method == Method::sharedMemory && state_->shm) {
        const size_t size = size_t(bytesPerLine) * h;
        if (std::shared_ptr<Segment> segment = state_->takeSegment(size)) {
            bool copied = false;
            if (opaque && state_->canCopyWithRender()) {
                copied = state_->copyWithRender(*segment, x, y, w, h);
                if (!copied) state_->renderChecked = false;
            }
            if (!copied) {
                const xcb_shm_get_image_cookie_t cookie =
                    xcb_shm_get_image(c, screen->root, x, y, w, h, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, segment->id, 0);
                xcb_flush(c);
                touchPages(segment->memory, size);
                Reply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(c, cookie, nullptr));
                if (reply && opaque) makeOpaque(static_cast<uchar*>(segment->memory), bytesPerLine, w, h);
                copied = reply != nullptr;
            }
            if (copied) {
                auto* pixels = static_cast<uchar*>(segment->memory);
                // The image reads the segment in place and hands it back to the shelf when it goes.
                struct Held {
                    std::shared_ptr<Segment> segment;
                    std::weak_ptr<Shelf> shelf;
                };
                auto* held = new Held{std::move(segment), state_->shelf};
                QImage image(pixels, w, h, bytesPerLine, QImage::Format_RGB32, [](void* info) {
                    auto* h = static_cast<Held*>(info);
                    if (const auto shelf = h->shelf.lock()) shelf->giveBack(h->segment);
                    delete h;
                }, held);
                if (!image.isNull()) return image;
            } else {
                state_->shelf->giveBack(segment);
            }
        }
    }

    Reply<xcb_get_image_reply_t> reply(
        xcb_get_image_reply(c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, x, y, w, h, ~0u), nullptr));
    if (!reply) return fail("GetImage returned no image");
    if (xcb_get_image_data_length(reply.get()) < bytesPerLine * h) return fail("GetImage returned too few pixels");
    // The image keeps the reply's buffer instead of copying it.
    xcb_get_image_reply_t* raw = reply.release();
    uchar* pixels = xcb_get_image_data(raw);
    makeOpaque(pixels, bytesPerLine, w, h);
    QImage image(pixels, w, h, bytesPerLine, QImage::Format_RGB32, [](void* r) { std::free(r); }, raw);
    return image;
}

}  // namespace pelvane
