#include "crypto/hex.hpp"

#include <gtest/gtest.h>

namespace {

// The ok flag says which meaning bytes_or_error has, and so which branch of the loop checks the
// case.
struct DecodeCase {
    std::string text;
    std::string bytes_or_error;  // bytes as lower-case hex, or the error text
    bool ok;
};

TEST(Hex, DecodesPairsOrNamesTheFault)
{
    using namespace std::string_literals;
    // Two literal forms in this table are needed. The "s" suffix makes the NUL case a std::string
    // of four characters rather than a C string that stops at the NUL. The split "00\x01" "0"
    // keeps the trailing 0 out of the hex escape, which would otherwise read it as part of \x010.
    DecodeCase const cases[] = {
        { "", "", true },
        { "00ff7F80aBcD", "00ff7f80abcd", true },
        { "0", "Odd number of digits", false },
        { "abc", "Odd number of digits", false },
        { "zzz", "Odd number of digits", false },  // length is judged before any character
        { "0g", "Invalid character 'g' at position 1", false },
        { "g0", "Invalid character 'g' at position 0", false },
        { "0011 2", "Invalid character ' ' at position 4", false },
        { "00 g", "Invalid character ' ' at position 2", false },  // the first fault wins
        { "0x00", "Invalid character 'x' at position 1", false },
        { "00\t0", "Invalid character '\\t' at position 2", false },
        { "00\n0", "Invalid character '\\n' at position 2", false },
        { "00\r0", "Invalid character '\\r' at position 2", false },
        { "00\0"s "0", "Invalid character '\\0' at position 2", false },
        { "00'0", "Invalid character '\\'' at position 2", false },
        { "00\\0", "Invalid character '\\\\' at position 2", false },
        { "00\"0", "Invalid character '\"' at position 2", false },
        { "00\x01" "0", "Invalid character '\\u{1}' at position 2", false },
        { "00\x7f" "0", "Invalid character '\\u{7f}' at position 2", false },
        // Bytes above 0x7F are named as the code point of the same number.
        { "00\xC3\xA9", "Invalid character '\xC3\x83' at position 2", false },
        { "0\xFF", "Invalid character '\xC3\xBF' at position 1", false },
        { "\xA0" "0", "Invalid character '\\u{a0}' at position 0", false },
        { "\xAD" "0", "Invalid character '\\u{ad}' at position 0", false },
        { "\x85" "0", "Invalid character '\\u{85}' at position 0", false },
    };
    // The expected bytes are compared as hex text, so each case can be written as a plain string.
    for (auto const& c : cases) {
        auto result = crypto::decode_hex(c.text);
        if (c.ok) {
            // ASSERT ends the test at the first case whose success or failure is wrong, so *result
            // or result.error() is never read from the wrong alternative. On a failure the message
            // shows the decoder's own error.
            ASSERT_TRUE(result) << c.text << ": " << result.error();
            EXPECT_EQ(crypto::encode_hex(*result), c.bytes_or_error);
        } else {
            ASSERT_FALSE(result) << c.text;
            EXPECT_EQ(result.error(), c.bytes_or_error);
        }
    }
}

}
