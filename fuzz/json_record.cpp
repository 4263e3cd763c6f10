#include "support/json_record.hpp"

#include <cstddef>
#include <cstdint>

namespace jr = support::json_record;

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    static constexpr jr::Field fields[] = {
        { "version", jr::Type::String },
        { "minAppVersion", jr::Type::String, jr::Presence::Optional },
        { "size", jr::Type::U64, jr::Presence::Optional },
    };
    static constexpr jr::Record record { "Fuzz", fields, 1 };
    (void)jr::read(std::string_view(reinterpret_cast<char const*>(data), size), record);
    return 0;
}
