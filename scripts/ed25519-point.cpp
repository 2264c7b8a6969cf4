// Checks the 32 bytes on standard input as an Ed25519 public key for the updater: exits 0 when they encode a
// point of the curve (RFC 8032, 5.1.3) of more than small order, 1 when they encode no point, 2 for one of the
// eight points of small order. scripts/install checks the updater's key with it: OpenSSL takes any 32 bytes as
// an Ed25519 public key, so a wrong one would only show when every signature check of the installed copy fails,
// and under a point of small order signatures made by nobody verify.
#include "HalvorUpdates/Ed25519Key.h"

#include <cstdio>

int main() {
    unsigned char encoded[33];
    if (std::fread(encoded, 1, sizeof encoded, stdin) != 32) return 1;
    using halvor::Ed25519Key::Check;
    switch (halvor::Ed25519Key::check(encoded)) {
    case Check::usable: return 0;
    case Check::smallOrder: return 2;
    case Check::notAPoint: break;
    }
    return 1;
}
