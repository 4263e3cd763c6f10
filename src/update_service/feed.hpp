// The launcher's update feed: the release record the distribution server answers with, and
// the choices made from it.
#pragma once

#include "support/result.hpp"
#include "support/semver.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace update_service::feed {

struct PlatformEntry {
    std::string target;
    std::string url;
    std::string signature;
};

struct Release {
    support::semver::Version version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    // With `platforms`: its entries, in key order. Without: empty, and url and
    // signature hold the top-level values.
    std::vector<PlatformEntry> platforms;
    bool has_platforms { false };
    std::string url;
    std::string signature;
};

// Reads the body of a feed reply. Rules:
// - one JSON object under the launcher's JSON reading rules (duplicate key, wrong type and
//   trailing text refused; unknown keys skipped);
// - `version`, or `name` read as the same field (not both), a string: leading "v" characters
//   removed, the rest a semantic version;
// - `notes`: optional string; `pub_date`: optional string, an RFC 3339 date and time;
// - `platforms`: optional object; each key a target name, each value an object with the
//   strings `url` (an absolute URL) and `signature`; every entry must read;
// - without `platforms`, the strings `url` (an absolute URL) and `signature` are required;
//   with it, they are ignored apart from their type;
// - null stands for an absent optional value.
Result<Release> read_release(std::string_view body);

// RFC 3339 date-time: "YYYY-MM-DD" "T" "hh:mm:ss" [".fraction"] ("Z" | "+hh:mm" | "-hh:mm"),
// "T" and "Z" in either case, every field in range (real month lengths, leap years, second 60
// for a leap second).
bool is_rfc3339(std::string_view text);

// A URL that the HTTP client can request: absolute, with a scheme and a host. Answers the
// scheme in lower case.
Result<std::string> check_url(std::string_view url);

// The values for the feed address's placeholders.
struct Placeholders {
    std::string current_version;
    std::string target;
    std::string arch;
    std::string bundle_type;
};

// Replaces the percent-encoded placeholders ("%7B%7Bcurrent_version%7D%7D", …) and then the
// plain ones ("{{current_version}}", …), each everywhere, in the order current_version,
// target, arch, bundle_type.
std::string substitute(std::string_view address, Placeholders const& values);

// The first name of targets that the release's `platforms` holds, or the top-level package
// when the release has no `platforms`. Logs each name it tries at debug level.
Result<PlatformEntry> choose_package(Release const& release, std::vector<std::string> const& targets);

}
