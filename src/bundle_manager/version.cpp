/*
 * Checks and compares bundle version texts and quotes arbitrary text for error messages.
 * validate_version accepts 1 to 64 characters from letters, digits and "+-._", and reports a
 * rejected text through debug_quoted, which escapes anything that would hide or distort how it
 * reads. version_lt orders versions by their dot-separated numeric parts, ignoring everything from
 * the first '-' or '+' on.
 */
#include "bundle_manager/store.hpp"
#include "bundle_manager/store_detail.hpp"

#include "support/utf8.hpp"

#include <charconv>
#include <fmt/format.h>

namespace bundle_manager {

namespace {

bool version_char(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-'
        || c == '.' || c == '_';
}

// Characters that would be invisible or change the look of a quoted text: controls, format
// characters, separators other than the space, combining marks, private use, noncharacters.
bool printable(char32_t c)
{
    struct Range {
        char32_t first, last;
    };
    // Inclusive ranges; a code point in any of them is escaped by debug_quoted, and any other is
    // copied as it was.
    static constexpr Range hidden[] = {
        { 0x0000, 0x001F }, { 0x007F, 0x009F }, { 0x00A0, 0x00A0 }, { 0x00AD, 0x00AD }, { 0x0300, 0x036F },
        { 0x061C, 0x061C }, { 0x115F, 0x1160 }, { 0x1680, 0x1680 }, { 0x17B4, 0x17B5 }, { 0x180B, 0x180F },
        { 0x2000, 0x200F }, { 0x2028, 0x202F }, { 0x205F, 0x206F }, { 0x3000, 0x3000 }, { 0x3164, 0x3164 }, { 0xD800, 0xF8FF }, { 0xFE00, 0xFE0F }, { 0xFEFF, 0xFEFF },
        { 0xFFA0, 0xFFA0 }, { 0xFFF0, 0xFFFB }, { 0xFFFE, 0xFFFF }, { 0xE0000, 0xE0FFF }, { 0xF0000, 0x10FFFF },
    };
    for (Range r : hidden)
        if (c >= r.first && c <= r.last)
            return false;
    return true;
}

// One numeric part: digits only (an optional leading '+' is cut off before we get here),
// and 0 for anything that does not read as an unsigned 64-bit number.
std::uint64_t part_value(std::string_view part)
{
    if (!part.empty() && part.front() == '+')
        part.remove_prefix(1);
    if (part.empty())
        return 0;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    // A part such as "x" or "2rc" stops from_chars early, and one above 2^64-1 overflows; both
    // count as 0.
    if (ec != std::errc() || end != part.data() + part.size())
        return 0;
    return value;
}

std::string_view numeric_head(std::string_view v)
{
    // "1.4.0-beta+7" gives "1.4.0"; a text with neither sign is returned whole.
    return v.substr(0, std::min(v.find_first_of("-+"), v.size()));
}

}

std::string debug_quoted(std::string_view text)
{
    std::string out = "\"";
    for (size_t pos = 0; pos < text.size();) {
        size_t start = pos;
        auto seq = support::utf8::next(text.substr(pos));
        pos += seq.length;
        auto c = seq.code_point;
        // An undecodable sequence is written as U+FFFD instead of its bytes.
        if (!c) {
            support::utf8::append(out, U'\uFFFD');
            continue;
        }
        switch (*c) {
        case U'"': out += "\\\""; break;
        case U'\\': out += "\\\\"; break;
        case U'\n': out += "\\n"; break;
        case U'\r': out += "\\r"; break;
        case U'\t': out += "\\t"; break;
        case U'\0': out += "\\0"; break;
        default:
            if (printable(*c))
                out.append(text.substr(start, pos - start));
            else
                out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(*c));
        }
    }
    out += '"';
    return out;
}

Result<void> validate_version(std::string_view version)
{
    bool ok = !version.empty() && version.size() <= 64;
    for (char c : version)
        ok = ok && version_char(c);
    if (!ok)
        return fail("invalid bundle version " + debug_quoted(version));
    return {};
}

// Parts compare as numbers, so "1.9" < "1.10" holds. Equal heads compare false both ways: "1.2"
// and "1.2.0-rc1" read as 1,2 and 1,2,0, the missing part taken as 0.
bool version_lt(std::string_view a, std::string_view b)
{
    a = numeric_head(a);
    b = numeric_head(b);
    // Walk both texts part by part; a list that has ended contributes zeros.
    bool a_done = false, b_done = false;
    // Each round takes one part from each unfinished text, so the loop runs as many rounds as the
    // longer text has parts.
    while (!a_done || !b_done) {
        auto take = [](std::string_view& rest, bool& done) -> std::uint64_t {
            if (done)
                return 0;
            size_t dot = rest.find('.');
            std::uint64_t v = part_value(rest.substr(0, dot));
            if (dot == std::string_view::npos)
                done = true;
            else
                rest.remove_prefix(dot + 1);
            return v;
        };
        std::uint64_t x = take(a, a_done);
        std::uint64_t y = take(b, b_done);
        if (x != y)
            return x < y;
    }
    return false;
}

}
