/*
 * Lists the windows a user could pick, front to back, from the window manager's properties on the
 * X server. The constructor connects and interns the atoms that later requests refer to by index.
 * One pass gathers raw properties for each client in stacking order, bottom first; a separate
 * filter then drops what isn't visible or pickable, reverses the order and settles on a name. The
 * visible rectangle is computed apart, from geometry and frame extents, so it can also be asked
 * for one window.
 */
#include "Platform/WindowList.h"
#include "Platform/Xcb.h"

#include <QFile>
#include <xcb/xcb.h>

#include <array>
#include <cstdlib>

namespace pelvane {

namespace {

template <typename T>
using Reply = XcbReply<T>;

constexpr std::array atomNames = {
    "_NET_CLIENT_LIST_STACKING", "_NET_CURRENT_DESKTOP", "_NET_WM_PID",         "_NET_WM_WINDOW_TYPE",
    "_NET_WM_STATE",             "_NET_WM_STATE_HIDDEN", "_NET_WM_DESKTOP",     "_NET_WM_WINDOW_OPACITY",
    "_NET_FRAME_EXTENTS",        "_GTK_FRAME_EXTENTS",
};
// Positions in atomNames and in State::atoms: a new entry must take the same place here as its
// name does there.
enum AtomIndex {
    clientListStacking, currentDesktopAtom, wmPid, wmWindowType, wmState, wmStateHidden, wmDesktop, wmOpacity,
    frameExtents, gtkFrameExtents, atomCount
};
// Catches a forgotten entry, but not two that are in a different order.
static_assert(atomNames.size() == atomCount);

constexpr const char* typePrefix = "_NET_WM_WINDOW_TYPE_";

// The first 32-bit values of a property, or nothing when it is missing or of another format.
std::vector<uint32_t> cardinals(const xcb_get_property_reply_t* reply) {
    // Only format 32 may be read as whole words. The length comes in bytes, so 12 bytes make three
    // values.
    if (!reply || reply->format != 32) return {};
    const auto* values = static_cast<const uint32_t*>(xcb_get_property_value(reply));
    const int count = xcb_get_property_value_length(reply) / 4;
    return std::vector<uint32_t>(values, values + count);
}

std::optional<uint32_t> firstCardinal(const xcb_get_property_reply_t* reply) {
    const std::vector<uint32_t> values = cardinals(reply);
    if (values.empty()) return std::nullopt;
    return values.front();
}

// The class part of WM_CLASS: "instance\0Class\0".
QString classPart(const xcb_get_property_reply_t* reply) {
    if (!reply || reply->format != 8) return QString();
    const auto* bytes = static_cast<const char*>(xcb_get_property_value(reply));
    const int length = xcb_get_property_value_length(reply);
    // "xterm\0XTerm\0" splits into "xterm", "XTerm" and an empty tail, so the class is at index 1.
    // Data without a NUL gives one part and an empty result.
    const QList<QByteArray> parts = QByteArray(bytes, length).split('\0');
    return parts.size() > 1 ? QString::fromUtf8(parts.at(1)) : QString();
}

// Reads the kernel's short name of the process, which ends in a newline and is cut to 15
// characters. The result is empty when the process has gone.
QString commandName(uint32_t pid) {
    QFile file(QStringLiteral("/proc/%1/comm").arg(pid));
    if (!file.open(QIODevice::ReadOnly)) return QString();
    return QString::fromUtf8(file.readAll()).trimmed();
}

// The first type found in either table decides: DIALOG followed by DOCK is kept, DOCK followed by
// DIALOG is dropped. A window with no types, or only unknown ones, is kept as an ordinary window.
bool pickableType(const std::vector<QString>& types) {
    static const QStringList kept = {"NORMAL", "DIALOG", "UTILITY", "TOOLBAR"};
    static const QStringList dropped = {"DESKTOP", "DOCK",  "MENU",         "SPLASH", "DROPDOWN_MENU",
                                        "POPUP_MENU", "TOOLTIP", "NOTIFICATION", "COMBO",  "DND"};
    // The list is in order of preference; names this table doesn't know (other desktops' own) are skipped.
    for (const QString& type : types) {
        if (kept.contains(type)) return true;
        if (dropped.contains(type)) return false;
    }
    return true;
}

}  // namespace

struct WindowList::State {
    xcb_connection_t* connection = nullptr;
    xcb_window_t root = 0;
    int screenNumber = 0;
    std::array<xcb_atom_t, atomCount> atoms{};
    // Names already asked for. An atom keeps its name as long as the server runs, so entries don't
    // go stale, and later lists save the round trip.
    std::vector<std::pair<xcb_atom_t, QString>> typeNames;

