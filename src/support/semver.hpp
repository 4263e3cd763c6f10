// Semantic versions (SemVer 2.0.0): the launcher's own version, the versions its update feed
// offers and the package version of the application context.
#pragma once

#include "support/result.hpp"

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace support::semver {

struct Version {
    uint64_t major { 0 };
    uint64_t minor { 0 };
    uint64_t patch { 0 };
    std::vector<std::string> pre;    // pre-release identifiers, in order
    std::vector<std::string> build;  // build metadata identifiers, in order

    bool operator==(Version const&) const = default;
};

// Reads "MAJOR.MINOR.PATCH[-PRE][+BUILD]" exactly as SemVer 2.0.0 writes it:
// - MAJOR, MINOR and PATCH are decimal digits without leading zeros ("0" alone is fine) that fit
//   in 64 bits;
// - PRE and BUILD are non-empty dot-separated identifiers of ASCII letters, digits and "-";
//   an all-digit pre-release identifier has no leading zero (build identifiers may have one);
// - nothing else: no leading "v", no white space, no missing parts.
Result<Version> parse(std::string_view text);

// The canonical text; parse(to_string(v)) == v.
std::string to_string(Version const& v);

// Order used to decide whether an offer is newer: SemVer precedence (major, minor, patch, then
// a release above its pre-releases, pre-release identifiers compared one by one, numeric ones
// numerically and below alphanumeric ones, a shorter list below a longer one it starts), and
// where precedence ties, build metadata breaks the tie: none below some, then identifier by
// identifier like pre-release ones. Only identical versions compare equal.
std::strong_ordering compare(Version const& a, Version const& b);

}
