/*
 * Reads and checks the update feed's release record and makes the choices that follow from it.
 * read_release parses the body strictly and picks fields out by the RELEASE and PLATFORM tables.
 * It checks the version with semver, pub_date with is_rfc3339 and each package URL with check_url,
 * stopping at the first failure with text that names the field or target. substitute fills the
 * feed address's placeholders, and choose_package takes a parsed Release and picks one package by
 * the caller's target order.
 */
#include "update_service/feed.hpp"

#include "support/log.hpp"
#include "support/json_record.hpp"
#include "support/url.hpp"
#include "update_service/log_target.hpp"

#include <fmt/format.h>
#include <memory>

namespace update_service::feed {

namespace jr = support::json_record;

namespace {

// Every release field is read as optional here, so read_release can decide which are required and
// word those errors itself.
constexpr jr::Field RELEASE_FIELDS[] = {
    { "version", jr::Type::String, jr::Presence::Optional },
    { "name", jr::Type::String, jr::Presence::Optional },
    { "notes", jr::Type::String, jr::Presence::Optional },
    { "pub_date", jr::Type::String, jr::Presence::Optional },
    { "platforms", jr::Type::Object, jr::Presence::Optional },
    { "url", jr::Type::String, jr::Presence::Optional },
    { "signature", jr::Type::String, jr::Presence::Optional },
};
constexpr jr::Record RELEASE { "RemoteRelease", RELEASE_FIELDS, 0 };
// These index the values read_value returns for RELEASE, so they must stay in RELEASE_FIELDS
// order.
enum { VERSION, NAME, NOTES, PUB_DATE, PLATFORMS, URL, SIGNATURE };

constexpr jr::Field PLATFORM_FIELDS[] = {
    { "url", jr::Type::String },
    { "signature", jr::Type::String },
};
constexpr jr::Record PLATFORM { "ReleaseManifestPlatform", PLATFORM_FIELDS, 2 };

// Null, like any other non-string, gives nullopt, which is how a null optional field counts as
// absent.
std::optional<std::string> text_of(nlohmann::json const& v)
{
    if (v.is_string())
        return v.get<std::string>();
    return std::nullopt;
}

// Reads exactly n decimal digits starting at `at`, e.g. "2024" at 0 with n 4 gives 2024; false if
// they run past the end or any is not a digit.
bool digits(std::string_view s, size_t at, size_t n, int& out)
{
    if (at + n > s.size())
        return false;
    out = 0;
    for (size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9')
            return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

// month must already be 1 to 12, which is_rfc3339 checks earlier in the same condition. Example:
// 1900 is divisible by 100 but not 400, so February has 28 days; 2000 gives 29.
int days_in_month(int year, int month)
{
    static constexpr int days[] = { 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31 };
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

void replace_all(std::string& text, std::string_view from, std::string_view to)
{
    size_t at = 0;
    while ((at = text.find(from, at)) != std::string::npos) {
        text.replace(at, from.size(), to);
        // Scanning resumes after the inserted text, so a replacement that contains `from` is not
        // replaced again.
        at += to.size();
    }
}

}

bool is_rfc3339(std::string_view s)
{
    int year, month, day, hour, minute, second;
    // The year's digits check its own length, and the length of at least 19 guards every fixed
    // index up to the seconds.
    if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-'
        || !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, hour) || s[13] != ':'
        || !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second))
        return false;
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59
        || second > 60)
        return false;
    // A fraction needs at least one digit: "10:00:00.Z" is refused.
    size_t at = 19;
    if (at < s.size() && s[at] == '.') {
        size_t start = ++at;
        while (at < s.size() && s[at] >= '0' && s[at] <= '9')
            ++at;
        if (at == start)
            return false;
    }
    // The offset is required; text that ends after the seconds or fraction is refused.
    if (at == s.size())
        return false;
    if (s[at] == 'Z' || s[at] == 'z')
        return at + 1 == s.size();
    if (s[at] != '+' && s[at] != '-')
        return false;
    int off_hour, off_minute;
    // The at + 3 test guards s[at + 3]; the offset must end the text, e.g.
    // "2024-02-29T10:00:00.5+01:00" passes.
    if (!digits(s, at + 1, 2, off_hour) || at + 3 >= s.size() || s[at + 3] != ':' || !digits(s, at + 4, 2, off_minute))
        return false;
    return off_hour <= 23 && off_minute <= 59 && at + 6 == s.size();
}

Result<std::string> check_url(std::string_view url)
{
    // A NUL byte is refused before support::url::read sees the text.
    if (url.find('\0') != std::string_view::npos)
        return fail(fmt::format("invalid URL `{}`", url));
    auto parts = support::url::read(url);
    if (!parts)
        return fail(fmt::format("invalid URL `{}`: {}", url, parts.error()));
    if (!parts->host || parts->host->empty())
        return fail(fmt::format("invalid URL `{}`: no host", url));
    if (!parts->scheme)
        return fail(fmt::format("invalid URL `{}`: no scheme", url));
    return *parts->scheme;
}