    // The length counts 4-byte units, so the default of 64 reads at most 256 bytes; anything
    // longer is cut off there. The first 0 leaves the property in place instead of deleting it.
    xcb_get_property_cookie_t property(xcb_window_t window, xcb_atom_t atom, xcb_atom_t type, uint32_t length = 64) {
        return xcb_get_property(connection, 0, window, atom, type, 0, length);
    }

    QString typeName(xcb_atom_t atom) {
        for (const auto& [known, name] : typeNames) {
            if (known == atom) return name;
        }
        Reply<xcb_get_atom_name_reply_t> reply(xcb_get_atom_name_reply(connection, xcb_get_atom_name(connection, atom), nullptr));
        QString name;
        if (reply) name = QString::fromLatin1(xcb_get_atom_name_name(reply.get()), xcb_get_atom_name_name_length(reply.get()));
        // Leaves the short form that pickableType compares: _NET_WM_WINDOW_TYPE_DOCK becomes DOCK.
        // A name without the prefix stays whole and matches neither table.
        if (name.startsWith(QLatin1String(typePrefix))) name = name.mid(int(qstrlen(typePrefix)));
        typeNames.emplace_back(atom, name);
        return name;
    }
};

WindowList::WindowList(const QString& display) : state_(std::make_unique<State>()) {
    const XcbScreen x = connectToScreen(display);
    // Kept even when no screen was found, so that the destructor can close it; the root of 0 makes
    // the public queries return nothing.
    state_->connection = x.connection;
    if (!x.screen) return;
    state_->root = x.screen->root;
    state_->screenNumber = x.screenNumber;
    std::array<xcb_intern_atom_cookie_t, atomCount> cookies;
    // All requests go out before the first reply is awaited, so the names cost one round trip
    // together rather than one each.
    for (size_t i = 0; i < atomCount; ++i) {
        cookies[i] = xcb_intern_atom(state_->connection, 0, uint16_t(qstrlen(atomNames[i])), atomNames[i]);
    }
    for (size_t i = 0; i < atomCount; ++i) {
        Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(state_->connection, cookies[i], nullptr));
        state_->atoms[i] = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    }
}

WindowList::~WindowList() {
    if (state_->connection) xcb_disconnect(state_->connection);
}

bool WindowList::isConnected() const {
    return state_->connection && !xcb_connection_has_error(state_->connection) && state_->root != 0;
}

// A compositing manager announces itself by owning a selection named after its screen,
// _NET_WM_CM_S0 on screen 0.
bool WindowList::hasCompositingManager() {
    if (!isConnected()) return false;
    xcb_connection_t* c = state_->connection;
    const QByteArray name = "_NET_WM_CM_S" + QByteArray::number(state_->screenNumber);
    // The 1 asks only for an existing atom: if nobody has used the name yet, none is created and
    // there can be no owner.
    Reply<xcb_intern_atom_reply_t> atom(xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, uint16_t(name.size()), name.constData()), nullptr));
    if (!atom || atom->atom == XCB_ATOM_NONE) return false;
    Reply<xcb_get_selection_owner_reply_t> owner(xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atom->atom), nullptr));
    return owner && owner->owner != XCB_WINDOW_NONE;
}

std::optional<uint32_t> WindowList::currentDesktop() {
    if (!isConnected()) return std::nullopt;
    Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        state_->connection, state_->property(state_->root, state_->atoms[currentDesktopAtom], XCB_ATOM_CARDINAL), nullptr));
    return firstCardinal(reply.get());
}

