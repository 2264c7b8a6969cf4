// libvdpau writes "Failed to open VDPAU backend …" to stderr whenever it finds no driver, and Qt's media
// player (Qt 6.4 has no setting to skip a kind of hardware) asks it for a device on every video it opens.
// The program's own definition of libvdpau's entry point comes first in symbol lookup: where no driver is
// installed, and libvdpau could only fail, it fails the same way without the message; anywhere else it
// hands the call on. Decoding falls back to the processor either way, as before.
#include <cstdint>
#include <cstdlib>
#include <dirent.h>
#include <dlfcn.h>
#include <string>
#include <string_view>

namespace {

constexpr int noImplementation = 1;  // VDP_STATUS_NO_IMPLEMENTATION

using CreateDevice = int (*)(void* display, int screen, uint32_t* device, void** getProcAddress);

// A driver in libvdpau's module folder (beside libvdpau, in "vdpau"); its tracing layer is none.
bool driverInstalled(const void* libvdpauFunction) {
    Dl_info info{};
    if (!dladdr(libvdpauFunction, &info) || !info.dli_fname) return true;
    std::string folder = info.dli_fname;
    folder.erase(folder.find_last_of('/') + 1);
    folder += "vdpau";
    DIR* dir = opendir(folder.c_str());
    if (!dir) return false;
    bool found = false;
    while (const dirent* entry = readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name.starts_with("libvdpau_") && !name.starts_with("libvdpau_trace")) found = true;
    }
    closedir(dir);
    return found;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int vdp_device_create_x11(void* display, int screen,
                                                                           uint32_t* device, void** getProcAddress) {
    // The caller links libvdpau, which is therefore loaded, though not where RTLD_NEXT looks.
    static void* const libvdpau = dlopen("libvdpau.so.1", RTLD_LAZY | RTLD_NOLOAD);
    const auto real = libvdpau ? reinterpret_cast<CreateDevice>(dlsym(libvdpau, "vdp_device_create_x11")) : nullptr;
    if (!real) return noImplementation;
    // A driver named or placed by the user is libvdpau's to find.
    static const bool mayWork = std::getenv("VDPAU_DRIVER") || std::getenv("VDPAU_DRIVER_PATH") ||
                                driverInstalled(reinterpret_cast<const void*>(real));
    if (!mayWork) return noImplementation;
    return real(display, screen, device, getProcAddress);
}
