// Bundle verification on arbitrary manifest texts, keys and archives. Layout of the input:
// byte 0: mode bits (1: state the true digest, 2: use the embedded key, 4: upper-case digest);
// bytes 1-3: lengths of the digest, signature and key texts; then those texts; the rest is the
// archive. Every failure must be one of the finished texts, never an internal one.
#include "crypto/verify.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

bool known_failure(std::string const& text)
{
    static constexpr std::string_view prefixes[] = {
        "SHA-256 mismatch (expected ",
        "Invalid embedded public key: Odd number of digits",
        "Invalid embedded public key: Invalid character ",
        "Embedded public key must be 32 bytes",
        "Invalid Ed25519 public key: signature error: Cannot decompress Edwards point",
        "Invalid signature hex: Odd number of digits",
        "Invalid signature hex: Invalid character ",
        "Signature must be 64 bytes",
        "Ed25519 verification failed: signature error: Cannot use scalar with high-bit set",
        "Ed25519 verification failed: signature error: Verification equation was not satisfied",
    };
    return std::ranges::any_of(prefixes, [&](std::string_view p) { return text.starts_with(p); });
}

}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size < 4)
        return 0;
    std::string_view input(reinterpret_cast<char const*>(data), size);
    unsigned const mode = data[0];
    size_t lengths[3] = { data[1], data[2], data[3] };
    input.remove_prefix(4);
    std::string_view texts[3];
    for (int i = 0; i < 3; ++i) {
        size_t n = std::min(lengths[i], input.size());
        texts[i] = input.substr(0, n);
        input.remove_prefix(n);
    }
    std::string_view const archive = input;

    std::string digest(texts[0]);
    if (mode & 1) {
        auto computed = crypto::sha256_hex(archive);
        if (!computed)
            std::abort();
        digest = *computed;
        if (mode & 4)
            std::ranges::transform(digest, digest.begin(), [](char c) { return c >= 'a' ? char(c - 32) : c; });
        digest = std::string(texts[0]) + digest;  // leading bytes: white space or a mismatch
    }
    std::string_view const key = (mode & 2) ? crypto::EMBEDDED_PUBLIC_KEY : texts[2];

    auto result = crypto::testing::verify_bundle_with_key(archive, digest, texts[1], key);
    // Nobody without the private key produces a valid signature, so success would be a forgery.
    if (result && (mode & 2))
        std::abort();
    if (!result && !known_failure(result.error()))
        std::abort();
    return 0;
}