std::vector<WindowProperties> WindowList::stacking() {
    if (!isConnected()) return {};
    xcb_connection_t* c = state_->connection;
    const auto& atoms = state_->atoms;

    std::vector<xcb_window_t> clients;
    bool managed = false;
    {
        // Enough room for 65536 window ids, far above the default length, since a cut-off list
        // would lose the windows nearest the front.
        Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
            c, state_->property(state_->root, atoms[clientListStacking], XCB_ATOM_WINDOW, 1 << 16), nullptr));
        // The type tells an empty list from a missing property: an empty one still counts as
        // managed, so the fallback below isn't used.
        if (reply && reply->type == XCB_ATOM_WINDOW) {
            managed = true;
            clients = cardinals(reply.get());
        }
    }
    if (!managed) {
        // The root's children come bottom to top, the same order as the property, so callers
        // needn't know which source was used.
        Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, state_->root), nullptr));
        if (tree) {
            const xcb_window_t* children = xcb_query_tree_children(tree.get());
            clients.assign(children, children + xcb_query_tree_children_length(tree.get()));
        }
    }

    // Every request for every window goes out before the first reply is read: one round trip in all.
    struct Cookies {
        xcb_get_window_attributes_cookie_t attributes;
        xcb_get_property_cookie_t pid, wmClass, type, state, desktop, opacity;
    };
    std::vector<Cookies> cookies;
    cookies.reserve(clients.size());
    for (xcb_window_t w : clients) {
        // The values are matched to the fields by position, so their order must follow the
        // struct's.
        cookies.push_back({xcb_get_window_attributes(c, w), state_->property(w, atoms[wmPid], XCB_ATOM_CARDINAL),
                           state_->property(w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 256),
                           state_->property(w, atoms[wmWindowType], XCB_ATOM_ATOM),
                           state_->property(w, atoms[wmState], XCB_ATOM_ATOM),
                           state_->property(w, atoms[wmDesktop], XCB_ATOM_CARDINAL),
                           state_->property(w, atoms[wmOpacity], XCB_ATOM_CARDINAL)});
    }

    std::vector<WindowProperties> out;
    for (size_t i = 0; i < clients.size(); ++i) {
        const Cookies& k = cookies[i];
        // All seven replies are collected before any window is skipped, so none is left queued on
        // the connection.
        Reply<xcb_get_window_attributes_reply_t> attributes(xcb_get_window_attributes_reply(c, k.attributes, nullptr));
        Reply<xcb_get_property_reply_t> pid(xcb_get_property_reply(c, k.pid, nullptr));
        Reply<xcb_get_property_reply_t> wmClass(xcb_get_property_reply(c, k.wmClass, nullptr));
        Reply<xcb_get_property_reply_t> type(xcb_get_property_reply(c, k.type, nullptr));
        Reply<xcb_get_property_reply_t> state(xcb_get_property_reply(c, k.state, nullptr));
        Reply<xcb_get_property_reply_t> desktop(xcb_get_property_reply(c, k.desktop, nullptr));
        Reply<xcb_get_property_reply_t> opacity(xcb_get_property_reply(c, k.opacity, nullptr));
        if (!attributes) continue;  // gone since the list was read
        // Without a window manager's list the root's children include menus and tooltips, which
        // set override-redirect; a managed list needs no such test.
        if (!managed && attributes->override_redirect) continue;

        WindowProperties p;
        p.id = clients[i];
        p.pid = firstCardinal(pid.get());
        p.className = classPart(wmClass.get());
        for (uint32_t atom : cardinals(type.get())) p.types.push_back(state_->typeName(atom));
        p.viewable = attributes->map_state == XCB_MAP_STATE_VIEWABLE;
        for (uint32_t atom : cardinals(state.get())) p.hidden = p.hidden || atom == atoms[wmStateHidden];
        p.desktop = firstCardinal(desktop.get());
        p.opacity = firstCardinal(opacity.get());
        // This sends requests of its own, so a window can disappear after its other properties
        // were read; it is then left out.
        const std::optional<QRect> rect = frame(p.id);
        if (!rect) continue;
        p.frame = *rect;
        out.push_back(std::move(p));
    }
    return out;
}

