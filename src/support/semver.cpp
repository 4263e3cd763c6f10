/*
 * Parses, prints and orders semantic version strings. parse splits text at the first '+' into
 * build metadata, then at the first '-' into pre-release, and reads the core as exactly three
 * decimal numbers and each suffix as dot-separated identifiers. to_string rebuilds the text from
 * those parts, and compare orders by major, minor and patch, then pre-release, then build, through
 * compare_lists and compare_identifier.
 */
#include "support/semver.hpp"

#include <fmt/format.h>

namespace support::semver {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_ident_char(char c)
{
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool all_digits(std::string_view s)
{
    for (char c : s)
        if (!is_digit(c))
            return false;
    return !s.empty();
}

Result<uint64_t> read_number(std::string_view part, std::string_view what)
{
    if (part.empty())
        return fail(fmt::format("empty {} version number", what));
    if (!all_digits(part))
        return fail(fmt::format("invalid character in {} version number", what));
    // "0" alone is allowed, but "01" fails.
    if (part.size() > 1 && part[0] == '0')
        return fail(fmt::format("invalid leading zero in {} version number", what));
    uint64_t value = 0;
    for (char c : part) {
        uint64_t digit = static_cast<uint64_t>(c - '0');
        // Checked before multiplying: 18446744073709551615 is accepted, while 18446744073709551616
        // fails at its last digit.
        if (value > (UINT64_MAX - digit) / 10)
            return fail(fmt::format("value of {} version number exceeds u64::MAX", what));
        value = value * 10 + digit;
    }
    return value;
}

Result<std::vector<std::string>> read_identifiers(std::string_view text, std::string_view what, bool numeric_no_zero)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
        size_t dot = text.find('.', start);
        std::string_view id = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // "rc..1", a leading or trailing dot and an empty suffix all fail here.
        if (id.empty())
            return fail(fmt::format("empty identifier segment in {}", what));
        for (char c : id)
            if (!is_ident_char(c))
                return fail(fmt::format("unexpected character in {}", what));
        // Only a purely numeric identifier is held to this: with numeric_no_zero "01" fails but
        // "0a" passes, and in build metadata "001" is accepted.
        if (numeric_no_zero && id.size() > 1 && id[0] == '0' && all_digits(id))
            return fail(fmt::format("invalid leading zero in {} identifier", what));
        out.emplace_back(id);
        if (dot == std::string_view::npos)
            break;
        start = dot + 1;
    }
    return out;
}

// Numeric identifiers compare by value, below alphanumeric ones, which compare as ASCII text.
// Build identifiers may carry leading zeros: equal values then fall back to the text.
std::strong_ordering compare_identifier(std::string const& a, std::string const& b)
{
    bool na = all_digits(a);
    bool nb = all_digits(b);
    if (na && nb) {
        // Leading zeros are stripped keeping at least one digit, so "007" reads as "7" and "000"
        // as "0"; a longer stripped value is the larger number, and equal lengths compare as text.
        std::string_view va = std::string_view(a).substr(std::min(a.find_first_not_of('0'), a.size() - 1));
        std::string_view vb = std::string_view(b).substr(std::min(b.find_first_not_of('0'), b.size() - 1));
        if (va.size() != vb.size())
            return va.size() <=> vb.size();
        if (auto c = va.compare(vb); c != 0)
            return c <=> 0;
        // Equal values written with different zeros still differ: in "007" against "7", '0' sorts
        // below '7', so "007" ranks lower.
        return a.compare(b) <=> 0;
    }
    if (na != nb)
        return na ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.compare(b) <=> 0;
}

std::strong_ordering compare_lists(std::vector<std::string> const& a, std::vector<std::string> const& b)
{
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
        if (auto c = compare_identifier(a[i], b[i]); c != 0)
            return c;
    // When one list is a prefix of the other, the shorter ranks lower: "alpha" is below "alpha.1".
    return a.size() <=> b.size();
}

}

Result<Version> parse(std::string_view text)
{
    if (text.empty())
        return fail("empty string, expected a semver version");
    std::string_view core = text;
    std::string_view pre;
    std::string_view build;
    bool has_pre = false;
    bool has_build = false;
    // "1.2.3-rc.1+b.5" gives build "b.5", pre-release "rc.1" and core "1.2.3"; a '-' inside build
    // metadata stays there because '+' is split first.
    if (size_t plus = core.find('+'); plus != std::string_view::npos) {
        build = core.substr(plus + 1);
        core = core.substr(0, plus);
        has_build = true;
    }
    if (size_t dash = core.find('-'); dash != std::string_view::npos) {
        pre = core.substr(dash + 1);
        core = core.substr(0, dash);
        has_pre = true;
    }

    std::string_view parts[3];
    size_t count = 0;
    size_t start = 0;
    while (true) {
        size_t dot = core.find('.', start);
        if (count == 3)
            return fail("unexpected character '.' after patch version number");
        parts[count++] = core.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (dot == std::string_view::npos)
            break;
        start = dot + 1;
    }
    // One part means the minor number is missing, two mean the patch is; "1.2" reports the patch.
    if (count < 3)
        return fail(count == 1 ? "unexpected end of input while parsing minor version number"
                               : "unexpected end of input while parsing patch version number");

    Version v;
    static constexpr std::string_view names[] = { "major", "minor", "patch" };
    uint64_t* fields[] = { &v.major, &v.minor, &v.patch };
    for (size_t i = 0; i < 3; ++i) {
        auto n = read_number(parts[i], names[i]);
        if (!n)
            return fail(n.error());
        *fields[i] = *n;
    }
    if (has_pre) {
        auto ids = read_identifiers(pre, "pre-release", true);
        if (!ids)
            return fail(ids.error());
        v.pre = std::move(*ids);
    }
    if (has_build) {
        auto ids = read_identifiers(build, "build metadata", false);
        if (!ids)
            return fail(ids.error());
        v.build = std::move(*ids);
    }
    return v;
}

std::string to_string(Version const& v)
{
    std::string out = fmt::format("{}.{}.{}", v.major, v.minor, v.patch);
    for (size_t i = 0; i < v.pre.size(); ++i) {
        out += i == 0 ? '-' : '.';
        out += v.pre[i];
    }
    for (size_t i = 0; i < v.build.size(); ++i) {
        out += i == 0 ? '+' : '.';
        out += v.build[i];
    }
    return out;
}

std::strong_ordering compare(Version const& a, Version const& b)
{
    if (auto c = a.major <=> b.major; c != 0)
        return c;
    if (auto c = a.minor <=> b.minor; c != 0)
        return c;
    if (auto c = a.patch <=> b.patch; c != 0)
        return c;
    // A release ranks above every pre-release of the same version.
    if (a.pre.empty() != b.pre.empty())
        return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    if (auto c = compare_lists(a.pre, b.pre); c != 0)
        return c;
    // Build metadata also takes part, so "1.0.0+a" ranks below "1.0.0+b" and two versions compare
    // equal only when their build lists match.
    return compare_lists(a.build, b.build);
}

}
