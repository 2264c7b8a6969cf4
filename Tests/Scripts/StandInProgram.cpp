// Stands in for the built program in the script tests: small, but with debugging sections like the real one.
// With STAND_IN_STARTS set, each start appends the path of the program that runs to that file.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

int main(int argc, char**) {
    if (const char* starts = std::getenv("STAND_IN_STARTS")) {
        char self[PATH_MAX];
        const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
        if (FILE* file = n > 0 ? std::fopen(starts, "a") : nullptr) {
            std::fprintf(file, "%.*s\n", int(n), self);
            std::fclose(file);
        }
    }
    std::printf("stand-in with %d arguments\n", argc - 1);
    return 0;
}
