/*
 * Parses minisign key and signature files and checks a package against them. The base64 wrappers
 * decode the outer layer, then read_public_key and read_signature split the file text with
 * split_lines. They decode each binary line with decode_exact to its fixed size and copy the
 * fields out. verify then checks the key id, the Ed25519 signature over the data (or over its
 * BLAKE2b-512 digest), and the global signature over signature plus trusted comment.
 * check_signed_version is a separate step that ties the signed trusted comment to the version a
 * feed offers.
 */
#include "update_service/minisign.hpp"

#include "crypto/primitives.hpp"
#include "support/semver.hpp"

#include <fmt/format.h>
#include <memory>
#include <openssl/evp.h>
#include <vector>

namespace update_service::minisign {

namespace {

constexpr std::string_view UNTRUSTED_PREFIX = "untrusted comment: ";
constexpr std::string_view TRUSTED_PREFIX = "trusted comment: ";

// Maps one character of the standard alphabet to its 6-bit value, or -1 for anything else,
// including "=" and white space.
int base64_value(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// Splits text into lines ending in "\n" or "\r\n". The last line may lack its line end.
// Fails when a line holds a lone "\r" or more lines follow than `count`.
Result<std::vector<std::string_view>> split_lines(std::string_view text, size_t count, std::string_view what)
{
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // Only a "\r" directly before "\n" is a line end; any "\r" still left in the line after
        // this is a lone one and is refused.
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.find('\r') != std::string_view::npos)
            return fail(fmt::format("{}: unexpected carriage return", what));
        // Reaching here with count lines already stored means some text follows them. Example with
        // count 2: "a\nb\n" stops after two lines and passes, but "a\nb\n\n" starts a third, empty
        // line and fails, so at most one line end may trail.
        if (lines.size() == count)
            return fail(fmt::format("{}: unexpected text after line {}", what, count));
        lines.push_back(line);
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    if (lines.size() < count)
        return fail(fmt::format("{}: expected {} lines, found {}", what, count, lines.size()));
    return lines;
}

// Decodes one base64 line and insists on an exact byte length, so callers can slice fixed offsets
// without bounds checks.
Result<std::string> decode_exact(std::string_view line, size_t size, std::string_view what)
{
    auto bytes = decode_base64(line);
    if (!bytes)
        return fail(fmt::format("{}: {}", what, bytes.error()));
    if (bytes->size() != size)
        return fail(fmt::format("{}: expected {} bytes, found {}", what, size, bytes->size()));
    return bytes;
}

// Copies the first N bytes; the caller must pass at least N, which the fixed sizes from
// decode_exact ensure.
template<size_t N>
void copy_into(std::array<uint8_t, N>& out, std::string_view bytes)
{
    for (size_t i = 0; i < N; ++i)
        out[i] = static_cast<uint8_t>(bytes[i]);
}

// One Ed25519 verification; false for a bad signature or a key OpenSSL refuses.
bool ed25519_verify(std::array<uint8_t, 32> const& key, std::span<uint8_t const, 64> sig, std::span<uint8_t const> msg)
{
    auto verdict = crypto::ed25519_verify(key, sig, msg);
    return verdict && *verdict == crypto::Signature::Valid;
}

// EVP_Digest reports success as 1; the written length is also checked to be the full 64 bytes.
Result<std::array<uint8_t, 64>> blake2b512(std::span<uint8_t const> data)
{
    std::array<uint8_t, 64> digest {};
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), digest.data(), &len, EVP_blake2b512(), nullptr) != 1 || len != digest.size())
        return fail("BLAKE2b-512 digest failed");
    return digest;
}

}

