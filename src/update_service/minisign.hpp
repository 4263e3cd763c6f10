// Minisign public keys and signatures: reading them and verifying a package with them.
// Keys and signatures reach the launcher as base64 text of the minisign files.
#pragma once

#include "support/result.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace update_service::minisign {

using KeyId = std::array<uint8_t, 8>;

struct PublicKey {
    KeyId key_id {};
    std::array<uint8_t, 32> key {};  // Ed25519
};

enum class Algorithm {
    Pure,       // "Ed": Ed25519 over the file itself (minisign -l)
    Prehashed,  // "ED": Ed25519 over the file's BLAKE2b-512 digest
};

struct Signature {
    Algorithm algorithm { Algorithm::Prehashed };
    KeyId key_id {};
    std::array<uint8_t, 64> signature {};
    std::string trusted_comment;               // the text after "trusted comment: "
    std::array<uint8_t, 64> global_signature {};  // over signature + trusted comment
};

// Strict standard base64 (RFC 4648 section 4): length a multiple of 4, "=" padding only at the
// end and at most two, no white space, unused bits zero.
Result<std::string> decode_base64(std::string_view text);
std::string encode_base64(std::span<uint8_t const> bytes);

// Reads the text of a minisign public-key file:
//   line 1: "untrusted comment: " and any text (not trusted, not used);
//   line 2: base64 of 42 bytes: "Ed", the 8-byte key id, the 32-byte Ed25519 key;
//   then nothing but one optional line end. Lines end in "\n" or "\r\n".
Result<PublicKey> read_public_key(std::string_view text);

// Reads the text of a minisign signature file:
//   line 1: "untrusted comment: " and any text (not trusted, not used);
//   line 2: base64 of 74 bytes: "Ed" or "ED", the 8-byte key id, the 64-byte signature;
//   line 3: "trusted comment: " and the trusted comment (any bytes but line ends);
//   line 4: base64 of the 64-byte global signature;
//   then nothing but one optional line end. Lines end in "\n" or "\r\n".
Result<Signature> read_signature(std::string_view text);

// Both files as the update service receives them: base64 of the file text.
Result<PublicKey> read_public_key_base64(std::string_view text);
Result<Signature> read_signature_base64(std::string_view text);

// The key id as minisign prints it: the little-endian number in upper-case hex, without
// leading zeros.
std::string key_id_text(KeyId const& id);

// Checks that the signature was made by the key (same key id), that it covers data
// (BLAKE2b-512 of it for "ED") and that the global signature covers the signature and the
// trusted comment. The first failure is final.
Result<void> verify(PublicKey const& key, Signature const& signature, std::span<uint8_t const> data);

// The trusted comment's signed version must be the offered one. The comment is split at tab
// characters; every part that begins "version:" names a signed version (leading "v" removed).
// When a signed version and the offered one both read as semantic versions they must be
// equal, otherwise the texts must be equal byte for byte. A comment without a "version:" part
// is refused too: without it an old signed package could be offered as a newer version.
Result<void> check_signed_version(std::string_view trusted_comment, std::string_view offered);

}
