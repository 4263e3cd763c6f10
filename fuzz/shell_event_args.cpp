// The arguments of the event commands come from page scripts: any JSON a page can send must
// be read or refused, and an accepted event name must follow the name rule. The input is the
// arguments of a call; they reach the reader as a page's do, through the page-message reader,
// which refuses text that is not JSON or nests too deeply before anything is built.
#include "shell/core.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    std::string text = R"({"id":1,"cmd":"plugin:event|emit","args":)";
    text.append(reinterpret_cast<char const*>(data), size);
    text += '}';
    auto message = shell::read_page_message(text);
    if (!message.call)
        return 0;
    shell::Json const& args = message.call->args;
    if (shell::json_depth(args, shell::MAX_PAGE_DEPTH) > shell::MAX_PAGE_DEPTH)
        std::abort();  // the reader let through what the page's bound refuses
    for (auto command : { shell::EventCommand::Listen, shell::EventCommand::Unlisten, shell::EventCommand::Emit, shell::EventCommand::EmitTo }) {
        auto read = shell::read_event_args(args, command);
        if (read && !shell::valid_event_name(read->event))
            std::abort();
    }
    return 0;
}
