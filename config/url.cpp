#include "config/url.hpp"

#include "support/url.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace config {

namespace {

bool is_lower_host_byte(char c)
{
    return !(c >= 'A' && c <= 'Z');
}

}

// Rules for a page's address (the text comes from the page's web view, so treat it as outside
// bytes):
// - at most 65,536 bytes of printable ASCII; no space, control byte, NUL or byte above 0x7E
//   (a web engine reports addresses percent-encoded and punycoded, so anything else is forged);
// - parsed by libcurl's URL parser with no scheme guessing; the scheme must be http or https,
//   so data:, file:, about: and blob: pages never read as an origin;
// - no user name, password, login options or IPv6 zone: a grant names a bare origin, and
//   "http://localhost:47241@evil.example/" is a page on evil.example;
// - the origin must be written in the canonical form: the text starts with scheme "://" host
//   [":" port] exactly as the parser reads them back, host in lower case, followed by the end,
//   "/", "?" or "#". libcurl (like a browser) normalises "%6cocalhost", "0x7f.1", "127.1" and
//   port "047241"; a web engine never reports such forms, so they are refused, not normalised
//   into a granted origin;
// - the port is the one written, else 80 for http and 443 for https.
Result<Url> parse_url(std::string_view text)
{
    auto refuse = [&](std::string_view reason) {
        return fail(fmt::format("invalid URL {}: {}", text, reason));
    };
    if (text.size() > 65536)
        return fail(fmt::format("invalid URL of {} bytes: too long", text.size()));
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7F)
            return refuse("contains a space, control or non-ASCII byte");
    }

    auto parts = support::url::read(text);
    if (!parts)
        return refuse(parts.error());

    Url url;
    url.text = std::string(text);
    if (!parts->scheme || parts->scheme->empty())
        return refuse("no scheme");
    url.scheme = *parts->scheme;
    if (url.scheme != "http" && url.scheme != "https")
        return refuse("scheme is neither http nor https");
    if (parts->user || parts->password || parts->options || parts->zone_id)
        return refuse("carries user information");
    if (!parts->host || parts->host->empty())
        return refuse("no host");
    url.host = *parts->host;
    if (!parts->default_port)
        return refuse("no port");
    // libcurl has already refused ports above 65535 and non-digits.
    url.port = static_cast<std::uint16_t>(std::stoul(*parts->default_port));

    std::string origin = url.scheme + "://" + url.host;
    if (parts->port)
        origin += ":" + *parts->port;
    std::string_view const given = url.text;
    bool canonical = given.starts_with(origin)
        && (given.size() == origin.size() || given[origin.size()] == '/' || given[origin.size()] == '?'
            || given[origin.size()] == '#')
        && std::ranges::all_of(url.host, is_lower_host_byte);
    if (!canonical)
        return refuse("origin is not in canonical form");

    url.path = parts->path.value_or("/");
    url.query = parts->query.value_or("");
    url.fragment = parts->fragment.value_or("");
    return url;
}

Result<UrlPattern> parse_url_pattern(std::string_view text)
{
    auto url = parse_url(text);
    if (!url)
        return fail(url.error());
    if (url->path != "/" || !url->query.empty() || !url->fragment.empty()
        || text.find_first_of("?#") != std::string_view::npos)
        return fail(fmt::format("invalid URL pattern {}: names more than an origin", text));
    return UrlPattern { std::string(text), url->scheme, url->host, url->port };
}

bool matches(UrlPattern const& pattern, Url const& url)
{
    return url.scheme == pattern.scheme && url.host == pattern.host && url.port == pattern.port;
}

}
