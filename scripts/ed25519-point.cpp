// Exits 0 when the 32 bytes on standard input encode a point of Ed25519 (RFC 8032, 5.1.3), 1 otherwise.
// scripts/install checks the updater's key with it: OpenSSL takes any 32 bytes as an Ed25519 public key, so a
// wrong one would only show when every signature check of the installed copy fails.
#include <openssl/bn.h>

#include <cstdio>

namespace {

bool isPoint(const unsigned char* bytes) {
    unsigned char encoded[32];
    for (int i = 0; i < 32; ++i) encoded[i] = bytes[i];
    const bool xIsOdd = encoded[31] & 0x80;
    encoded[31] &= 0x7f;
    BN_CTX* context = BN_CTX_new();
    if (!context) return false;
    BN_CTX_start(context);
    BIGNUM* p = BN_CTX_get(context);
    BIGNUM* d = BN_CTX_get(context);
    BIGNUM* y = BN_CTX_get(context);
    BIGNUM* u = BN_CTX_get(context);
    BIGNUM* v = BN_CTX_get(context);
    BIGNUM* t = BN_CTX_get(context);
    bool ok = t && BN_lebin2bn(encoded, 32, y);
    // p = 2^255 - 19; d = -121665 / 121666 mod p.
    ok = ok && BN_set_bit(p, 255) && BN_sub_word(p, 19) && BN_set_word(t, 121666) &&
         BN_mod_inverse(t, t, p, context) && BN_set_word(d, 121665) && BN_sub(d, p, d) &&
         BN_mod_mul(d, d, t, p, context);
    // y must be below p; x^2 = (y^2 - 1) / (d y^2 + 1) must have a root, and x = 0 has no odd form.
    bool point = false;
    if (ok && BN_cmp(y, p) < 0 && BN_mod_sqr(t, y, p, context) && BN_mod_sub(u, t, BN_value_one(), p, context) &&
        BN_mod_mul(v, d, t, p, context) && BN_mod_add(v, v, BN_value_one(), p, context) &&
        BN_mod_inverse(v, v, p, context) && BN_mod_mul(u, u, v, p, context)) {
        if (BN_is_zero(u)) {
            point = !xIsOdd;
        } else if (BN_sub_word(p, 1) && BN_rshift1(t, p) && BN_add_word(p, 1) && BN_mod_exp(t, u, t, p, context)) {
            point = BN_is_one(t);  // Euler's criterion: u is a square mod p
        }
    }
    BN_CTX_end(context);
    BN_CTX_free(context);
    return point;
}

}  // namespace

int main() {
    unsigned char encoded[33];
    return std::fread(encoded, 1, sizeof encoded, stdin) == 32 && isPoint(encoded) ? 0 : 1;
}
