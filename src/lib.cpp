/*
 * Assembles the launcher and runs it: run prepares the app updater, collects the shell
 * registrations, builds the application context on a large-stack thread, turns it into the shell's
 * context and enters the event loop. The shell then calls back into setup, the run-event,
 * window-event and second-instance handlers, and on_page_command, which looks up a command name in
 * a fixed table of seven entries. The permission authority and asset table move into shared
 * pointers, so the callbacks stored in the shell context keep them alive after the application
 * context has been consumed.
 */
#include "lib.hpp"

#include "api_bridge/api_bridge.hpp"
#include "app_updater/schedule.hpp"
#include "bundle_manager/updates.hpp"
#include "config/permissions.hpp"
#include "support/log.hpp"
#include "startup/startup.hpp"
#include "support/state_file.hpp"
#include "support/threads.hpp"
#include "tray/tray.hpp"
#include "windows/windows.hpp"

#include "launcher/assets.hpp"

#include <fmt/format.h>
#include <memory>
#include <string_view>

namespace quenmark_lib {

using support::log::Level;

namespace {

constexpr size_t CONTEXT_STACK_SIZE = 8 * 1024 * 1024;

// ---- the application context

// run::inner on a thread of its own with an 8 MiB stack, waited for.
config::AppContext context_on_big_stack(config::AssetTable assets)
{
    std::optional<Result<config::AppContext>> context;
    // Captures context and assets by reference, so the join must come before this function
    // returns.
    auto thread = support::start_thread([&] { context = run::inner(std::move(assets)); }, CONTEXT_STACK_SIZE);
    if (!thread)
        support::fatal(fmt::format("unable to create thread with 8MiB stack: {}", thread.error()));
    thread->join();
    // No result at all and a result holding an error both go to support::fatal, each with its own
    // text.
    if (!context || !*context)
        support::fatal(fmt::format("failed to create the application context: {}",
                          context ? context->error() : std::string("the context thread ended without one")));
    return std::move(**context);
}

config::CallingPage calling_page(shell::Origin const& origin)
{
    // Local pages become the local caller; any other origin is named by its URL for the permission
    // check.
    if (origin.kind == shell::Origin::Kind::Local)
        return config::CallingPage::local();
    return config::CallingPage::remote(origin.url);
}

// ---- page commands

shell::Reply null_or_error(Result<void> const& result)
{
    // An error passes through as a failed reply; success replies with JSON null.
    if (!result)
        return fail(result.error());
    return shell::Json(nullptr);
}

shell::Json text_or_null(std::optional<std::string> const& text)
{
    // Absent text becomes JSON null, so the page gets a value either way.
    return text ? shell::Json(*text) : shell::Json(nullptr);
}

using Command = shell::Reply (*)(shell::App const&);

struct CommandEntry {
    std::string_view name;
    Command run;
};

// The lambdas capture nothing, so they convert to plain function pointers and the table can be
// constexpr. on_page_command searches it in order by exact name, so a name listed twice would
// answer with its first entry.
constexpr CommandEntry COMMANDS[] = {
    { "launcher_status", [](shell::App const&) -> shell::Reply { return startup::to_json(startup::launcher_status()); } },
    { "launcher_retry",
      [](shell::App const& app) -> shell::Reply {
          // Replies null after calling spawn_boot; the reply carries no boot result.
          startup::spawn_boot(app);
          return shell::Json(nullptr);
      } },
    { "ota_status", [](shell::App const&) -> shell::Reply { return bundle_manager::ota_status(); } },
    { "pending_update", [](shell::App const&) -> shell::Reply { return text_or_null(bundle_manager::pending_update()); } },
    { "apply_pending_update",
      [](shell::App const& app) -> shell::Reply { return null_or_error(startup::apply_pending_update(app)); } },
    { "app_update_ready", [](shell::App const&) -> shell::Reply { return text_or_null(app_updater::ready_version()); } },
    { "restart_to_update",
      [](shell::App const& app) -> shell::Reply { return null_or_error(app_updater::restart_to_update(app)); } },
};

}

config::AssetTable launcher_assets()
{
    return launcher::asset_table();
}

shell::Context shell_context(config::AppContext context)
{
    shell::Context out;
    out.product_name = context.config.product_name;
    out.identifier = context.config.identifier;
    out.version = support::semver::to_string(context.package.version);
    out.plugins = nlohmann::json::object();
    for (auto const& [name, value] : context.config.plugins)
        out.plugins[name] = value;

    // Each copy of the admit callback shares this one const authority, which lives as long as any
    // copy does.
    auto authority = std::make_shared<config::PermissionAuthority const>(std::move(context.authority));
    out.admit = [authority](std::string_view command, std::string_view window, std::string_view webview,
                            shell::Origin const& origin) {
        // Builds the call from the command, the window and web-view labels and the calling page,
        // then maps admit's bool onto Admitted or Refused.
        config::CommandCall call { command, window, webview, calling_page(origin) };
        return config::admit(*authority, call) ? shell::Admission::Admitted : shell::Admission::Refused;
    };

    // Shared the same way as the authority, so the asset callback can serve files for as long as
    // it exists.
    auto assets = std::make_shared<config::AssetTable const>(std::move(context.assets));
    out.asset = [assets](std::string_view path) -> std::optional<shell::Asset> {
        return launcher::serve(*assets, path);
    };

    for (auto script : context.page_api_scripts)
        out.page_scripts.emplace_back(script);
    // The context's icon is used; when it is empty, the launcher's built-in RGBA icon takes its
    // place.
    auto icon = context.default_window_icon.rgba;
    if (icon.empty())
        icon = launcher::window_icon_rgba();
    out.default_window_icon.assign(icon.begin(), icon.end());
    return out;
}

Result<void> setup(shell::App const& app)
{
    app_updater::warn_about_development_keys();
    // A tray failure fails setup as a whole, while a failure to open the main window is only
    // logged.
    auto tray = tray::install_tray(app);
    if (!tray)
        return fail(tray.error());
    // Held in the application's state for the life of the process: that keeps the icon alive.
    app.manage(std::move(*tray));
    if (auto opened = windows::open_main_window(app, shell::PageAddress::app(windows::LAUNCHER_PAGE)); !opened)
        QLOG(Level::Error, LOG_TARGET, "failed to open main window: {}", opened.error());
    // Weak: the handler outlives the application, which it must not keep alive.
    api_bridge::on_unexpected_exit([core = std::weak_ptr(app.core())](std::string const& why) {
        // Once the core is gone, the exit report is dropped.
        if (auto alive = core.lock())
            startup::engine_exited(shell::App(std::move(alive)), why);
    });
    // Boot starts last, after the tray, the main window and the exit handler are in place.
    startup::spawn_boot(app);
    return {};
}

void on_run_event(shell::App const& app, shell::RunEvent& event)
{
    switch (event.kind) {
    case shell::RunEventKind::ExitRequested:
        // Both ExitRequested and Exit stop the bridge; only ExitRequested saves the window
        // geometry first.
        windows::save_main_window_geometry(app);
        api_bridge::stop();
        break;
    case shell::RunEventKind::Exit:
        api_bridge::stop();
        break;
    case shell::RunEventKind::Reopen:
        windows::show_main_window(app);
        break;
    case shell::RunEventKind::Ready:
        break;
    }
}

void on_window_event(shell::Window const& window, shell::WindowEvent& event)
{
    // Events of windows other than the main one are ignored.
    if (window.label() != windows::MAIN_WINDOW_LABEL)
        return;
    switch (event.kind) {
    // Moves and resizes only schedule a save; the windows module decides when it happens.
    case shell::WindowEventKind::Resized:
    case shell::WindowEventKind::Moved:
        windows::schedule_save_main_window_geometry(window.app());
        break;
    case shell::WindowEventKind::CloseRequested:
        // Closing the main window hides it instead: the close is prevented, the geometry saved,
        // and a failed hide ignored.
        event.prevent_close();
        windows::save_main_window_geometry(window.app());
        (void)window.hide();
        break;
    case shell::WindowEventKind::FocusGained:
        startup::check_on_foreground(window.app());
        break;
    case shell::WindowEventKind::FocusLost:
    case shell::WindowEventKind::Destroyed:
        break;
    }
}

// The second launch's arguments and working directory are not used.
void on_second_instance(shell::App const& app, std::vector<std::string> const&, std::string const&)
{
    QLOG(Level::Info, LOG_TARGET, "second Quenmark instance requested; focusing existing window");
    windows::show_main_window(app);
}

std::optional<shell::Reply> on_page_command(shell::App const& app, shell::PageCall const& call)
{
    for (auto const& command : COMMANDS) {
        // Unknown names fall through to none.
        if (call.command == command.name)
            return command.run(app);
    }
    return std::nullopt;
}

shell::Builder builder()
{
    shell::Builder b;
    b.logging().notification().updater().single_instance(on_second_instance);
    b.on_window_event(on_window_event).setup(setup).on_page_command(on_page_command);
    return b;
}

int run()
{
    // Fixed now, before anything can install an update over the executable; a launcher update
    // that a kill interrupted is finished before anything reads the install folder.
    app_updater::prepare_at_start();
    auto assembled = builder();
    // The builder is assembled first but passed to shell::build only once the context exists.
    auto context = context_on_big_stack(launcher_assets());
    auto app = shell::build(std::move(assembled), shell_context(std::move(context)));
    // A build failure goes to support::fatal; otherwise the event loop runs on this thread and its
    // code becomes run's result.
    if (!app)
        support::fatal(fmt::format("error while building Quenmark: {}", app.error()));
    return shell::run(*app, on_run_event);
}

}
