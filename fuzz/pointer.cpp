// Feeds arbitrary bytes to the pointer file and trial record readers; what they accept must
// survive being written and read again unchanged.
#include "bundle_manager/store.hpp"
#include "bundle_manager/trial.hpp"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    std::string_view bytes(reinterpret_cast<char const*>(data), size);
    if (auto pointer = bundle_manager::parse_pointer(bytes)) {
        auto again = bundle_manager::parse_pointer(bundle_manager::serialise_pointer(*pointer));
        if (!again || *again != *pointer)
            std::abort();
    }
    if (auto trial = bundle_manager::parse_trial(bytes)) {
        auto again = bundle_manager::parse_trial(bundle_manager::serialise_trial(*trial));
        if (!again || !(*again == *trial))
            std::abort();
    }
    return 0;
}
