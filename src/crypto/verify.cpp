#include "crypto/verify.hpp"

#include "crypto/primitives.hpp"
#include "crypto/hex.hpp"
#include "support/threads.hpp"
#include "support/utf8.hpp"

#include <fmt/format.h>
#include <optional>
#include <utility>

namespace crypto {

namespace {

// The manifest's digest after trimming, compared without regard to letter case. Only ASCII
// letters lower-case to hexadecimal digits, so ASCII case folding decides as full Unicode would.
bool same_digest(std::string_view stated, std::string_view computed)
{
    stated = support::utf8::trim_white_space(stated);
    if (stated.size() != computed.size())
        return false;
    for (size_t i = 0; i < stated.size(); ++i) {
        char c = stated[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != computed[i])
            return false;
    }
    return true;
}

}

Result<void> verify_bundle(std::span<std::uint8_t const> bytes, std::string_view sha256, std::string_view signature)
{
    return testing::verify_bundle_with_key(bytes, sha256, signature, EMBEDDED_PUBLIC_KEY);
}

namespace {

// Steps after the digest: the key, the signature text, and the signature over the archive.
Result<void> check_signature(std::span<std::uint8_t const> bytes, std::string_view signature,
                             std::string_view public_key_hex)
{
    auto key = decode_hex(public_key_hex);
    if (!key)
        return fail("Invalid embedded public key: " + key.error());
    if (key->size() != 32)
        return fail("Embedded public key must be 32 bytes");
    auto const key_bytes = std::span<std::uint8_t const, 32>(key->data(), 32);
    auto point = decompress_point(key_bytes);
    if (!point)
        return fail(point.error());
    if (*point != Point::Valid)
        return fail("Invalid Ed25519 public key: signature error: Cannot decompress Edwards point");

    auto sig = decode_hex(support::utf8::trim_white_space(signature));
    if (!sig)
        return fail("Invalid signature hex: " + sig.error());
    if (sig->size() != 64)
        return fail("Signature must be 64 bytes");
    auto const sig_bytes = std::span<std::uint8_t const, 64>(sig->data(), 64);

    if (!scalar_is_canonical(sig_bytes.subspan<32, 32>()))
        return fail("Ed25519 verification failed: signature error: Cannot use scalar with high-bit set");
    auto verdict = ed25519_verify(key_bytes, sig_bytes, bytes);
    if (!verdict)
        return fail(verdict.error());
    if (*verdict != Signature::Valid)
        return fail("Ed25519 verification failed: signature error: Verification equation was not satisfied");
    return {};
}

// Below this the digest is computed on the calling thread: a thread costs more than it saves.
constexpr size_t DIGEST_THREAD_MIN = 256 * 1024;

}

// The order of the checks is part of the contract: a wrong digest is reported even when the
// signature is wrong too, and a broken key even when the signature text is. Both checks read
// the whole archive, so for a large one they run side by side and are reported in that order.
Result<void> testing::verify_bundle_with_key(std::span<std::uint8_t const> bytes, std::string_view sha256,
                                             std::string_view signature, std::string_view public_key_hex)
{
    Result<std::string> digest = fail(std::string());
    support::Thread hasher;
    if (bytes.size() >= DIGEST_THREAD_MIN) {
        // Without a thread to spare, the digest is computed below, one check after the other.
        if (auto started = support::start_thread([&digest, bytes] { digest = sha256_hex(bytes); }))
            hasher = std::move(*started);
    }
    bool const side_by_side = hasher.joinable();
    if (!side_by_side)
        digest = sha256_hex(bytes);
    std::optional<Result<void>> signed_ok;
    // When the digest is already known to be wrong, the signature need not be checked.
    if (side_by_side || (digest && same_digest(sha256, *digest)))
        signed_ok = check_signature(bytes, signature, public_key_hex);
    if (side_by_side)
        hasher.join();

    if (!digest)
        return fail(digest.error());
    if (!same_digest(sha256, *digest))
        return fail(fmt::format("SHA-256 mismatch (expected {}, got {})", sha256, *digest));
    return *signed_ok;
}

}
