// Feeds arbitrary bytes to the "window.json" reader; every finite geometry it accepts must
// survive being written and read again bit for bit.
#include "windows/windows.hpp"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    std::string_view bytes(reinterpret_cast<char const*>(data), size);
    auto geometry = windows::read_geometry_text(bytes);
    if (!geometry)
        return 0;
    double const values[] = { geometry->width, geometry->height, geometry->x, geometry->y };
    for (double v : values) {
        if (!std::isfinite(v))
            return 0;  // the loader refuses these; the writer never sees them
    }
    auto again = windows::read_geometry_text(windows::geometry_text(*geometry));
    if (!again || std::memcmp(&*again, &*geometry, sizeof *geometry) != 0)
        std::abort();
    return 0;
}
