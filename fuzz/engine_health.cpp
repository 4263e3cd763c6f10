// The engine's health reply body, as the launcher reads it while waiting for the engine.
#include "api_bridge/api_bridge.hpp"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    (void)api_bridge::read_health(std::string_view(reinterpret_cast<char const*>(data), size));
    return 0;
}