// Works in groups of four characters, each building a 24-bit number from four 6-bit values and
// emitting three bytes, fewer when padded. Example: "QQ==" gives v = {16, 16, 0, 0}, n = 0x410000,
// two pads, so only n >> 16 = 0x41 is emitted.
Result<std::string> decode_base64(std::string_view text)
{
    if (text.size() % 4 != 0)
        return fail("invalid base64: length is not a multiple of 4");
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        int v[4];
        size_t pad = 0;
        for (size_t j = 0; j < 4; ++j) {
            char c = text[i + j];
            // "=" is taken only in the last group and only in its third or fourth place; anywhere
            // else it reaches base64_value and fails as -1.
            if (c == '=' && last && j >= 2) {
                v[j] = 0;
                ++pad;
                continue;
            }
            // Once a "=" was seen, any later non-"=" character in the group fails, so "QQ=Q" is
            // refused.
            if (pad > 0 || (v[j] = base64_value(c)) < 0)
                return fail(fmt::format("invalid base64: unexpected character at offset {}", i + j));
        }
        uint32_t n = static_cast<uint32_t>(v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3]);
        // Padding must leave the dropped low bits zero. "QR==" gives n = 0x411000, whose low 16
        // bits 0x1000 are non-zero, so it is refused although it would also decode to one byte.
        if ((pad == 1 && (n & 0xff)) || (pad == 2 && (n & 0xffff)))
            return fail("invalid base64: non-zero trailing bits");
        out += static_cast<char>(n >> 16);
        if (pad < 2)
            out += static_cast<char>((n >> 8) & 0xff);
        if (pad < 1)
            out += static_cast<char>(n & 0xff);
    }
    return out;
}

// Takes three bytes at a time into a 24-bit number and emits four 6-bit characters, padding with
// "=" when one or two bytes are left. Example: the single byte 0x41 gives n = 0x410000, then "Q",
// "Q", "=", "=".
std::string encode_base64(std::span<uint8_t const> bytes)
{
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (size_t i = 0; i < bytes.size(); i += 3) {
        size_t left = bytes.size() - i;
        uint32_t n = uint32_t(bytes[i]) << 16 | (left > 1 ? uint32_t(bytes[i + 1]) << 8 : 0) | (left > 2 ? bytes[i + 2] : 0);
        out += alphabet[n >> 18];
        out += alphabet[(n >> 12) & 63];
        out += left > 1 ? alphabet[(n >> 6) & 63] : '=';
        out += left > 2 ? alphabet[n & 63] : '=';
    }
    return out;
}

Result<PublicKey> read_public_key(std::string_view text)
{
    constexpr std::string_view what = "invalid minisign public key";
    auto lines = split_lines(text, 2, what);
    if (!lines)
        return fail(lines.error());
    if (!(*lines)[0].starts_with(UNTRUSTED_PREFIX))
        return fail(fmt::format("{}: the first line does not begin \"untrusted comment: \"", what));
    // 42 bytes: two algorithm bytes, the 8-byte key id at offset 2, the 32-byte key at offset 10.
    auto bytes = decode_exact((*lines)[1], 42, what);
    if (!bytes)
        return fail(bytes.error());
    if (bytes->substr(0, 2) != "Ed")
        return fail(fmt::format("{}: unsupported key algorithm", what));
    PublicKey key;
    copy_into(key.key_id, bytes->substr(2, 8));
    copy_into(key.key, bytes->substr(10, 32));
    return key;
}

Result<Signature> read_signature(std::string_view text)
{
    constexpr std::string_view what = "invalid minisign signature";
    auto lines = split_lines(text, 4, what);
    if (!lines)
        return fail(lines.error());
    if (!(*lines)[0].starts_with(UNTRUSTED_PREFIX))
        return fail(fmt::format("{}: the first line does not begin \"untrusted comment: \"", what));
    // 74 bytes: two algorithm bytes, the 8-byte key id at offset 2, the 64-byte signature at
    // offset 10.
    auto sig = decode_exact((*lines)[1], 74, what);
    if (!sig)
        return fail(sig.error());
    Signature out;
    std::string_view algorithm = std::string_view(*sig).substr(0, 2);
    if (algorithm == "Ed")
        out.algorithm = Algorithm::Pure;
    else if (algorithm == "ED")
        out.algorithm = Algorithm::Prehashed;
    else
        return fail(fmt::format("{}: unsupported signature algorithm", what));
    copy_into(out.key_id, std::string_view(*sig).substr(2, 8));
    copy_into(out.signature, std::string_view(*sig).substr(10, 64));
    if (!(*lines)[2].starts_with(TRUSTED_PREFIX))
        return fail(fmt::format("{}: the third line does not begin \"trusted comment: \"", what));
    // The trusted comment keeps everything after the prefix unchanged, since the global signature
    // covers exactly these bytes.
    out.trusted_comment = std::string((*lines)[2].substr(TRUSTED_PREFIX.size()));
    auto global = decode_exact((*lines)[3], 64, what);
    if (!global)
        return fail(global.error());
    copy_into(out.global_signature, *global);
    return out;
}

