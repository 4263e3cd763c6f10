// Arbitrary bytes as a launcher update package (gzip around tar): the unpacking must keep
// everything inside the package folder (see package_check.hpp).
#include "package_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    static package_check::Scratch const scratch;
    scratch.unpack_and_check(std::span<uint8_t const>(data, size));
    return 0;
}
