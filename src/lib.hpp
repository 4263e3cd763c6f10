// The launcher put together: the services and handlers registered with the web-view shell,
// the application context handed to it, and the callbacks through which the shell reaches the
// launcher's own code.
#pragma once

#include "config/context.hpp"
#include "shell/shell.hpp"
#include "support/result.hpp"

#include <optional>
#include <string>
#include <vector>

namespace quenmark_lib {

inline constexpr char LOG_TARGET[] = "quenmark_lib";

// Assembles the launcher, builds the application context on a thread with an 8 MiB stack,
// builds the shell and runs its event loop on this thread. Returns the loop's exit code.
// A launch while another instance runs hands over to it and ends the process with status 0.
int run();

// The registrations, in the order the shell receives them: logging, notification, update
// service, single-instance guard, window-event listener, setup step, page-command handler.
shell::Builder builder();

// The shell's view of the application context: names, version, plug-in configuration, the
// permission check, the launcher page's files (decompressed when served), page scripts and
// the default window icon.
shell::Context shell_context(config::AppContext context);

// The launcher page's compiled-in files ("/index.html", "/icon.png"), brotli-compressed.
config::AssetTable launcher_assets();

// Callbacks the shell calls.
Result<void> setup(shell::App const& app);
void on_run_event(shell::App const& app, shell::RunEvent& event);
void on_window_event(shell::Window const& window, shell::WindowEvent& event);
void on_second_instance(shell::App const& app, std::vector<std::string> const& args, std::string const& cwd);
// Answers the seven launcher commands; none for any other name.
std::optional<shell::Reply> on_page_command(shell::App const& app, shell::PageCall const& call);

}