// Works on the values passed in, apart from the process name lookup, and turns the back-to-front
// input into a front-to-back result. A missing pid, opacity or desktop never excludes a window.
std::vector<WindowEntry> WindowList::filter(const std::vector<WindowProperties>& backToFront, uint32_t ownPid,
                                            std::optional<uint32_t> currentDesktop) {
    std::vector<WindowEntry> out;
    for (auto it = backToFront.rbegin(); it != backToFront.rend(); ++it) {
        const WindowProperties& p = *it;
        if (!p.viewable || p.hidden) continue;
        if (p.pid && *p.pid == ownPid) continue;
        if (p.opacity && *p.opacity == 0) continue;
        // 0xFFFFFFFF stands for all desktops. With desktop 1 current, a window on 2 is dropped,
        // while one on 1, on all, or without a desktop stays.
        if (currentDesktop && p.desktop && *p.desktop != 0xFFFFFFFFu && *p.desktop != *currentDesktop) continue;
        if (!pickableType(p.types)) continue;
        QString name = p.className;
        // /proc is read only for windows that passed every test and have no class.
        if (name.isEmpty() && p.pid) name = commandName(*p.pid);
        out.push_back({p.id, name, p.frame});
    }
    return out;
}

std::vector<WindowEntry> WindowList::onScreen(uint32_t ownPid) {
    return filter(stacking(), ownPid, currentDesktop());
}

std::optional<QRect> WindowList::frame(uint32_t window) {
    if (!isConnected()) return std::nullopt;
    xcb_connection_t* c = state_->connection;
    const auto geometryCookie = xcb_get_geometry(c, window);
    // Translating the window's own (0, 0) gives its place on the root however deeply the window
    // manager has nested it; the geometry's position is relative to the parent and so isn't used.
    const auto originCookie = xcb_translate_coordinates(c, window, state_->root, 0, 0);
    const auto extentsCookie = state_->property(window, state_->atoms[frameExtents], XCB_ATOM_CARDINAL, 4);
    const auto gtkCookie = state_->property(window, state_->atoms[gtkFrameExtents], XCB_ATOM_CARDINAL, 4);
    Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, geometryCookie, nullptr));
    Reply<xcb_translate_coordinates_reply_t> origin(xcb_translate_coordinates_reply(c, originCookie, nullptr));
    Reply<xcb_get_property_reply_t> extents(xcb_get_property_reply(c, extentsCookie, nullptr));
    Reply<xcb_get_property_reply_t> gtk(xcb_get_property_reply(c, gtkCookie, nullptr));
    if (!geometry || !origin) return std::nullopt;
    // left, right, top, bottom
    std::vector<uint32_t> outer = cardinals(extents.get());
    std::vector<uint32_t> inner = cardinals(gtk.get());
    // A missing property becomes four zeros and a short one is padded, so the indexing below holds
    // in each case.
    outer.resize(4, 0);
    inner.resize(4, 0);
    // Decorations added by the window manager widen the rectangle, and a client's own shadow
    // margins narrow it. An 800x600 client at (100, 130) with outer extents 2, 2, 30, 2 gives
    // 804x632 at (98, 100). A 900x700 one at (50, 50) with inner extents 26, 26, 23, 29 gives
    // 848x648 at (76, 73).
    const int left = int(outer[0]) - int(inner[0]), right = int(outer[1]) - int(inner[1]);
    const int top = int(outer[2]) - int(inner[2]), bottom = int(outer[3]) - int(inner[3]);
    const QRect rect(origin->dst_x - left, origin->dst_y - top, geometry->width + left + right,
                     geometry->height + top + bottom);
    // Margins as large as the window itself would leave nothing, so the plain client rectangle is
    // returned instead.
    if (rect.isEmpty()) return QRect(origin->dst_x, origin->dst_y, geometry->width, geometry->height);
    return rect;
}

}  // namespace pelvane