Result<Release> read_release(std::string_view body)
{
    auto doc = jr::parse_strict(body);
    if (!doc)
        return fail(doc.error());
    if (!doc->is_object())
        return fail("invalid type: expected struct RemoteRelease");
    auto values = jr::read_value(*doc, RELEASE);
    if (!values)
        return fail(values.error());
    auto& v = *values;

    Release release;
    // `name` is the same field as `version`: given both ways it is given twice, even when
    // one of them is null; being required, it is missing when null.
    bool const has_version = doc->contains("version");
    if (has_version && doc->contains("name"))
        return fail("duplicate field `version`");
    auto version_text = text_of(has_version ? v[VERSION] : v[NAME]);
    if (!version_text)
        return fail("missing field `version`");
    std::string_view stripped = *version_text;
    // Every leading "v" goes, so "vv1.2.3" parses as "1.2.3"; the error still quotes the text as
    // given.
    while (stripped.starts_with('v'))
        stripped.remove_prefix(1);
    auto version = support::semver::parse(stripped);
    if (!version)
        return fail(fmt::format("invalid version `{}`: {}", *version_text, version.error()));
    release.version = std::move(*version);

    release.notes = text_of(v[NOTES]);
    release.pub_date = text_of(v[PUB_DATE]);
    if (release.pub_date && !is_rfc3339(*release.pub_date))
        return fail(fmt::format("invalid `pub_date` `{}`: expected an RFC 3339 date and time", *release.pub_date));

    // An absent or null `platforms` falls to the top-level url and signature. Any bad entry fails
    // the whole release.
    if (v[PLATFORMS].is_object()) {
        release.has_platforms = true;
        for (auto const& [target, entry] : v[PLATFORMS].items()) {
            if (!entry.is_object())
                return fail(fmt::format("invalid type: expected struct ReleaseManifestPlatform for target `{}`", target));
            auto fields = jr::read_value(entry, PLATFORM);
            if (!fields)
                return fail(fmt::format("target `{}`: {}", target, fields.error()));
            // Indexes 0 and 1 follow PLATFORM_FIELDS: url, then signature.
            PlatformEntry p { target, (*fields)[0].get<std::string>(), (*fields)[1].get<std::string>() };
            if (auto ok = check_url(p.url); !ok)
                return fail(fmt::format("target `{}`: {}", target, ok.error()));
            release.platforms.push_back(std::move(p));
        }
    } else {
        // url is checked before signature, so with both missing the error names url.
        auto url = text_of(v[URL]);
        if (!url)
            return fail("the `url` field was not set on the updater response");
        auto signature = text_of(v[SIGNATURE]);
        if (!signature)
            return fail("the `signature` field was not set on the updater response");
        if (auto ok = check_url(*url); !ok)
            return fail(ok.error());
        release.url = std::move(*url);
        release.signature = std::move(*signature);
    }
    return release;
}

std::string substitute(std::string_view address, Placeholders const& values)
{
    std::string out(address);
    std::pair<std::string_view, std::string const*> const names[] = {
        { "current_version", &values.current_version },
        { "target", &values.target },
        { "arch", &values.arch },
        { "bundle_type", &values.bundle_type },
    };
    // The encoded forms go first. In the format string "{{{{{}}}}}" yields "{{name}}". Example:
    // "/{{target}}/{{arch}}" with target "linux" and arch "x86_64" gives "/linux/x86_64". Values
    // go in unescaped, and a value holding a later name's placeholder is itself replaced.
    for (auto const& [name, value] : names)
        replace_all(out, fmt::format("%7B%7B{}%7D%7D", name), *value);
    for (auto const& [name, value] : names)
        replace_all(out, fmt::format("{{{{{}}}}}", name), *value);
    return out;
}

Result<PlatformEntry> choose_package(Release const& release, std::vector<std::string> const& targets)
{
    if (!release.has_platforms)
        return PlatformEntry { {}, release.url, release.signature };
    // Priority follows targets, not platforms: the first target name with an entry wins.
    for (auto const& name : targets) {
        QLOG(support::log::Level::Debug, LOG_TARGET, "Searching for updater target '{}' in release data", name);
        for (auto const& entry : release.platforms)
            if (entry.target == name)
                return entry;
    }
    std::string tried;
    for (auto const& name : targets)
        tried += (tried.empty() ? "`" : ", `") + name + "`";
    return fail(fmt::format("the update feed offers no package for this platform (tried {})", tried));
}

}
