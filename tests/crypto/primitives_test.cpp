/*
 * Tests Ed25519 point decompression and scalar canonicity against fixed known answers, hand-built
 * encodings and freshly generated keys. bytes32 turns hex into the 32-byte arrays the functions
 * take. encode_y and p_plus build encodings directly from a small y or from values at p and just
 * above it. decompress treats a returned error as a test failure, so every refused encoding must
 * come back as a successful result holding Point::NotDecompressible.
 */
#include "crypto/hex.hpp"
#include "crypto/primitives.hpp"

#include "common/signing.hpp"

#include <array>
#include <filesystem>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

// Bad hex or a length other than 32 records a failure and yields all zeros, so the rest of the
// test still runs.
std::array<std::uint8_t, 32> bytes32(std::string_view hex)
{
    auto decoded = crypto::decode_hex(hex);
    EXPECT_TRUE(decoded && decoded->size() == 32) << hex;
    std::array<std::uint8_t, 32> out {};
    if (decoded && decoded->size() == 32)
        std::copy(decoded->begin(), decoded->end(), out.begin());
    return out;
}

crypto::Point decompress(std::array<std::uint8_t, 32> const& encoded)
{
    auto point = crypto::decompress_point(encoded);
    EXPECT_TRUE(point) << point.error();
    // On an error the test has already failed. Answering NotDecompressible only lets the
    // comparison in the caller run.
    return point.value_or(crypto::Point::NotDecompressible);
}

// y little-endian in the low 255 bits, the sign of x in the top bit.
std::array<std::uint8_t, 32> encode_y(unsigned y, bool sign)
{
    std::array<std::uint8_t, 32> out {};
    // Only the two low bytes are set, so y is limited to 0..65535 and the other bytes stay zero.
    out[0] = static_cast<std::uint8_t>(y);
    out[1] = static_cast<std::uint8_t>(y >> 8);
    if (sign)
        out[31] |= 0x80;
    return out;
}

// p + k for 0 <= k < 19: the values of the low 255 bits that are not below p.
std::array<std::uint8_t, 32> p_plus(unsigned k, bool sign)
{
    // p = 2^255 - 19 in little-endian is 0xED, then thirty 0xFF bytes, then 0x7F. Adding k < 19 to
    // the first byte never carries, since 0xED + 18 = 0xFF. Byte 31 is 0xFF instead of 0x7F when
    // the sign bit is wanted.
    std::array<std::uint8_t, 32> out;
    out.fill(0xFF);
    out[0] = static_cast<std::uint8_t>(0xED + k);
    out[31] = sign ? 0xFF : 0x7F;
    return out;
}

using crypto::Point;

