// The shell's page-side code: the page API scripts that every backend built on WebKit injects
// into the top frame of every page, in this order: the core page API (window.__SHELL__ with
// invoke and listen), then the members log, notification and updater. They stay in the
// program's read-only data.
#pragma once

#include <span>
#include <string_view>

namespace shell::page_api {

std::span<std::string_view const> scripts();

// The events and the message handler that connect the core script to a backend's bridge.
inline constexpr std::string_view CALL_EVENT = "quenmark:call";
inline constexpr std::string_view REPLY_EVENT = "quenmark:reply";
inline constexpr std::string_view DELIVERY_EVENT = "quenmark:event";

}
