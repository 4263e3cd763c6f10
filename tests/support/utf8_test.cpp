#include "support/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

namespace utf8 = support::utf8;

TEST(Utf8, LossyReplacesEachIllFormedSubpartOnce)
{
    struct Case {
        std::string in;
        std::string out;
    };
    std::string const r = "\xEF\xBF\xBD";
    Case const cases[] = {
        { "plain", "plain" },
        { "\xC3\xA9\xE2\x86\x92\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x86\x92\xF0\x9F\x98\x80" },
        { "\xff", r },
        { "\xC3(", r + "(" },
        { "\xE2\x86", r },                    // truncated three-byte sequence: one replacement
        { "\xE2\x86(", r + "(" },
        { "\xC0\xAF", r + r },                // overlong
        { "\xED\xA0\x80", r + r + r },        // surrogate
        { "\xF4\x90\x80\x80", r + r + r + r },// past U+10FFFF
    };
    for (auto const& c : cases) {
        EXPECT_EQ(utf8::lossy(c.in), c.out);
        EXPECT_EQ(utf8::valid(c.in), c.in == c.out);
    }
}

// Logs are checked one block at a time: where the blocks split a sequence must not matter.
TEST(Utf8, StreamAgreesWithTheWholeTextWhereverItIsSplit)
{
    std::string const texts[] = {
        "",
        "plain ascii text",
        "\xC3\xA9\xE2\x86\x92\xF0\x9F\x98\x80 mixed \xE3\x80\x80",
        "\xff",
        "ok \xC3(",
        "cut at the end \xE2\x86",
        "cut at the end \xF0\x9F\x98",
        "\xC0\xAF overlong",
        "\xED\xA0\x80 surrogate",
        "\xF4\x90\x80\x80 past the last code point",
        "\xF0\x9F\x98\x80\x80 stray continuation",
    };
    for (auto const& text : texts) {
        bool const whole = utf8::valid(text);
        for (size_t a = 0; a <= text.size(); ++a) {
            for (size_t b = a; b <= text.size(); ++b) {
                utf8::Stream check;
                check.feed(std::string_view(text).substr(0, a));
                check.feed(std::string_view(text).substr(a, b - a));
                check.feed(std::string_view(text).substr(b));
                EXPECT_EQ(check.finish(), whole) << text << " split at " << a << " and " << b;
            }
        }
    }
}

TEST(Utf8, TrimsUnicodeWhiteSpaceAtBothEndsOnly)
{
    struct Case {
        std::string text;
        std::string trimmed;
    };
    Case const cases[] = {
        { "", "" },
        { " \t\n\v\f\r", "" },
        { "  a b  ", "a b" },
        { "\r\nab\r\n", "ab" },
        // U+0085, U+00A0, U+1680, U+2000, U+200A, U+2028, U+2029, U+202F, U+205F, U+3000
        { "\xC2\x85\xC2\xA0\xE1\x9A\x80" "ab" "\xE2\x80\x80\xE2\x80\x8A", "ab" },
        { "\xE2\x80\xA8\xE2\x80\xA9" "ab" "\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80", "ab" },
        // Not white space: zero-width space U+200B, byte order mark U+FEFF, NUL.
        { "\xE2\x80\x8B" "ab", "\xE2\x80\x8B" "ab" },
        { "ab\xEF\xBB\xBF", "ab\xEF\xBB\xBF" },
        { std::string("ab\0", 3), std::string("ab\0", 3) },
        // A stray continuation byte is not mistaken for the end of a space.
        { "ab\xA0", "ab\xA0" },
        // Ill-formed bytes are kept, and white space beside them still goes.
        { " \xE2" "ab\xF0\x90 ", "\xE2" "ab\xF0\x90" },
        { "\xC2 \xE2\x80", "\xC2 \xE2\x80" },
        { "\xF0\x90\xE2\x80\x80", "\xF0\x90" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(utf8::trim_white_space(c.text), c.trimmed) << c.text;
}

}
