// The launcher update feed's release record, as the distribution server answers it.
#include "update_service/feed.hpp"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    std::string_view text(reinterpret_cast<char const*>(data), size);
    if (auto release = update_service::feed::read_release(text))
        (void)update_service::feed::choose_package(*release, { "linux-x86_64-app", "linux-x86_64" });
    (void)update_service::feed::is_rfc3339(text);
    if (auto version = support::semver::parse(text))
        (void)support::semver::to_string(*version);
    return 0;
}
