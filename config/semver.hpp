// Semantic versions (semver.org 2.0.0), for the package information.
#pragma once

#include "support/result.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace config {

struct SemVer {
    std::uint64_t major { 0 };
    std::uint64_t minor { 0 };
    std::uint64_t patch { 0 };
    std::string pre;    // without "-"; empty when none
    std::string build;  // without "+"; empty when none

    bool operator==(SemVer const&) const = default;
};

// Reads "MAJOR.MINOR.PATCH[-PRE][+BUILD]"; the rules are in semver.cpp.
Result<SemVer> parse_semver(std::string_view text);

// The text form: "1.0.0", "1.2.3-rc.1+abc".
std::string to_text(SemVer const& version);

}
