// The engine manifest and update-check readers on arbitrary response bodies.
#include "bundle_manager/updates.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    std::string_view body(reinterpret_cast<char const*>(data), size);
    if (auto manifest = bundle_manager::read_ota_manifest(body)) {
        // A manifest that reads has its required texts, whatever they hold.
        (void)manifest->version.size();
    }
    (void)bundle_manager::read_update_check(body);
    return 0;
}
