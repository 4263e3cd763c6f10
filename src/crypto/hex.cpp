#include "crypto/hex.hpp"

#include <array>
#include <fmt/format.h>

namespace crypto {

namespace {

int digit_value(unsigned char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// One byte of the text shown as a quoted character. The byte is read as the code point of the
// same number and escaped as a quoted character is: tab, CR, LF, NUL, quote and backslash
// with a backslash and a letter, other control characters, the no-break space and the soft
// hyphen as \u{hex}; everything else prints as itself, in UTF-8.
std::string quoted_character(unsigned char c)
{
    switch (c) {
    case '\t': return "'\\t'";
    case '\r': return "'\\r'";
    case '\n': return "'\\n'";
    case '\0': return "'\\0'";
    case '\'': return "'\\''";
    case '\\': return "'\\\\'";
    default: break;
    }
    if (c < 0x20 || (c >= 0x7F && c <= 0xA0) || c == 0xAD)
        return fmt::format("'\\u{{{:x}}}'", c);
    if (c < 0x80)
        return fmt::format("'{}'", static_cast<char>(c));
    char const utf8[] = { static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F)) };
    return fmt::format("'{}'", std::string_view(utf8, 2));
}

}

// Reads hexadecimal text of outside origin. Rules:
// - the text is taken as it is: no white space is skipped anywhere;
// - an odd number of bytes fails with "Odd number of digits", before any character is looked at;
// - each pair of bytes is one byte of output, high digit first; digits are 0-9, a-f and A-F;
// - the first byte that is no digit fails with "Invalid character " + that byte as a quoted
//   character + " at position " + its zero-based byte offset in the text;
// - an empty text gives no bytes.
Result<std::vector<std::uint8_t>> decode_hex(std::string_view text)
{
    if (text.size() % 2 != 0)
        return fail("Odd number of digits");
    std::vector<std::uint8_t> bytes;
    bytes.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        int high = digit_value(static_cast<unsigned char>(text[i]));
        if (high < 0)
            return fail(fmt::format("Invalid character {} at position {}", quoted_character(text[i]), i));
        int low = digit_value(static_cast<unsigned char>(text[i + 1]));
        if (low < 0)
            return fail(fmt::format("Invalid character {} at position {}", quoted_character(text[i + 1]), i + 1));
        bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
    }
    return bytes;
}

std::string encode_hex(std::span<std::uint8_t const> bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string text(bytes.size() * 2, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) {
        text[2 * i] = digits[bytes[i] >> 4];
        text[2 * i + 1] = digits[bytes[i] & 0x0F];
    }
    return text;
}

}
