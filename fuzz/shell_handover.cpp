// A second launch's hand-over arrives on the single-instance socket from any local process:
// the reader must never crash, and whatever it accepts must encode back to the same bytes.
#include "shell/single_instance.hpp"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    std::string_view bytes(reinterpret_cast<char const*>(data), size);
    auto handover = shell::single_instance::decode(bytes);
    if (handover && shell::single_instance::encode(*handover) != bytes)
        std::abort();
    return 0;
}
