#pragma once

namespace pelvane::test {

// Base64 Ed25519 public keys under which signatures made without any private key verify: the eight points of
// small order (the identity, the all-zero key and the points of order 2, 4 and 8, each x sign that exists)...
inline constexpr const char* smallOrderKeys[] = {
    "AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", "7P///////////////////////////////////////38=",
    "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAIA=",
    "JuiVj8KyJ7BFw/SJ8u+Y8NXfrAXTxjM5sTgCiG1T/AU=", "JuiVj8KyJ7BFw/SJ8u+Y8NXfrAXTxjM5sTgCiG1T/IU=",
    "xxdqcD1N2E+6PAt2DRBnDyogU/osOczGTsf9d5KsA/o=", "xxdqcD1N2E+6PAt2DRBnDyogU/osOczGTsf9d5KsA3o=",
};
// ...and the same points written with y at or above the field's prime (y = p and p + 1 for y = 0 and 1).
inline constexpr const char* nonCanonicalSmallOrderKeys[] = {
    "7f///////////////////////////////////////38=",
    "7f////////////////////////////////////////8=",
    "7v///////////////////////////////////////38=",
};

}  // namespace pelvane::test
