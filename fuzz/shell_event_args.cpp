// The arguments of the event commands come from page scripts: any JSON a page can send must
// be read or refused, and an accepted event name must follow the name rule.
#include "shell/core.hpp"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    auto json = nlohmann::json::parse(data, data + size, nullptr, false);
    if (json.is_discarded())
        return 0;
    for (auto command : { shell::EventCommand::Listen, shell::EventCommand::Unlisten, shell::EventCommand::Emit, shell::EventCommand::EmitTo }) {
        auto args = shell::read_event_args(json, command);
        if (args && !shell::valid_event_name(args->event))
            std::abort();
    }
    return 0;
}
