#include "config/semver.hpp"

#include <fmt/format.h>

#include <limits>

namespace config {

namespace {

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

bool is_identifier_byte(char c)
{
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// A numeric part: digits only, no leading zero unless it is "0", fits 64 bits.
Result<std::uint64_t> read_number(std::string_view digits)
{
    if (digits.empty())
        return fail("empty number");
    if (digits.size() > 1 && digits[0] == '0')
        return fail("number with a leading zero");
    std::uint64_t value = 0;
    for (char c : digits) {
        if (!is_digit(c))
            return fail("not a number");
        auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
            return fail("number too large");
        value = value * 10 + digit;
    }
    return value;
}

// Dot-separated identifiers of [0-9A-Za-z-], none empty; in a pre-release a numeric identifier
// has no leading zero.
Result<void> check_identifiers(std::string_view text, bool numeric_rule)
{
    while (true) {
        auto dot = text.find('.');
        std::string_view part = text.substr(0, dot);
        if (part.empty())
            return fail("empty identifier");
        bool numeric = true;
        for (char c : part) {
            if (!is_identifier_byte(c))
                return fail("invalid character");
            numeric = numeric && is_digit(c);
        }
        if (numeric_rule && numeric && part.size() > 1 && part[0] == '0')
            return fail("numeric identifier with a leading zero");
        if (dot == std::string_view::npos)
            return {};
        text.remove_prefix(dot + 1);
    }
}

}

// Rules (semver.org 2.0.0): three numbers joined by "." with no leading zeros, then optionally
// "-" and a pre-release, then optionally "+" and build metadata; nothing before or after.
Result<SemVer> parse_semver(std::string_view text)
{
    auto refuse = [&](std::string const& reason) {
        return fail(fmt::format("invalid semantic version \"{}\": {}", text, reason));
    };
    std::string_view rest = text;
    SemVer version;

    auto plus = rest.find('+');
    if (plus != std::string_view::npos) {
        std::string_view build = rest.substr(plus + 1);
        if (auto ok = check_identifiers(build, false); !ok)
            return refuse("build metadata: " + ok.error());
        version.build = std::string(build);
        rest = rest.substr(0, plus);
    }
    auto dash = rest.find('-');
    if (dash != std::string_view::npos) {
        std::string_view pre = rest.substr(dash + 1);
        if (auto ok = check_identifiers(pre, true); !ok)
            return refuse("pre-release: " + ok.error());
        version.pre = std::string(pre);
        rest = rest.substr(0, dash);
    }

    std::uint64_t* numbers[] = { &version.major, &version.minor, &version.patch };
    for (std::size_t i = 0; i < 3; ++i) {
        auto dot = rest.find('.');
        if ((i < 2) == (dot == std::string_view::npos))
            return refuse("expected three numbers");
        auto number = read_number(rest.substr(0, dot));
        if (!number)
            return refuse(number.error());
        *numbers[i] = *number;
        rest = dot == std::string_view::npos ? std::string_view {} : rest.substr(dot + 1);
    }
    return version;
}

std::string to_text(SemVer const& version)
{
    std::string text = fmt::format("{}.{}.{}", version.major, version.minor, version.patch);
    if (!version.pre.empty())
        text += "-" + version.pre;
    if (!version.build.empty())
        text += "+" + version.build;
    return text;
}

}
