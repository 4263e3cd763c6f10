/*
 * Reads an address through a libcurl URL handle. The whole text is set as one URL, then each part
 * is fetched into its Parts field, driven by a table of field pointers, part codes and flags. A
 * part libcurl reports as absent becomes none; any other failure ends the read with libcurl's
 * error text.
 */
#include "support/url.hpp"

#include "support/curl_handles.hpp"

namespace support::url {

namespace {

// One part of a parsed address; a part the address does not have reads as none.
Result<std::optional<std::string>> part(CURLU* handle, CURLUPart which, unsigned flags = 0)
{
    char* value = nullptr;
    CURLUcode code = curl_url_get(handle, which, &value, flags);
    // Wrapped at once, so the text libcurl returned is held by curl::Text on every path out of the
    // switch.
    curl::Text owned(value);
    switch (code) {
    // An OK code with no text reads as an empty part, not as none.
    case CURLUE_OK: return std::optional<std::string>(owned ? owned.get() : "");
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

}

Result<Parts> read(std::string_view text)
{
    if (text.find('\0') != std::string_view::npos)
        return fail("contains a NUL byte");
    curl::Url handle(curl_url());
    if (!handle)
        return fail("out of memory");
    // curl_url_set takes a NUL-terminated string, so the view is copied first.
    std::string owned(text);
    if (CURLUcode code = curl_url_set(handle.get(), CURLUPART_URL, owned.c_str(), 0); code != CURLUE_OK)
        return fail(curl_url_strerror(code));
    Parts parts;
    struct Wanted {
        std::optional<std::string> Parts::*field;
        CURLUPart which;
        unsigned flags;
    };
    // The port is read twice: as written (none when the address gives none), and with
    // CURLU_DEFAULT_PORT, which supplies the scheme's port when none is written.
    Wanted const wanted[] = {
        { &Parts::scheme, CURLUPART_SCHEME, 0 },
        { &Parts::user, CURLUPART_USER, 0 },
        { &Parts::password, CURLUPART_PASSWORD, 0 },
        { &Parts::options, CURLUPART_OPTIONS, 0 },
        { &Parts::zone_id, CURLUPART_ZONEID, 0 },
        { &Parts::host, CURLUPART_HOST, 0 },
        { &Parts::port, CURLUPART_PORT, 0 },
        { &Parts::default_port, CURLUPART_PORT, CURLU_DEFAULT_PORT },
        { &Parts::path, CURLUPART_PATH, 0 },
        { &Parts::query, CURLUPART_QUERY, 0 },
        { &Parts::fragment, CURLUPART_FRAGMENT, 0 },
    };
    for (auto const& w : wanted) {
        auto value = part(handle.get(), w.which, w.flags);
        // The first failing part ends the whole read, and the parts already filled are dropped.
        if (!value)
            return fail(value.error());
        parts.*w.field = std::move(*value);
    }
    return parts;
}

}
