// A separate client with plain X windows for the window tests (the picker leaves out its own process's
// windows). Each argument is one window: "Class,x,y,width,height,RRGGBB[,argb][,nopid]"; an argb window
// is transparent with an opaque inset of 10 pixels. It prints "ready" and the window ids, then reads
// commands from stdin: "close I", "move I X Y", "raise I" (each answered "ok"); it exits at end of input.
#include <xcb/xcb.h>
#include <xcb/xcb_icccm.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Asks the server for the atom and waits for the answer. The 0 is only_if_exists, so an unknown
// name is created. A failed request gives a null reply and returns XCB_ATOM_NONE. The caller owns
// xcb replies, hence the free.
xcb_atom_t atom(xcb_connection_t* c, const char* name) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(strlen(name)), name), nullptr);
    const xcb_atom_t a = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    free(reply);
    return a;
}

// Returns the first TrueColor visual of depth 32, the depth that leaves a byte for alpha, or 0
// when the screen offers none.
xcb_visualid_t argbVisual(xcb_screen_t* screen) {
    for (auto depths = xcb_screen_allowed_depths_iterator(screen); depths.rem; xcb_depth_next(&depths)) {
        if (depths.data->depth != 32) continue;
        for (auto visuals = xcb_depth_visuals_iterator(depths.data); visuals.rem; xcb_visualtype_next(&visuals))
            if (visuals.data->_class == XCB_VISUAL_CLASS_TRUE_COLOR) return visuals.data->visual_id;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    // xcb_connect reports failure through the connection object and not by a null pointer, so this
    // is the test for it.
    if (xcb_connection_has_error(c)) return 1;
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_atom_t pidAtom = atom(c, "_NET_WM_PID");
    std::vector<xcb_window_t> windows;
    for (int i = 1; i < argc; ++i) {
        std::vector<std::string> f;
        std::stringstream fields(argv[i]);
        for (std::string part; std::getline(fields, part, ',');) f.push_back(part);
        if (f.size() < 6) return 2;
        const int x = std::stoi(f[1]), y = std::stoi(f[2]), w = std::stoi(f[3]), h = std::stoi(f[4]);
        const uint32_t rgb = uint32_t(std::stoul(f[5], nullptr, 16));
        bool argb = false, pid = true;
        // Flags may come in any order after the six fixed fields, and unknown ones are ignored.
        for (size_t k = 6; k < f.size(); ++k) {
            argb = argb || f[k] == "argb";
            pid = pid && f[k] != "nopid";
        }
        const xcb_window_t window = xcb_generate_id(c);
        if (argb) {
            const xcb_visualid_t visual = argbVisual(screen);
            const xcb_colormap_t colormap = xcb_generate_id(c);
            xcb_create_colormap(c, XCB_COLORMAP_ALLOC_NONE, colormap, screen->root, visual);
            // Values follow the order of the mask bits: background, border, colormap. Background 0
            // has alpha 0, so the window is fully transparent. Border and colormap must be given,
            // because the defaults inherited from a root of another depth make the server refuse
            // the window.
            const uint32_t values[] = {0, 0, colormap};
            xcb_create_window(c, 32, window, screen->root, int16_t(x), int16_t(y), uint16_t(w), uint16_t(h), 0,
                              XCB_WINDOW_CLASS_INPUT_OUTPUT, visual,
                              XCB_CW_BACK_PIXEL | XCB_CW_BORDER_PIXEL | XCB_CW_COLORMAP, values);
            const xcb_window_t inset = xcb_generate_id(c);
            // The top byte is alpha: ff8000 becomes 0xffff8000, fully opaque. A 300x200 window
            // gets a 280x180 inset, so both sides must exceed 20.
            const uint32_t insetValues[] = {0xff000000u | rgb, 0, colormap};
            xcb_create_window(c, 32, inset, window, 10, 10, uint16_t(w - 20), uint16_t(h - 20), 0,
                              XCB_WINDOW_CLASS_INPUT_OUTPUT, visual,
                              XCB_CW_BACK_PIXEL | XCB_CW_BORDER_PIXEL | XCB_CW_COLORMAP, insetValues);
            xcb_map_window(c, inset);
        } else {
            const uint32_t values[] = {rgb};
            xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, int16_t(x), int16_t(y), uint16_t(w),
                              uint16_t(h), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL, values);
        }
        // WM_CLASS holds two strings, instance then class, each ended by a null: "fixture\0App\0".
        // The nulls are pushed singly because appending a literal would stop at them.
        std::string wmClass = "fixture";
        wmClass.push_back('\0');
        wmClass += f[0];
        wmClass.push_back('\0');
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                            uint32_t(wmClass.size()), wmClass.data());
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                            uint32_t(f[0].size()), f[0].data());
        if (pid) {
            const uint32_t self = uint32_t(getpid());
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, pidAtom, XCB_ATOM_CARDINAL, 32, 1, &self);
        }
        // The 1 marks position and size as chosen by the user, which asks the window manager to
        // keep them. The hints go in before the map request, when the manager reads them.
        xcb_size_hints_t hints{};
        xcb_icccm_size_hints_set_position(&hints, 1, x, y);
        xcb_icccm_size_hints_set_size(&hints, 1, w, h);
        xcb_icccm_set_wm_normal_hints(c, window, &hints);
        xcb_map_window(c, window);
        windows.push_back(window);
    }
    // xcb queues requests, so they are sent before "ready" is printed. Stdout is flushed too,
    // since a pipe is not line buffered.
    xcb_flush(c);
    std::printf("ready");
    for (xcb_window_t w : windows) std::printf(" %u", w);
    std::printf("\n");
    std::fflush(stdout);

    for (std::string line; std::getline(std::cin, line);) {
        std::stringstream command(line);
        std::string verb;
        size_t index = 0;
        command >> verb >> index;
        // Indexes count from 0 in argument order. Closed windows stay in the list, so later
        // indexes do not shift.
        if (index >= windows.size()) return 3;
        if (verb == "close") {
            xcb_destroy_window(c, windows[index]);
        } else if (verb == "move") {
            int32_t x = 0, y = 0;
            command >> x >> y;
            // A negative coordinate keeps its bits in the unsigned value, and the server reads it
            // back as signed.
            const uint32_t values[] = {uint32_t(x), uint32_t(y)};
            xcb_configure_window(c, windows[index], XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, values);
        } else if (verb == "raise") {
            const uint32_t values[] = {XCB_STACK_MODE_ABOVE};
            xcb_configure_window(c, windows[index], XCB_CONFIG_WINDOW_STACK_MODE, values);
        }
        // The server handles one connection's requests in order, so once this reply arrives it has
        // processed the command before it. Only then is "ok" printed.
        free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        std::printf("ok\n");
        std::fflush(stdout);
    }
    xcb_disconnect(c);
    return 0;
}
