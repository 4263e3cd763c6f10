// Arbitrary bytes as an engine archive: the secure extraction must keep everything inside the
// staging folder and, when it accepts the archive, leave exactly the archive's listing there
// (see zip_check.hpp).
#include "zip_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    static zip_check::Scratch const scratch;
    zip_check::extract_and_check(scratch, std::span<uint8_t const>(data, size));
    return 0;
}
