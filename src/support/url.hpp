// Addresses read with libcurl's URL parser: the one reader behind page addresses, feed and
// download addresses and the distribution server's host. Each caller adds its own rules.
#pragma once

#include "support/result.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace support::url {

// The parts of an address as the parser gives them back; a part the address lacks is none.
struct Parts {
    std::optional<std::string> scheme;
    std::optional<std::string> user;
    std::optional<std::string> password;
    std::optional<std::string> options;  // login options
    std::optional<std::string> zone_id;
    std::optional<std::string> host;     // "[...]" for IPv6
    std::optional<std::string> port;     // as written
    std::optional<std::string> default_port;  // as written, else the scheme's
    std::optional<std::string> path;
    std::optional<std::string> query;     // without "?"
    std::optional<std::string> fragment;  // without "#"
};

// Reads an address. Rules:
// - no scheme is guessed: an address without one is refused by the parser;
// - text with a NUL byte is refused ("contains a NUL byte"): the parser would read only up to it;
// - libcurl normalises as a browser does (percent-decoded host, numeric IPv4 forms, ports with
//   leading zeros); callers that must see the text as written compare it with the parts;
// - every error is the parser's own text ("out of memory" when no parser could be had).
Result<Parts> read(std::string_view text);

}
