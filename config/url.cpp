#include "config/url.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>

namespace config {

namespace {

struct UrlDeleter {
    void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

Result<void> curl_set_url(CURLU* handle, std::string const& text)
{
    CURLUcode code = curl_url_set(handle, CURLUPART_URL, text.c_str(), 0);
    if (code != CURLUE_OK)
        return fail(curl_url_strerror(code));
    return {};
}

// One part of a parsed address; a part the address does not have reads as none.
Result<std::optional<std::string>> curl_get_part(CURLU* handle, CURLUPart part, unsigned flags = 0)
{
    char* value = nullptr;
    CURLUcode code = curl_url_get(handle, part, &value, flags);
    switch (code) {
    case CURLUE_OK: {
        std::string text(value);
        curl_free(value);
        return text;
    }
    case CURLUE_NO_SCHEME:
    case CURLUE_NO_USER:
    case CURLUE_NO_PASSWORD:
    case CURLUE_NO_OPTIONS:
    case CURLUE_NO_HOST:
    case CURLUE_NO_PORT:
    case CURLUE_NO_QUERY:
    case CURLUE_NO_FRAGMENT:
    case CURLUE_NO_ZONEID:
        return std::optional<std::string> {};
    default:
        return fail(curl_url_strerror(code));
    }
}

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

    UrlHandle handle(curl_url());
    if (!handle)
        return refuse("out of memory");
    std::string owned(text);
    if (auto set = curl_set_url(handle.get(), owned); !set)
        return refuse(set.error());

    Url url;
    url.text = owned;
    auto scheme = curl_get_part(handle.get(), CURLUPART_SCHEME);
    if (!scheme || !*scheme)
        return refuse("no scheme");
    url.scheme = **scheme;
    if (url.scheme != "http" && url.scheme != "https")
        return refuse("scheme is neither http nor https");

    for (CURLUPart part : { CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS, CURLUPART_ZONEID }) {
        auto value = curl_get_part(handle.get(), part);
        if (!value)
            return refuse(value.error());
        if (*value)
            return refuse("carries user information");
    }

    auto host = curl_get_part(handle.get(), CURLUPART_HOST);
    if (!host)
        return refuse(host.error());
    if (!*host || (*host)->empty())
        return refuse("no host");
    url.host = **host;

    auto written_port = curl_get_part(handle.get(), CURLUPART_PORT);
    if (!written_port)
        return refuse(written_port.error());
    auto port = curl_get_part(handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!port)
        return refuse(port.error());
    if (!*port)
        return refuse("no port");
    // libcurl has already refused ports above 65535 and non-digits.
    url.port = static_cast<std::uint16_t>(std::stoul(**port));

    std::string origin = url.scheme + "://" + url.host;
    if (*written_port)
        origin += ":" + **written_port;
    bool canonical = owned.starts_with(origin)
        && (owned.size() == origin.size() || owned[origin.size()] == '/' || owned[origin.size()] == '?'
            || owned[origin.size()] == '#')
        && std::ranges::all_of(url.host, is_lower_host_byte);
    if (!canonical)
        return refuse("origin is not in canonical form");

    auto path = curl_get_part(handle.get(), CURLUPART_PATH);
    auto query = curl_get_part(handle.get(), CURLUPART_QUERY);
    auto fragment = curl_get_part(handle.get(), CURLUPART_FRAGMENT);
    for (auto const* part : { &path, &query, &fragment }) {
        if (!*part)
            return refuse(part->error());
    }
    url.path = path->value_or("/");
    url.query = query->value_or("");
    url.fragment = fragment->value_or("");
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
