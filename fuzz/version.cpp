// Version texts come from the manifest and the seed's "version" file: the rule must admit
// only safe folder-name tails, and the comparison must be a strict order.
#include "bundle_manager/store.hpp"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    std::string_view text(reinterpret_cast<char const*>(data), size);
    if (bundle_manager::validate_version(text)) {
        if (text.empty() || text.size() > 64 || text.find_first_of("/\\\0 ", 0, 4) != std::string_view::npos)
            std::abort();
    }
    size_t cut = text.find('|');
    if (cut == std::string_view::npos)
        return 0;
    std::string_view a = text.substr(0, cut), b = text.substr(cut + 1);
    bool ab = bundle_manager::version_lt(a, b), ba = bundle_manager::version_lt(b, a);
    if (bundle_manager::version_lt(a, a) || (ab && ba))
        std::abort();
    return 0;
}
