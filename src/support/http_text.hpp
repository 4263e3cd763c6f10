// HTTP status texts and application/x-www-form-urlencoded queries.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace support::http {

// "404 Not Found"; "<unknown status code>" stands in for a missing reason phrase.
std::string status_text(long status);

// application/x-www-form-urlencoded form of one query value.
std::string form_encode(std::string_view value);

// Builds "base?k1=v1&k2=v2" with form-encoded keys and values.
std::string with_query(std::string_view base, std::vector<std::pair<std::string, std::string>> const& params);

}
