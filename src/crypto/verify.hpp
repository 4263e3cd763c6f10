// Verification of downloaded engine archives: the digest and the signature that the engine
// manifest states, the signature checked against the key compiled into the launcher.
#pragma once

#include "support/result.hpp"

#include "quenmark_build_settings.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace crypto {

// The Ed25519 public key that signs every engine archive: 64 hexadecimal digits, decoded at
// every check.
inline constexpr std::string_view EMBEDDED_PUBLIC_KEY = build_settings::ENGINE_PUBKEY_HEX;

// Checks the archive against the manifest's `sha256` and `signature` texts: the digest first,
// then the embedded key, then the signature. Returns the finished error text of the first
// check that fails. Pure: no lock, no file, no log; the bytes are read in place.
Result<void> verify_bundle(std::span<std::uint8_t const> bytes, std::string_view sha256, std::string_view signature);

inline Result<void> verify_bundle(std::string_view bytes, std::string_view sha256, std::string_view signature)
{
    return verify_bundle(std::span(reinterpret_cast<std::uint8_t const*>(bytes.data()), bytes.size()), sha256,
                         signature);
}

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
Result<std::string> sha256_hex(std::span<std::uint8_t const> bytes);

inline Result<std::string> sha256_hex(std::string_view bytes)
{
    return sha256_hex(std::span(reinterpret_cast<std::uint8_t const*>(bytes.data()), bytes.size()));
}

namespace testing {

// verify_bundle with another key in place of EMBEDDED_PUBLIC_KEY, for tests and fuzzing.
Result<void> verify_bundle_with_key(std::span<std::uint8_t const> bytes, std::string_view sha256,
                                    std::string_view signature, std::string_view public_key_hex);

inline Result<void> verify_bundle_with_key(std::string_view bytes, std::string_view sha256,
                                           std::string_view signature, std::string_view public_key_hex)
{
    return verify_bundle_with_key(std::span(reinterpret_cast<std::uint8_t const*>(bytes.data()), bytes.size()),
                                  sha256, signature, public_key_hex);
}

}

}
