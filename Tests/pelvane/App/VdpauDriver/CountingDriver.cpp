// A VDPAU driver that opens and then has no device to give: each call to create one adds a line to the file
// named by COUNTING_DRIVER_CALLS, so a test sees that a player reached the driver.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" __attribute__((visibility("default"))) int vdp_imp_device_create_x11(void*, int, uint32_t*, void**) {
    if (const char* calls = std::getenv("COUNTING_DRIVER_CALLS")) {
        if (FILE* file = std::fopen(calls, "a")) {
            std::fputs("device\n", file);
            std::fclose(file);
        }
    }
    return 1;  // VDP_STATUS_NO_IMPLEMENTATION: decoding falls back to the processor
}
