// The output of lsof that names the processes to signal, and the log text shown to the user.
#include "api_bridge/api_bridge.hpp"
#include "support/utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    std::string_view text(reinterpret_cast<char const*>(data), size);
    constexpr pid_t own = 4242;
    // No id that would address a process group, every process, or the launcher itself.
    for (pid_t pid : api_bridge::parse_listeners(text, own))
        if (pid <= 0 || pid == own)
            std::abort();
    std::string lossy = support::utf8::lossy(text);
    if (!support::utf8::valid(lossy))
        std::abort();
    if (support::utf8::valid(text) && lossy != text)
        std::abort();
    return 0;
}
