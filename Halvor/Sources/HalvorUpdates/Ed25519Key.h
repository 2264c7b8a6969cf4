#pragma once

// Plain C++ and OpenSSL only: scripts/install's key check is built from this too.
namespace halvor::Ed25519Key {

enum class Check {
    usable,
    notAPoint,   // no encoding of a point of the curve (RFC 8032, 5.1.3), a y at or above the prime included
    smallOrder,  // one of the eight points whose multiples by 8 are the identity
};

// What 32 bytes are as an Ed25519 public key. OpenSSL takes any 32 bytes as one; under a point of small order a
// signature made without any private key verifies (under the identity, R = B and S = 1 sign every message).
Check check(const unsigned char* bytes);

}  // namespace halvor::Ed25519Key
