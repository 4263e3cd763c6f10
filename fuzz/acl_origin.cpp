// The admission check's handling of a calling page's address: whatever the bytes, a page is
// admitted only on the engine's or the development server's origin, and never to the commands
// kept for the launcher page.
#include "config/permissions.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

config::PermissionAuthority const& authority()
{
    static config::PermissionAuthority const built = [] {
        auto result = config::application_authority();
        if (!result)
            std::abort();
        return std::move(*result);
    }();
    return built;
}

bool on_granted_origin(std::string_view text)
{
    auto url = config::parse_url(text);
    if (!url || url->scheme != "http")
        return false;
    return (url->host == "localhost" && url->port == 47241 && text.starts_with("http://localhost:47241"))
        || (url->host == "127.0.0.1" && url->port == 47220 && text.starts_with("http://127.0.0.1:47220"));
}

}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    std::string_view url(reinterpret_cast<char const*>(data), size);
    auto page = config::CallingPage::remote(url);

    bool admitted = config::admit(authority(), { "ota_status", "main", "main", page }).has_value();
    if (admitted != on_granted_origin(url))
        std::abort();
    if (config::admit(authority(), { "launcher_status", "main", "main", page }))
        std::abort();
    // The same bytes as a command key from the launcher page: admitted only if the table has it.
    bool known = authority().allowed.contains(url);
    if (config::admit(authority(), { url, "main", "main", config::CallingPage::local() }).has_value() != known)
        std::abort();
    return 0;
}
