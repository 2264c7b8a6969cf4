// Stands in for the built program in the script tests: small, but with debugging sections like the real one.
#include <cstdio>

int main(int argc, char**) {
    std::printf("stand-in with %d arguments\n", argc - 1);
    return 0;
}
