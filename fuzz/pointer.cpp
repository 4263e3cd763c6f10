// Feeds arbitrary bytes to the pointer file reader; what it accepts must survive being
// written and read again unchanged.
#include "bundle_manager/store.hpp"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    std::string_view bytes(reinterpret_cast<char const*>(data), size);
    auto pointer = bundle_manager::parse_pointer(bytes);
    if (!pointer)
        return 0;
    auto again = bundle_manager::parse_pointer(bundle_manager::serialise_pointer(*pointer));
    if (!again || *again != *pointer)
        std::abort();
    return 0;
}
