// A page's bridge message comes from page scripts: any text a page can send must be read as
// nlohmann's parser reads it, without the parser. A message is taken exactly when it is JSON,
// nests no deeper than the bound inside the message, and is an object whose "cmd" is text; a
// taken message has the parser's command, arguments and id; a refused one names the parser's
// id, or none, and never an array or object. A refusal for depth needs brackets past the bound.
#include "shell/core.hpp"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    using shell::Json;
    std::string_view text(reinterpret_cast<char const*>(data), size);
    if (text.size() > shell::MAX_PAGE_MESSAGE)
        return 0;
    auto message = shell::read_page_message(text);

    Json parsed = Json::parse(text, nullptr, false);
    bool json = !parsed.is_discarded();
    bool deep = json && shell::json_depth(parsed, shell::MAX_PAGE_DEPTH + 1) > shell::MAX_PAGE_DEPTH + 1;
    auto cmd = json && parsed.is_object() ? parsed.find("cmd") : parsed.end();
    bool call = json && !deep && parsed.is_object() && cmd != parsed.end() && cmd->is_string();
    if (call != message.call.has_value())
        std::abort();
    // Brackets counted outside strings, parsed or not, agree about the nesting bound.
    bool over = shell::json_text_depth(text, shell::MAX_PAGE_DEPTH + 1) > shell::MAX_PAGE_DEPTH + 1;
    if ((call && over) || (!call && message.call.error() == shell::too_deep_text() && !over))
        std::abort();
    if (call) {
        auto args = parsed.find("args");
        if (message.call->command != cmd->get<std::string>() || message.call->args != (args == parsed.end() ? Json::object() : *args))
            std::abort();
        if (!message.id || *message.id != parsed.value("id", Json()))
            std::abort();
        return 0;
    }
    if (message.id && message.id->is_structured())
        std::abort();
    if (deep && message.call.error() != shell::too_deep_text())
        std::abort();
    if (json && !deep) {
        if (message.call.error() != "invalid page call")
            std::abort();
        // The whole text was read: a plain id near the start is the parser's.
        Json id = parsed.is_object() ? parsed.value("id", Json::array()) : Json::array();
        bool readable = !id.is_structured() && text.size() <= shell::PAGE_ID_PREFIX;
        if (readable != message.id.has_value() || (readable && *message.id != id))
            std::abort();
    }
    return 0;
}
