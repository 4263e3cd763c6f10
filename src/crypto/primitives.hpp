// The OpenSSL primitives behind bundle verification, and the two Ed25519 input checks that
// OpenSSL's verifier makes without saying which one failed.
#pragma once

#include "support/result.hpp"

#include <cstdint>
#include <span>
#include <string>

namespace crypto {

using Bytes = std::span<std::uint8_t const>;

enum class Point { Valid, NotDecompressible };

// Whether 32 bytes encode a point of edwards25519 (RFC 8032, 5.1.3).
Result<Point> decompress_point(std::span<std::uint8_t const, 32> encoded);

// Whether a signature's scalar half S is canonical: 0 <= S < L, the order of the base point.
bool scalar_is_canonical(std::span<std::uint8_t const, 32> scalar);

enum class Signature { Valid, EquationFails };

// Pure Ed25519 verification (RFC 8032, 5.1.7) of the whole message, without copying it.
Result<Signature> ed25519_verify(std::span<std::uint8_t const, 32> public_key,
                                 std::span<std::uint8_t const, 64> signature, Bytes message);

}