// Known answers computed independently (Python, exact integers, the RFC's formulas).
TEST(Ed25519Point, DecompressesExactlyTheCurvePoints)
{
    struct Case {
        char const* what;
        char const* hex;
        Point expected;
    };
    Case const cases[] = {
        { "base point", "5866666666666666666666666666666666666666666666666666666666666666", Point::Valid },
        { "RFC 8032 test 1 key", "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", Point::Valid },
        { "RFC 8032 test 1024 key", "278117fc144c72340f67d0f2316e8386ceffbf2b2428c9c51fef7c597f1d426e", Point::Valid },
        { "root of u/v directly", "57990d1a0091268919f25d9d0612df359d6026a240f4589a5d791f1dd97cfefa", Point::Valid },
        { "root of u/v directly", "01c6cc262c24799eb91e8e0f53ae84878e7bc8c61be28f0e3f30460ac5198173", Point::Valid },
        { "root via sqrt(-1)", "8cb610900f9e347fae886dc6507795ec745c4c3fcb2eb2c73e14934c867ee057", Point::Valid },
        { "root via sqrt(-1)", "94cc7411d717f14579b2aa100fbbb34fa593feaed27248b762e3ab5805f0765a", Point::Valid },
        { "u/v not a square", "52f22665a60c12d289185d950ee8813609166f6b113d178d6c0fd3901ff239a1",
          Point::NotDecompressible },
        { "u/v not a square", "a095f20f9395650cf9380b8edb224a6b248a1e924e8fd0ae2e1a9492a3305f18",
          Point::NotDecompressible },
        { "y = p - 1, x = 0", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", Point::Valid },
        { "y = p - 1, x = 0 with sign", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
          Point::NotDecompressible },
    };
    for (auto const& c : cases)
        EXPECT_EQ(decompress(bytes32(c.hex)), c.expected) << c.what << " " << c.hex;
}

TEST(Ed25519Point, SmallYKnownAnswers)
{
    // Whether (y^2 - 1) / (d y^2 + 1) is a square, for y = 0 .. 11.
    bool const on_curve[] = { true, true, false, true, true, true, true, false, false, true, true, false };
    // Each y is tried with both sign bits. For y = 1 the expected result differs between the two.
    for (unsigned y = 0; y < std::size(on_curve); ++y) {
        auto expected = on_curve[y] ? Point::Valid : Point::NotDecompressible;
        EXPECT_EQ(decompress(encode_y(y, false)), expected) << "y = " << y;
        // The sign bit only picks one of two roots, except that x = 0 (y = 1) has no negative.
        auto expected_signed = y == 1 ? Point::NotDecompressible : expected;
        EXPECT_EQ(decompress(encode_y(y, true)), expected_signed) << "y = " << y << " with sign";
    }
}

TEST(Ed25519Point, RefusesYNotBelowP)
{
    // Some of these reduce to curve points (p + 0, p + 1, ...); the encoding is refused anyway.
    for (unsigned k = 0; k < 19; ++k) {
        EXPECT_EQ(decompress(p_plus(k, false)), Point::NotDecompressible) << "p + " << k;
        EXPECT_EQ(decompress(p_plus(k, true)), Point::NotDecompressible) << "p + " << k << " with sign";
    }
}

TEST(Ed25519Point, EveryGeneratedKeyAndItsNegationDecompress)
{
    // The process id in the name keeps parallel test runs from sharing one key file.
    auto pem = std::filesystem::temp_directory_path() / ("quenmark-crypto-gen-" + std::to_string(getpid()) + ".pem");
    for (int i = 0; i < 64; ++i) {
        // Each pass writes a fresh key to the same file and reads back its public key.
        signing::write_new_key_pem(pem);
        auto key = bytes32(signing::public_key_hex(pem));
        EXPECT_EQ(decompress(key), Point::Valid) << crypto::encode_hex(key);
        // Flipping the top bit of byte 31 flips the sign of x, which gives the encoding of the
        // negated point.
        key[31] ^= 0x80;
        EXPECT_EQ(decompress(key), Point::Valid) << crypto::encode_hex(key);
    }
    std::filesystem::remove(pem);
}

TEST(Ed25519Scalar, CanonicalMeansBelowTheGroupOrder)
{
    struct Case {
        char const* what;
        char const* hex;
        bool canonical;
    };
    Case const cases[] = {
        { "0", "0000000000000000000000000000000000000000000000000000000000000000", true },
        { "L - 1", "ecd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010", true },
        { "2^252", "0000000000000000000000000000000000000000000000000000000000000010", true },
        { "L", "edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010", false },
        { "L + 1", "eed3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010", false },
        { "2^252 + 2^128", "0000000000000000000000000000000001000000000000000000000000000010", false },
        { "2^253", "0000000000000000000000000000000000000000000000000000000000000020", false },
        { "2^255", "0000000000000000000000000000000000000000000000000000000000000080", false },
        { "2^256 - 1", "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", false },
    };
    // Only the cases named L - 1 and below should pass.
    for (auto const& c : cases)
        EXPECT_EQ(crypto::scalar_is_canonical(bytes32(c.hex)), c.canonical) << c.what;
}

}