Result<PublicKey> read_public_key_base64(std::string_view text)
{
    auto decoded = decode_base64(text);
    if (!decoded)
        return fail(fmt::format("invalid minisign public key: {}", decoded.error()));
    return read_public_key(*decoded);
}

Result<Signature> read_signature_base64(std::string_view text)
{
    auto decoded = decode_base64(text);
    if (!decoded)
        return fail(fmt::format("invalid minisign signature: {}", decoded.error()));
    return read_signature(*decoded);
}

// Bytes are read from the last to the first, so the first byte ends up least significant. For
// example an id whose first byte is 0x01 and others zero prints as "1".
std::string key_id_text(KeyId const& id)
{
    uint64_t n = 0;
    for (size_t i = id.size(); i-- > 0;)
        n = n << 8 | id[i];
    return fmt::format("{:X}", n);
}

Result<void> verify(PublicKey const& key, Signature const& signature, std::span<uint8_t const> data)
{
    // A key id mismatch is reported before any cryptography, naming both ids in minisign's printed
    // form.
    if (key.key_id != signature.key_id)
        return fail(fmt::format("the package was signed with key {}, not with the configured key {}",
                                key_id_text(signature.key_id), key_id_text(key.key_id)));
    bool ok = false;
    // For "ED" the 64-byte BLAKE2b-512 digest is what was signed; for "Ed" the data itself is.
    if (signature.algorithm == Algorithm::Prehashed) {
        auto digest = blake2b512(data);
        if (!digest)
            return fail(digest.error());
        ok = ed25519_verify(key.key, signature.signature, *digest);
    } else {
        ok = ed25519_verify(key.key, signature.signature, data);
    }
    if (!ok)
        return fail("the package signature does not verify with the configured key");

    // The global signature covers the 64 signature bytes followed directly by the trusted comment
    // bytes, with nothing between them.
    std::vector<uint8_t> global(signature.signature.begin(), signature.signature.end());
    global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
    if (!ed25519_verify(key.key, signature.global_signature, global))
        return fail("the package signature's trusted comment does not verify with the configured key");
    return {};
}

Result<void> check_signed_version(std::string_view trusted_comment, std::string_view offered)
{
    auto offered_semver = support::semver::parse(offered);
    bool found = false;
    size_t start = 0;
    // The loop runs while start <= size so that a trailing tab still yields a final empty part.
    // Every "version:" part is checked, not just the first, so one mismatching part fails the
    // whole comment.
    while (start <= trusted_comment.size()) {
        size_t tab = trusted_comment.find('\t', start);
        std::string_view part = trusted_comment.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start);
        if (part.starts_with("version:")) {
            found = true;
            std::string_view signed_version = part.substr(8);
            while (signed_version.starts_with('v'))
                signed_version.remove_prefix(1);
            auto signed_semver = support::semver::parse(signed_version);
            // When either side fails to parse as a semantic version, the check falls back to
            // comparing the texts. Only the signed side has its leading "v" stripped, so
            // "version:v1.2.0" against an offered "1.2.0" compares "1.2.0" with "1.2.0".
            bool same = signed_semver && offered_semver ? *signed_semver == *offered_semver : signed_version == offered;
            if (!same)
                return fail(fmt::format("the package is signed as version {}, but the feed offers version {}",
                                        signed_version, offered));
        }
        if (tab == std::string_view::npos)
            break;
        start = tab + 1;
    }
    if (!found)
        return fail("the package signature's trusted comment names no version");
    return {};
}

}
