/*
 * Pins down two helpers of the bundle store. validate_version returns a result with has_value()
 * and error(), and its error text quotes the refused version in an escaped form. version_lt orders
 * versions by their dot-separated numbers. Each test walks a table of cases and names the failing
 * input in its assertion message.
 */
#include "bundle_manager/store.hpp"

#include <gtest/gtest.h>

namespace bm = bundle_manager;

TEST(ValidateVersion, AcceptsTheAllowedCharactersUpTo64)
{
    // Covers every allowed character class (letters, digits, plus, minus, dot, underscore),
    // versions made only of dots, and exactly 64 characters.
    for (std::string v : std::initializer_list<std::string> { "1.2.3", "2024.05.01-rc_1", "a+b", "..", ".", "Z", std::string(64, 'x'),
                            std::string("AZaz09+-._") })
        EXPECT_TRUE(bm::validate_version(v).has_value()) << v;
}

TEST(ValidateVersion, RefusalsCarryTheDebugForm)
{
    struct Case {
        std::string version;
        std::string error;
    };
    Case const cases[] = {
        { "", R"(invalid bundle version "")" },
        { std::string(65, '1'), "invalid bundle version \"" + std::string(65, '1') + "\"" },
        { "1.2 3", R"(invalid bundle version "1.2 3")" },
        { "1/2", R"(invalid bundle version "1/2")" },
        { "..\\x", R"(invalid bundle version "..\\x")" },
        { "say \"hi\"", R"(invalid bundle version "say \"hi\"")" },
        { "caf\xC3\xA9", "invalid bundle version \"caf\xC3\xA9\"" },
        { "a\nb\rc\td", R"(invalid bundle version "a\nb\rc\td")" },
        { std::string("a\0b", 3), R"(invalid bundle version "a\0b")" },
        { "a\x01" "b\x7f", R"(invalid bundle version "a\u{1}b\u{7f}")" },
        { "zero\xE2\x80\x8Bwidth", R"(invalid bundle version "zero\u{200b}width")" },
        // Spaces other than the plain space are shown by number, not as blanks.
        { "1.0\xC2\xA0" "2\xE3\x80\x80" "3\xE2\x80\xAF", R"(invalid bundle version "1.0\u{a0}2\u{3000}3\u{202f}")" },
        { "bad\xFFutf8", "invalid bundle version \"bad\xEF\xBF\xBDutf8\"" },
    };
    for (auto const& c : cases) {
        auto r = bm::validate_version(c.version);
        // ASSERT rather than EXPECT, so error() is never read from a result that holds a value.
        ASSERT_FALSE(r.has_value()) << c.version;
        EXPECT_EQ(r.error(), c.error);
    }
}

TEST(VersionLt, ComparesNumerically)
{
    struct Case {
        char const* a;
        char const* b;
        bool lt;
    };
    // Traced rules: parts split at '.', and a missing or empty part counts as 0 ("1..2" is 1.0.2,
    // "" equals "0.0"). Text from the first '-' or '+' is dropped. A part that does not read as a
    // number, or exceeds 64 bits, counts as 0. Leading zeros do not matter, and the whole unsigned
    // 64-bit range compares exactly.
    Case const cases[] = {
        { "1.9", "1.10", true },
        { "1.10", "1.9", false },
        { "1.2", "1.2.0", false },
        { "1.2.0", "1.2", false },
        { "1.2.3-beta.4", "1.2.3", false },
        { "1.2.3", "1.2.3-beta.4", false },
        { "1.2.3+build.7", "1.2.3", false },
        { "1.2.3", "1.2.3+build.7", false },
        { "1.2.3-beta", "1.2.4-alpha", true },
        { "1.2.x", "1.2.1", true },
        { "x7", "0.1", true },
        { "999999999999999999999999999999", "1", true },  // too big: counts as 0
        { "18446744073709551615", "18446744073709551614", false },
        { "18446744073709551614", "18446744073709551615", true },
        { "", "0", false },
        { "0", "", false },
        { "", "0.0", false },
        { "", "0.0.1", true },
        { "1..2", "1.0.1", false },
        { "1..2", "1.0.3", true },
        { "2", "10", true },
        { "01.2", "1.2", false },
        { "1.2", "1.2.0.0.1", true },
        { "1.2.+3", "1.2.3", true },  // "+" cuts the text: 1.2.(0) against 1.2.3
        { "v2", "1", true },          // "v2" does not read: 0
        { "1.-5", "1.0", false },
    };
    // Both operands go into the message so a failing row can be found without counting.
    for (auto const& c : cases)
        EXPECT_EQ(bm::version_lt(c.a, c.b), c.lt) << '"' << c.a << "\" < \"" << c.b << '"';
}
