// Page and pattern addresses, read with libcurl's URL parser.
#pragma once

#include "support/result.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace config {

// An http or https address in the canonical form a web engine reports.
struct Url {
    std::string text;    // as given
    std::string scheme;  // "http" or "https"
    std::string host;    // a name or an IPv4 address; "[...]" for IPv6
    std::uint16_t port { 0 };  // explicit, else the scheme's default
    std::string path;    // "/" when the address has none
    std::string query;   // without "?"
    std::string fragment;  // without "#"
};

// Reads a page's address. See the rules in url.cpp; every failure reads
// "invalid URL <text>: <reason>".
Result<Url> parse_url(std::string_view text);

// A remote origin that a grant names: scheme, host and port, any path, query and fragment.
struct UrlPattern {
    std::string text;  // as compiled in, e.g. "http://localhost:47241"
    std::string scheme;
    std::string host;
    std::uint16_t port { 0 };
};

// Reads an origin pattern: a parse_url address whose path is empty or "/" and that has no
// query or fragment (a pattern that would narrow the path is not something this table uses).
Result<UrlPattern> parse_url_pattern(std::string_view text);

// Whether a page address lies on the pattern's origin: scheme, host and port compared byte for
// byte, so 127.0.0.1 never matches localhost and https never matches http.
bool matches(UrlPattern const& pattern, Url const& url);

}
