#include "HalvorUpdates/Ed25519Key.h"

#include <openssl/bn.h>

#include <memory>

namespace halvor::Ed25519Key {

namespace {

struct ContextDeleter {
    void operator()(BN_CTX* context) const {
        BN_CTX_end(context);
        BN_CTX_free(context);
    }
};

// x^2 of the point with this y: (y^2 - 1) / (d y^2 + 1), into `x2`. The divisor is never zero, as d is no
// square.
bool squaredX(BIGNUM* x2, const BIGNUM* y, const BIGNUM* p, const BIGNUM* d, BN_CTX* context) {
    BN_CTX_start(context);
    BIGNUM* y2 = BN_CTX_get(context);
    BIGNUM* divisor = BN_CTX_get(context);
    const bool ok = divisor && BN_mod_sqr(y2, y, p, context) && BN_mod_sub(x2, y2, BN_value_one(), p, context) &&
                    BN_mod_mul(divisor, d, y2, p, context) && BN_mod_add(divisor, divisor, BN_value_one(), p, context) &&
                    BN_mod_inverse(divisor, divisor, p, context) && BN_mod_mul(x2, x2, divisor, p, context);
    BN_CTX_end(context);
    return ok;
}

// y of 2P from y of P: (y^2 + x^2) / (1 - d x^2 y^2), which needs x only squared, so not its sign.
bool doubledY(BIGNUM* y, const BIGNUM* p, const BIGNUM* d, BN_CTX* context) {
    BN_CTX_start(context);
    BIGNUM* x2 = BN_CTX_get(context);
    BIGNUM* y2 = BN_CTX_get(context);
    BIGNUM* sum = BN_CTX_get(context);
    BIGNUM* divisor = BN_CTX_get(context);
    const bool ok = divisor && squaredX(x2, y, p, d, context) && BN_mod_sqr(y2, y, p, context) &&
                    BN_mod_add(sum, y2, x2, p, context) && BN_mod_mul(divisor, x2, y2, p, context) &&
                    BN_mod_mul(divisor, divisor, d, p, context) &&
                    BN_mod_sub(divisor, BN_value_one(), divisor, p, context) &&
                    BN_mod_inverse(divisor, divisor, p, context) && BN_mod_mul(y, sum, divisor, p, context);
    BN_CTX_end(context);
    return ok;
}

}  // namespace

Check check(const unsigned char* bytes) {
    unsigned char encoded[32];
    for (int i = 0; i < 32; ++i) encoded[i] = bytes[i];
    const bool xIsOdd = encoded[31] & 0x80;
    encoded[31] &= 0x7f;

    std::unique_ptr<BN_CTX, ContextDeleter> owner(BN_CTX_new());
    BN_CTX* context = owner.get();
    if (!context) return Check::notAPoint;
    BN_CTX_start(context);
    BIGNUM* p = BN_CTX_get(context);
    BIGNUM* d = BN_CTX_get(context);
    BIGNUM* y = BN_CTX_get(context);
    BIGNUM* x2 = BN_CTX_get(context);
    BIGNUM* t = BN_CTX_get(context);
    BIGNUM* e = BN_CTX_get(context);
    // p = 2^255 - 19; d = -121665 / 121666 mod p.
    if (!e || !BN_lebin2bn(encoded, 32, y) || !BN_set_bit(p, 255) || !BN_sub_word(p, 19) || !BN_set_word(t, 121666) ||
        !BN_mod_inverse(t, t, p, context) || !BN_set_word(d, 121665) || !BN_sub(d, p, d) ||
        !BN_mod_mul(d, d, t, p, context)) {
        return Check::notAPoint;
    }
    // Only the one encoding of each y: 2^255 - 19 and above would stand for 0 to 18 again.
    if (BN_cmp(y, p) >= 0 || !squaredX(x2, y, p, d, context)) return Check::notAPoint;
    if (BN_is_zero(x2)) {
        // x = 0 has no odd form.
        if (xIsOdd) return Check::notAPoint;
    } else {
        // Euler's criterion: x^2 must be a square mod p.
        if (!BN_copy(e, p) || !BN_sub_word(e, 1) || !BN_rshift1(e, e) || !BN_mod_exp(t, x2, e, p, context))
            return Check::notAPoint;
        if (!BN_is_one(t)) return Check::notAPoint;
    }
    // [8]P is the identity, the one point with y = 1, exactly for the eight points of small order.
    for (int i = 0; i < 3; ++i)
        if (!doubledY(y, p, d, context)) return Check::notAPoint;
    return BN_is_one(y) ? Check::smallOrder : Check::usable;
}

}  // namespace halvor::Ed25519Key
