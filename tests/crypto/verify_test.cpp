/*
 * Tests the bundle verifier against archive bytes, a stated SHA-256 text, a hex signature and a
 * hex public key, where every failure is an exact error string. A fixture built once signs 100,000
 * seeded random bytes with the development key, and expect_outcome checks each call against
 * success or one exact message. The cases pin the order of checks: the digest first, then the
 * key's text, length and curve point, then the signature's text and length, then the scalar range,
 * and last the verification equation. Small helpers derive corrupted inputs, and the known-answer
 * vectors are also re-signed through OpenSSL.
 */
#include "crypto/verify.hpp"

#include "crypto/hex.hpp"
#include "crypto/primitives.hpp"
#include "common/signing.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <memory>
#include <openssl/evp.h>
#include <random>
#include <unistd.h>

namespace {

using crypto::testing::verify_bundle_with_key;

std::string const OK;  // an expected error text that is empty means success

// The exact texts the verifier returns; expect_outcome compares whole strings, so any change of
// wording in the verifier must be made here too.
std::string const EQUATION
    = "Ed25519 verification failed: signature error: Verification equation was not satisfied";
std::string const HIGH_BIT = "Ed25519 verification failed: signature error: Cannot use scalar with high-bit set";
std::string const NOT_A_POINT = "Invalid Ed25519 public key: signature error: Cannot decompress Edwards point";

// The same seed always gives the same bytes, so the fixture and the large archive are
// reproducible; each engine output is cut to its low byte. Seeds 1, 2 and 9 give three different
// archives.
std::string random_bytes(size_t size, unsigned seed)
{
    std::mt19937 engine(seed);
    std::string bytes(size, '\0');
    for (auto& b : bytes)
        b = static_cast<char>(engine());
    return bytes;
}

// An archive signed with the development key, as the distribution server would publish it.
struct Signed {
    // Must stay the first member: sha256 and signature are initialised from bytes, and members are
    // initialised in declaration order.
    std::string bytes = random_bytes(100'000, 1);
    std::string key = signing::public_key_hex();
    std::string sha256 = signing::sha256_hex(bytes);
    std::string signature = signing::sign_hex(bytes);
};

Signed const& fixture()
{
    // Built on the first call only, so the cost of hashing and signing is paid once for all tests
    // that share it.
    static Signed const signed_archive;
    return signed_archive;
}

std::string from_hex(std::string_view hex)
{
    // A decoding failure is recorded as a non-fatal failure that quotes the input, and an empty
    // string is returned so the test goes on.
    auto bytes = crypto::decode_hex(hex);
    EXPECT_TRUE(bytes) << hex;
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

std::string to_hex(std::string_view bytes)
{
    // Views the characters as unsigned bytes without copying them, for the span the encoder takes.
    return crypto::encode_hex(std::span(reinterpret_cast<std::uint8_t const*>(bytes.data()), bytes.size()));
}

std::string upper(std::string text)
{
    // The cast to unsigned char keeps toupper defined for bytes above 127; in hex text only the
    // letters a to f change.
    std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

std::string flip_byte(std::string bytes, size_t at)
{
    // XOR with 1 always changes the byte and only its low bit, e.g. 0x41 becomes 0x40; the string
    // is a copy, so the caller's bytes stay as they were.
    bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
    return bytes;
}

std::string change_digit(std::string hex, size_t at)
{
    // A '0' becomes '1' and any other character becomes '0', so the result always differs and
    // stays a hex digit.
    hex[at] = hex[at] == '0' ? '1' : '0';
    return hex;
}

// Adds a little-endian 256-bit number to the scalar half of a hexadecimal signature.
std::string add_to_scalar(std::string const& signature_hex, std::array<std::uint8_t, 32> const& addend)
{
    // Bytes 32..63 of the decoded signature are S, least significant first; each byte adds its
    // addend byte and the previous carry, e.g. 0xF0 + 0x20 stores 0x10 and carries 1.
    auto sig = from_hex(signature_hex);
    unsigned carry = 0;
    for (size_t i = 0; i < 32; ++i) {
        unsigned sum = static_cast<std::uint8_t>(sig[32 + i]) + addend[i] + carry;
        sig[32 + i] = static_cast<char>(sum & 0xFF);
        carry = sum >> 8;
    }
    // A carry left after the last byte means the sum went past 256 bits, which no case here
    // expects.
    EXPECT_EQ(carry, 0u);
    return to_hex(sig);
}

std::string with_scalar(std::string const& signature_hex, std::string_view scalar_hex)
{
    // Keeps the first 64 hex digits, the 32 bytes of R, and puts scalar_hex after them; scalar_hex
    // must have 64 digits for the signature to keep its 128.
    return signature_hex.substr(0, 64) + std::string(scalar_hex);
}

// Little-endian, like the addend add_to_scalar takes; ScalarRule adds it to S for its "S + L"
// case.
constexpr std::array<std::uint8_t, 32> L {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10,
};

// Signs with a raw 32-byte RFC 8032 secret key.
std::string sign_with_secret(std::string_view message, std::string_view secret_hex)
{
    auto secret = from_hex(secret_hex);
    // The unique_ptr deleters free the key and the context on every return path.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<unsigned char const*>(secret.data()),
                                     secret.size()),
        EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // length goes in as the buffer size and comes back as the number of bytes written, which is
    // the length passed to to_hex.
    std::array<unsigned char, 64> signature {};
    size_t length = signature.size();
    static constexpr unsigned char nothing = 0;
    // An empty view may hold a null data pointer, so a one-byte static stands in and the size of 0
    // keeps it from being read.
    auto const* data = message.empty() ? &nothing : reinterpret_cast<unsigned char const*>(message.data());
    // A null digest and one-shot EVP_DigestSign are what an Ed25519 key takes; any failing step is
    // recorded without stopping the test.
    EXPECT_TRUE(key && ctx && EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1
                && EVP_DigestSign(ctx.get(), signature.data(), &length, data, message.size()) == 1);
    return to_hex(std::string_view(reinterpret_cast<char const*>(signature.data()), length));
}

// An empty expected text means the call must succeed, otherwise it must fail with exactly that
// text; label names the case in any failure message.
void expect_outcome(Result<void> const& result, std::string const& expected, std::string const& label)
{
    if (expected.empty()) {
        // The streamed message is built only when the check fails, so error() is read only from a
        // failed result.
        EXPECT_TRUE(result) << label << ": " << result.error();
    } else {
        EXPECT_FALSE(result) << label << ": verified";
        // Without this guard a result that wrongly succeeded would have error() read from it.
        if (!result) {
            EXPECT_EQ(result.error(), expected) << label;
        }
    }
}

// secret and key are 32-byte hex texts, and signature is 64 bytes as hex; the message is a hex
// string so the long message can be joined from pieces.
struct RfcVector {
    char const* name;
    char const* secret;
    char const* key;
    std::string message_hex;
    char const* signature;
};

std::vector<RfcVector> const& rfc8032_vectors()
{
    static std::vector<RfcVector> const vectors {
        { "TEST 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
          "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
          "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b" },
        { "TEST 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
          "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
          "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00" },
        { "TEST 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
          "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
          "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a" },
        { "TEST 1024", "f5e5767cf153319517630f226876b86c8160cc583bc013744c6bf255f5cc0ee5",
          "278117fc144c72340f67d0f2316e8386ceffbf2b2428c9c51fef7c597f1d426e",
          "08b8b2b733424243760fe426a4b54908632110a66c2f6591eabd3345e3e4eb98fa6e264bf09efe12ee50f8f54e9f77b1e355f6c505"
          "44e23fb1433ddf73be84d879de7c0046dc4996d9e773f4bc9efe5738829adb26c81b37c93a1b270b20329d658675fc6ea534e081"
          "0a4432826bf58c941efb65d57a338bbd2e26640f89ffbc1a858efcb8550ee3a5e1998bd177e93a7363c344fe6b199ee5d02e82d5"
          "22c4feba15452f80288a821a579116ec6dad2b3b310da903401aa62100ab5d1a36553e06203b33890cc9b832f79ef80560ccb9a3"
          "9ce767967ed628c6ad573cb116dbefefd75499da96bd68a8a97b928a8bbc103b6621fcde2beca1231d206be6cd9ec7aff6f6c94f"
          "cd7204ed3455c68c83f4a41da4af2b74ef5c53f1d8ac70bdcb7ed185ce81bd84359d44254d95629e9855a94a7c1958d1f8ada5d0"
          "532ed8a5aa3fb2d17ba70eb6248e594e1a2297acbbb39d502f1a8c6eb6f1ce22b3de1a1f40cc24554119a831a9aad6079cad8842"
          "5de6bde1a9187ebb6092cf67bf2b13fd65f27088d78b7e883c8759d2c4f5c65adb7553878ad575f9fad878e80a0c9ba63bcbcc27"
          "32e69485bbc9c90bfbd62481d9089beccf80cfe2df16a2cf65bd92dd597b0707e0917af48bbb75fed413d238f5555a7a569d80c3"
          "414a8d0859dc65a46128bab27af87a71314f318c782b23ebfe808b82b0ce26401d2e22f04d83d1255dc51addd3b75a2b1ae07845"
          "04df543af8969be3ea7082ff7fc9888c144da2af58429ec96031dbcad3dad9af0dcbaaaf268cb8fcffead94f3c7ca495e056a9b4"
          "7acdb751fb73e666c6c655ade8297297d07ad1ba5e43f1bca32301651339e22904cc8c42f58c30c04aafdb038dda0847dd988dcd"
          "a6f3bfd15c4b4c4525004aa06eeff8ca61783aacec57fb3d1f92b0fe2fd1a85f6724517b65e614ad6808d6f6ee34dff7310fdc82"
          "aebfd904b01e1dc54b2927094b2db68d6f903b68401adebf5a7e08d78ff4ef5d63653a65040cf9bfd4aca7984a74d37145986780"
          "fc0b16ac451649de6188a7dbdf191f64b5fc5e2ab47b57f7f7276cd419c17a3ca8e1b939ae49e488acba6b965610b5480109c8b1"
          "7b80e1b7b750dfc7598d5d5011fd2dcc5600a32ef5b52a1ecc820e308aa342721aac0943bf6686b64b2579376504ccc493d97e6a"
          "ed3fb0f9cd71a43dd497f01f17c0e2cb3797aa2a2f256656168e6c496afc5fb93246f6b1116398a346f1a641f3b041e989f7914f"
          "90cc2c7fff357876e506b50d334ba77c225bc307ba537152f3f1610e4eafe595f6d9d90d11faa933a15ef1369546868a7f3a45a9"
          "6768d40fd9d03412c091c6315cf4fde7cb68606937380db2eaaa707b4c4185c32eddcdd306705e4dc1ffc872eeee475a64dfac86"
          "aba41c0618983f8741c5ef68d3a101e8a3b8cac60c905c15fc910840b94c00a0b9d0",
          "0aab4c900501b3e24d7cdf4663326a3a87df5e4843b2cbdb67cbf6e460fec350aa5371b1508f9f4528ecea23c436d94b5e8fcd4f681e30a6ac00a9704a188a03" },
    };
    return vectors;
}

TEST(VerifyBundle, Rfc8032KnownAnswers)
{
    for (auto const& v : rfc8032_vectors()) {
        std::string const message = from_hex(v.message_hex);
        // Checks that the joined pieces of the long message decode to 1023 bytes, so a piece that
        // went missing is noticed.
        if (std::string_view(v.name) == "TEST 1024") {
            EXPECT_EQ(message.size(), 1023u);
        }
        // The digest is computed here so the digest check always passes and the signature is what
        // gets tested.
        std::string const digest = signing::sha256_hex(message);

        expect_outcome(verify_bundle_with_key(message, digest, v.signature, v.key), OK, v.name);
        // Signing is deterministic: OpenSSL signs the message itself, not its digest, to the same bytes.
        EXPECT_EQ(sign_with_secret(message, v.secret), v.signature) << v.name;
        expect_outcome(verify_bundle_with_key(message, digest, upper(v.signature), upper(v.key)), OK,
                       std::string(v.name) + " in upper case");

        // TEST 1 has an empty message, which has no last byte to flip.
        if (!message.empty()) {
            std::string const other = flip_byte(message, message.size() - 1);
            expect_outcome(verify_bundle_with_key(other, signing::sha256_hex(other), v.signature, v.key), EQUATION,
                           std::string(v.name) + " over other bytes");
        }
    }
    // Every vector's signature fails under every other vector's key.
    for (auto const& a : rfc8032_vectors()) {
        for (auto const& b : rfc8032_vectors()) {
            // Comparing addresses skips a vector paired with itself; four vectors give twelve
            // pairs.
            if (&a == &b)
                continue;
            std::string const message = from_hex(a.message_hex);
            expect_outcome(verify_bundle_with_key(message, signing::sha256_hex(message), a.signature, b.key), EQUATION,
                           fmt::format("{} with the key of {}", a.name, b.name));
        }
    }
}

TEST(VerifyBundle, EmbeddedKeyAcceptsTheDevelopmentSignerInDevelopmentBuilds)
{
    auto const& f = fixture();
    // Letter case is ignored when comparing, since keys decode the same in either case.
    if (upper(std::string(crypto::EMBEDDED_PUBLIC_KEY)) != upper(f.key))
        GTEST_SKIP() << "built with a key other than the development key";
    // verify_bundle takes no key argument, so this checks the key built into the program.
    expect_outcome(crypto::verify_bundle(f.bytes, f.sha256, f.signature), OK, "development signature");

    // The process id in the file name keeps concurrent test runs from sharing the key file.
    auto other_pem = std::filesystem::temp_directory_path() / fmt::format("quenmark-crypto-other-{}.pem", getpid());
    signing::write_new_key_pem(other_pem);
    expect_outcome(crypto::verify_bundle(f.bytes, f.sha256, signing::sign_hex(f.bytes, other_pem)), EQUATION,
                   "another signer");
    std::filesystem::remove(other_pem);
}

// A build configured with a key that is no curve point would refuse every download; catch it here.
TEST(VerifyBundle, EmbeddedKeyIsACurvePoint)
{
    auto key = crypto::decode_hex(crypto::EMBEDDED_PUBLIC_KEY);
    // ASSERT stops at the first failing step, since each later step reads the result of the one
    // before.
    ASSERT_TRUE(key) << key.error();
    ASSERT_EQ(key->size(), 32u);
    auto point = crypto::decompress_point(std::span<std::uint8_t const, 32>(key->data(), 32));
    ASSERT_TRUE(point) << point.error();
    EXPECT_EQ(*point, crypto::Point::Valid) << crypto::EMBEDDED_PUBLIC_KEY;
}

TEST(VerifyBundle, ByteSpanAndTextFormsAgree)
{
    auto const& f = fixture();
    std::vector<std::uint8_t> const bytes(f.bytes.begin(), f.bytes.end());
    // The span overload must reach the same verdict as the text form, and the library's digest of
    // the span must equal the signing helper's.
    expect_outcome(verify_bundle_with_key(std::span(bytes), f.sha256, f.signature, f.key), OK, "span");
    auto digest = crypto::sha256_hex(std::span(bytes));
    ASSERT_TRUE(digest);
    EXPECT_EQ(*digest, f.sha256);
}

// The digest is compared after trimming white space and ignoring letter case; a mismatch
// quotes the manifest's text exactly as it came.
TEST(VerifyBundle, DigestRule)
{
    auto const& f = fixture();
    // The message quotes the stated text untouched and the digest actually computed from the
    // bytes.
    auto mismatch = [&](std::string const& stated) {
        return fmt::format("SHA-256 mismatch (expected {}, got {})", stated, f.sha256);
    };
    // A space after the tenth digit: trimming takes off only white space around the text, so this
    // one stays and the digest no longer matches.
    std::string const inner_space = f.sha256.substr(0, 10) + " " + f.sha256.substr(10);
    std::string const upper_inner_space = upper(inner_space);
    struct Case {
        char const* what;
        std::string stated;
        std::string expected;
    };
    // No-break and ideographic spaces are trimmed like ASCII white space, while a zero-width space
    // is not; empty or all white space text is a mismatch, not a separate error.
    Case const cases[] = {
        { "exact", f.sha256, OK },
        { "upper case", upper(f.sha256), OK },
        { "spaces around", "  " + f.sha256 + " ", OK },
        { "line breaks around", "\n" + upper(f.sha256) + "\r\n", OK },
        { "tab and vertical tab", "\t" + f.sha256 + "\v", OK },
        { "no-break and ideographic space", "\xC2\xA0" + f.sha256 + "\xE3\x80\x80", OK },
        { "space inside", inner_space, mismatch(inner_space) },
        { "upper case with space inside", upper_inner_space, mismatch(upper_inner_space) },
        { "empty", "", mismatch("") },
        { "white space only", " \n", mismatch(" \n") },
        { "one digit changed", change_digit(f.sha256, 63), mismatch(change_digit(f.sha256, 63)) },
        { "one digit short", f.sha256.substr(1), mismatch(f.sha256.substr(1)) },
        { "one digit more", f.sha256 + "0", mismatch(f.sha256 + "0") },
        { "zero-width space is not white space", "\xE2\x80\x8B" + f.sha256, mismatch("\xE2\x80\x8B" + f.sha256) },
        { "digest of other bytes", signing::sha256_hex("other"), mismatch(signing::sha256_hex("other")) },
    };
    for (auto const& c : cases)
        expect_outcome(verify_bundle_with_key(f.bytes, c.stated, f.signature, f.key), c.expected, c.what);
}

// The digest is the first check: it is reported whatever else is wrong.
TEST(VerifyBundle, DigestMismatchComesFirst)
{
    auto const& f = fixture();
    std::string const wrong = change_digit(f.sha256, 0);
    std::string const expected = fmt::format("SHA-256 mismatch (expected {}, got {})", wrong, f.sha256);
    // Five signatures times three keys: all fifteen pairs, the intact ones among them, report only
    // the digest mismatch.
    std::string const bad_signatures[] = { f.signature, change_digit(f.signature, 0), "xyz", "", "00" };
    // The same non-point key as the "y = 2" case of KeyRule.
    std::string const bad_keys[] = { f.key, "zz", std::string(64, '0').replace(0, 2, "02") };
    for (auto const& sig : bad_signatures)
        for (auto const& key : bad_keys)
            expect_outcome(verify_bundle_with_key(f.bytes, wrong, sig, key), expected, sig + " / " + key);
}

// The key is decoded as it stands (no trimming) and must be a point of the curve; its faults
// come before any fault of the signature text.
TEST(VerifyBundle, KeyRule)
{
    auto const& f = fixture();
    std::string const zeros(64, '0');
    struct Case {
        char const* what;
        std::string key;
        std::string expected;
    };
    Case const cases[] = {
        { "lower case", f.key, OK },
        { "upper case", upper(f.key), OK },
        { "not hexadecimal", "zz" + f.key.substr(2), "Invalid embedded public key: Invalid character 'z' at position 0" },
        { "invalid last digit", f.key.substr(0, 63) + "G", "Invalid embedded public key: Invalid character 'G' at position 63" },
        { "odd length", f.key.substr(1), "Invalid embedded public key: Odd number of digits" },
        { "spaces are not trimmed", " " + f.key + " ", "Invalid embedded public key: Invalid character ' ' at position 0" },
        { "31 bytes", f.key.substr(2), "Embedded public key must be 32 bytes" },
        { "33 bytes", f.key + "00", "Embedded public key must be 32 bytes" },
        { "empty", "", "Embedded public key must be 32 bytes" },
        { "y = 2 is not on the curve", std::string(zeros).replace(0, 2, "02"), NOT_A_POINT },
        { "random non-point", "52f22665a60c12d289185d950ee8813609166f6b113d178d6c0fd3901ff239a1", NOT_A_POINT },
        { "y = p, not below p", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", NOT_A_POINT },
        { "x = 0 with the sign bit", std::string(zeros).replace(0, 2, "01").replace(62, 2, "80"), NOT_A_POINT },
    };
    for (auto const& c : cases) {
        expect_outcome(verify_bundle_with_key(f.bytes, f.sha256, f.signature, c.key), c.expected, c.what);
        // Each key fault is repeated with undecodable signature text; getting the key's error
        // shows the key is checked before the signature text.
        if (!c.expected.empty())
            expect_outcome(verify_bundle_with_key(f.bytes, f.sha256, "not hex", c.key), c.expected,
                           std::string(c.what) + ", bad signature text");
    }
}

// The signature text is trimmed, then decoded strictly; then it must be 64 bytes.
TEST(VerifyBundle, SignatureTextRule)
{
    auto const& f = fixture();
    std::string const& sig = f.signature;
    struct Case {
        char const* what;
        std::string text;
        std::string expected;
    };
    // Odd length is reported before a bad character, and character positions count in the trimmed
    // text; the 0x, non-ASCII and zero-width cases keep 128 characters so the character check is
    // reached before the length check.
    Case const cases[] = {
        { "lower case", sig, OK },
        { "upper case with white space around", " \t\n" + upper(sig) + "\r\n ", OK },
        { "mixed case with Unicode white space around", "\xE2\x80\xA8" + sig.substr(0, 64) + upper(sig.substr(64)) + "\xC2\xA0", OK },
        { "129 digits", sig + "0", "Invalid signature hex: Odd number of digits" },
        { "129 characters, odd before invalid", sig + "g", "Invalid signature hex: Odd number of digits" },
        { "126 digits", sig.substr(0, 126), "Signature must be 64 bytes" },
        { "130 digits", sig + "00", "Signature must be 64 bytes" },
        { "empty", "", "Signature must be 64 bytes" },
        { "white space only", " \n\t ", "Signature must be 64 bytes" },
        { "third character not hex", std::string(sig).replace(2, 1, "g"), "Invalid signature hex: Invalid character 'g' at position 2" },
        { "position counts in the trimmed text", "  " + std::string(sig).replace(2, 1, "x"),
          "Invalid signature hex: Invalid character 'x' at position 2" },
        { "0x prefix", "0x" + sig.substr(2), "Invalid signature hex: Invalid character 'x' at position 1" },
        { "space inside", std::string(sig).replace(10, 1, " "), "Invalid signature hex: Invalid character ' ' at position 10" },
        { "tab inside", std::string(sig).replace(11, 1, "\t"), "Invalid signature hex: Invalid character '\\t' at position 11" },
        { "non-ASCII inside", std::string(sig).replace(20, 2, "\xC3\xA9"),
          "Invalid signature hex: Invalid character '\xC3\x83' at position 20" },
        { "zero-width space is not trimmed", "\xE2\x80\x8B" + sig.substr(3),
          "Invalid signature hex: Invalid character '\xC3\xA2' at position 0" },
    };
    for (auto const& c : cases)
        expect_outcome(verify_bundle_with_key(f.bytes, f.sha256, c.text, f.key), c.expected, c.what);
}

// The scalar half S must be below the group order L before the equation is looked at.
TEST(VerifyBundle, ScalarRule)
{
    auto const& f = fixture();
    // Byte 0 is the least significant in this little-endian addend, so adding it gives S + 1.
    std::array<std::uint8_t, 32> one {};
    one[0] = 1;
    struct Case {
        char const* what;
        std::string signature;
        std::string expected;
    };
    // Every S at or above L is rejected with the high-bit message before the equation is tried; L
    // - 1 and 0 pass the range check and then fail the equation.
    Case const cases[] = {
        { "S + L, same point modulo L", add_to_scalar(f.signature, L), HIGH_BIT },
        { "S = L", with_scalar(f.signature, "edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010"), HIGH_BIT },
        { "S with the top bit set", with_scalar(f.signature, f.signature.substr(64, 62) + "80"), HIGH_BIT },
        { "S = 2^256 - 1", with_scalar(f.signature, std::string(64, 'f')), HIGH_BIT },
        { "S = L - 1, canonical", with_scalar(f.signature, "ecd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010"),
          EQUATION },
        { "S = 0", with_scalar(f.signature, std::string(64, '0')), EQUATION },
        { "S + 1", add_to_scalar(f.signature, one), EQUATION },
    };
    for (auto const& c : cases)
        expect_outcome(verify_bundle_with_key(f.bytes, f.sha256, c.signature, f.key), c.expected, c.what);
}

// One byte changed anywhere: in the archive, in the stated digest, or in the signature.
TEST(VerifyBundle, TamperRule)
{
    auto const& f = fixture();
    size_t const size = f.bytes.size();
    // The first, middle and last byte of the archive; with the manifest's digest the digest check
    // catches the change first.
    for (size_t at : { size_t { 0 }, size / 2, size - 1 }) {
        std::string const tampered = flip_byte(f.bytes, at);
        auto const label = fmt::format("archive byte {}", at);
        auto const tampered_digest = signing::sha256_hex(tampered);
        expect_outcome(verify_bundle_with_key(tampered, f.sha256, f.signature, f.key),
                       fmt::format("SHA-256 mismatch (expected {}, got {})", f.sha256, tampered_digest), label);
        // Even with the manifest's digest made to match, the signature catches it.
        expect_outcome(verify_bundle_with_key(tampered, tampered_digest, f.signature, f.key), EQUATION,
                       label + " with its own digest");
    }
    // Digits 0, 31 and 63 cover the start, middle and end of the 64-digit digest.
    for (size_t at : { size_t { 0 }, size_t { 31 }, size_t { 63 } }) {
        std::string const digest = change_digit(f.sha256, at);
        expect_outcome(verify_bundle_with_key(f.bytes, digest, f.signature, f.key),
                       fmt::format("SHA-256 mismatch (expected {}, got {})", digest, f.sha256),
                       fmt::format("digest digit {}", at));
    }
    // Bytes 0..31 are the point R, 32..63 the scalar S (low bytes only, so S stays canonical).
    for (size_t at : { size_t { 0 }, size_t { 17 }, size_t { 31 }, size_t { 32 }, size_t { 45 } }) {
        // Only the low bit of a byte changes, so each tampered signature still decodes and keeps
        // its 64 bytes.
        std::string const signature = to_hex(flip_byte(from_hex(f.signature), at));
        expect_outcome(verify_bundle_with_key(f.bytes, f.sha256, signature, f.key), EQUATION,
                       fmt::format("signature byte {}", at));
    }
}

TEST(VerifyBundle, OtherSignerOrOtherBytesFailTheEquation)
{
    auto const& f = fixture();
    auto other_pem = std::filesystem::temp_directory_path() / fmt::format("quenmark-crypto-signer-{}.pem", getpid());
    signing::write_new_key_pem(other_pem);
    // Signed with a fresh key; it fails under the development key and passes under its own, so
    // only the key tells the two apart.
    std::string const other_signature = signing::sign_hex(f.bytes, other_pem);
    expect_outcome(verify_bundle_with_key(f.bytes, f.sha256, other_signature, f.key), EQUATION, "another signer");
    expect_outcome(verify_bundle_with_key(f.bytes, f.sha256, other_signature, signing::public_key_hex(other_pem)), OK,
                   "another signer with its own key");
    std::filesystem::remove(other_pem);

    // Seed 2 gives bytes of the same length as the fixture but different content.
    std::string const other_bytes = random_bytes(f.bytes.size(), 2);
    expect_outcome(verify_bundle_with_key(other_bytes, signing::sha256_hex(other_bytes), f.signature, f.key), EQUATION,
                   "signature of other bytes");
    // A signature of the archive's digest instead of the archive itself is not accepted.
    std::string const digest_signature = signing::sign_hex(from_hex(f.sha256));
    expect_outcome(verify_bundle_with_key(f.bytes, f.sha256, digest_signature, f.key), EQUATION,
                   "signature of the digest");
}

TEST(VerifyBundle, EmptyArchiveIsHashedAndChecked)
{
    std::string const empty;
    // The test first asserts that the signing helper gives this same text for empty input, so the
    // value used below is known to match.
    std::string const digest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    EXPECT_EQ(signing::sha256_hex(empty), digest);
    expect_outcome(verify_bundle_with_key(empty, digest, signing::sign_hex(empty), fixture().key), OK, "empty");
    expect_outcome(verify_bundle_with_key(empty, digest, fixture().signature, fixture().key), EQUATION,
                   "empty with another archive's signature");
}


// An archive large enough that the digest and the signature are checked side by side: every
// outcome is still the one of the checks made in order, the digest first.
TEST(VerifyBundle, LargeArchiveReportsInOrder)
{
    // Three million bytes from seed 9, signed and hashed here rather than through the fixture.
    std::string const bytes = random_bytes(3'000'000, 9);
    std::string const key = signing::public_key_hex();
    std::string const digest = signing::sha256_hex(bytes);
    std::string const signature = signing::sign_hex(bytes);
    std::string const wrong_digest = change_digit(digest, 10);
    std::string const wrong_signature = change_digit(signature, 3);
    std::string const mismatch = fmt::format("SHA-256 mismatch (expected {}, got {})", wrong_digest, digest);
    struct Case {
        char const* what;
        std::string sha256, signature, key, expected;
    };
    // When the digest is wrong it is the only error reported, whatever is broken next to it; only
    // with a good digest do key, length and equation errors appear.
    std::vector<Case> const cases = {
        { "all good", " " + digest + "\n", signature, key, OK },
        { "digest and signature wrong", wrong_digest, wrong_signature, key, mismatch },
        { "digest wrong, signature text broken", wrong_digest, "xyz", key, mismatch },
        { "digest wrong, key broken", wrong_digest, signature, "zz", mismatch },
        { "digest wrong, key not a point", wrong_digest, signature, std::string(64, '0').replace(0, 2, "02"), mismatch },
        { "signature wrong", digest, wrong_signature, key, EQUATION },
        { "key broken", digest, signature, std::string(63, '0'), "Invalid embedded public key: Odd number of digits" },
        { "signature short", digest, signature.substr(2), key, "Signature must be 64 bytes" },
    };
    for (auto const& c : cases)
        expect_outcome(verify_bundle_with_key(bytes, c.sha256, c.signature, c.key), c.expected, c.what);
    // The tampered archive with its own digest: only the signature can catch it.
    std::string const tampered = flip_byte(bytes, bytes.size() / 2);
    // The digest is taken from the tampered bytes, so it matches and only the signature check
    // fails.
    expect_outcome(verify_bundle_with_key(tampered, signing::sha256_hex(tampered), signature, key), EQUATION, "tampered");
}

}
