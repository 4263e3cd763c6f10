// What every backend shares: the application's lifecycle, carrying calls to the main thread,
// the admission and dispatch of page commands, page event listeners and the single-instance
// guard.
#include "shell/core.hpp"

#include "support/log.hpp"
#include "support/state_file.hpp"

#include <algorithm>
#include <cstdio>
#include <fmt/format.h>
#include <future>
#include <unistd.h>

namespace shell {

namespace {

constexpr std::string_view LOG_TARGET = "shell";
// The error text that main-thread operations and run_on_main_thread fail with once the event loop
// has ended or refuses new tasks.
constexpr std::string_view NOT_RUNNING = "the event loop is not running";

// Runs fn on the main thread and returns its result; from another thread the call waits for
// the main thread. None when the event loop has ended (or ends before it gets to fn).
template<typename F>
auto on_main(Core& core, F fn) -> std::optional<decltype(fn())>
{
    using R = decltype(fn());
    // On the main thread fn runs inline. Posting it and waiting would block the only thread that
    // can run the task.
    if (core.driver->on_main_thread())
        return fn();
    // This is an early exit only. The loop can still end after this check, and the failed post and
    // broken promise below cover that case.
    if (core.ended)
        return std::nullopt;
    // The promise is held through a shared_ptr so the posted closure stays copyable, and the
    // promise lives as long as either holder does.
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    if (!core.driver->post([promise, fn = std::move(fn)]() mutable { promise->set_value(fn()); }))
        return std::nullopt;
    // Dropping this frame's reference leaves the posted task as the promise's only owner. If that
    // task is destroyed without running, the promise dies unsatisfied and future.get() throws
    // instead of waiting forever.
    promise.reset();
    try {
        return future.get();
    } catch (std::future_error const&) {
        return std::nullopt;  // dropped unrun when the loop ended
    }
}

// A window or tray operation: on the main thread, failing when the loop is gone.
template<typename F>
auto on_main_result(Core& core, F fn) -> decltype(fn())
{
    // on_main wraps fn's Result in an optional. An empty optional means the loop was gone and
    // becomes the NOT_RUNNING error, while a failure from fn itself passes through unchanged.
    auto result = on_main(core, std::move(fn));
    if (!result)
        return fail(std::string(NOT_RUNNING));
    return std::move(*result);
}

Result<void> window_missing(std::string const& label)
{
    return fail(fmt::format("window {} not found", label));
}

void release_guard(Core& core)
{
    // The guard is moved out under the lock and released after the lock is gone, so
    // single_instance::release never runs while core.mutex is held. A second call finds the guard
    // null and does nothing.
    std::shared_ptr<single_instance::Guard> guard;
    {
        std::lock_guard lock(core.mutex);
        guard = std::move(core.guard);
    }
    if (guard)
        single_instance::release(*guard);
}

Result<void> take_guard(std::shared_ptr<Core> const& core)
{
    // The handover callback holds only a weak reference, so it does not keep Core alive. A
    // handover that arrives after Core is gone, after the loop has ended, or with no handler
    // registered is dropped.
    std::weak_ptr<Core> weak = core;
    // The outcome is either a guard, when this process is the first instance, or HandedOver, when
    // a running instance took this launch's arguments.
    auto acquired = single_instance::acquire(core->context.identifier, single_instance::own_handover(),
        [weak](single_instance::Handover handover) {
            auto strong = weak.lock();
            if (!strong || strong->ended || !strong->builder.second_instance)
                return;
            strong->builder.second_instance(App(strong), handover.args, handover.cwd);
        });
    if (!acquired)
        return fail(acquired.error());
    if (std::holds_alternative<single_instance::HandedOver>(*acquired)) {
        // The running instance has our arguments; this launch is done.
        QLOG(support::log::Level::Info, "shell::single_instance", "handed over to the running instance of {}; exiting", core->context.identifier);
        std::fflush(stdout);
        // The process ends here with status 0, so start never returns to its caller in this case.
        std::exit(0);
    }
    // The guard is stored under the mutex because release_guard and App::restart move or read
    // core->guard under the same lock.
    std::lock_guard lock(core->mutex);
    core->guard = std::get<std::shared_ptr<single_instance::Guard>>(std::move(*acquired));
    return {};
}

// Ends the event loop; the run-event handler has seen whatever it should see.
void finish(Core& core, int code)
{
    // The exchange makes finish run once. Only the first caller records the exit code, releases
    // the guard and quits the driver; a later exit or restart returns at once and its code is
    // lost.
    if (core.ended.exchange(true))
        return;
    core.exit_code = code;
    release_guard(core);
    core.driver->quit();
}

App app_of(Core& core)
{
    return App(core.shared_from_this());
}

void send_run_event(Core& core, RunEvent& event)
{
    if (core.run_handler)
        core.run_handler(app_of(core), event);
}

void deliver(Core& core, std::string event, Json payload, std::optional<std::string> target)
{
    // For each listening page, deliveries gets a snapshot of its listener ids. Copying them under
    // the lock lets the driver deliver after the lock is released, while pages keep listening and
    // unlistening.
    Emission emission { std::move(event), std::move(payload), std::move(target), {} };
    {
        std::lock_guard lock(core.mutex);
        for (auto const& [window, events] : core.listeners) {
            // With a target, only the page of that label is considered. For example, emit_to with
            // target "main" skips every other key of listeners.
            if (emission.target && *emission.target != window)
                continue;
            auto it = events.find(emission.event);
            // A page with no ids for this name gets no entry. The driver still receives the
            // emission, possibly with an empty deliveries list.
            if (it == events.end() || it->second.empty())
                continue;
            emission.deliveries.push_back({ window, { it->second.begin(), it->second.end() } });
        }
    }
    // The lock is already released here, so the driver's delivery never runs under core.mutex.
    core.driver->deliver(std::move(emission));
}

// The commands of the shell's own families that pages may call. None: not one of them.
std::optional<Reply> own_command(Core& core, PageCall const& call)
{
    static std::map<std::string_view, EventCommand> const event_commands = {
        { "plugin:event|listen", EventCommand::Listen },
        { "plugin:event|unlisten", EventCommand::Unlisten },
        { "plugin:event|emit", EventCommand::Emit },
        { "plugin:event|emit_to", EventCommand::EmitTo },
    };
    // Dragging is answered here rather than by the driver's plugin commands. A missing window
    // fails with the same "window X not found" text that window operations use.
    if (call.command == "plugin:window|start_dragging") {
        auto result = core.driver->has_window(call.window) ? core.driver->window_action(call.window, WindowAction::StartDragging)
                                                          : window_missing(call.window);
        if (!result)
            return fail(result.error());
        return Json(nullptr);
    }
    auto found = event_commands.find(call.command);
    if (found == event_commands.end())
        return std::nullopt;
    // The arguments are checked against what this command requires. For example, emit_to without a
    // string "target" fails before any state changes.
    auto args = read_event_args(call.args, found->second);
    if (!args)
        return fail(args.error());
    switch (found->second) {
    case EventCommand::Listen: {
        std::lock_guard lock(core.mutex);
        // operator[] creates the calling web view's entry on its first listen, keyed by web view
        // label rather than window label.
        auto& page = core.listeners[call.webview];
        // The cap counts ids across all of the page's event names, not per name. Once the page
        // holds MAX_PAGE_LISTENERS ids in total, under any names, the next listen fails until one
        // is removed.
        size_t held = 0;
        for (auto const& [event, ids] : page)
            held += ids.size();
        if (held >= MAX_PAGE_LISTENERS)
            return fail(fmt::format("too many event listeners: a page may hold {}", MAX_PAGE_LISTENERS));
        // One counter serves all pages. The reply hands the new id to the page for a later
        // unlisten with the same event name.
        uint64_t id = core.next_listener++;
        page[args->event].insert(id);
        return Json(id);
    }
    case EventCommand::Unlisten: {
        std::lock_guard lock(core.mutex);
        if (auto page = core.listeners.find(call.webview); page != core.listeners.end()) {
            if (auto ids = page->second.find(args->event); ids != page->second.end()) {
                // Unlistening an unknown page, name or id is not an error; the reply is null in
                // every case.
                ids->second.erase(args->id);
                // Names without listeners go too, or listening under ever new names would grow the map.
                if (ids->second.empty())
                    page->second.erase(ids);
            }
        }
        return Json(nullptr);
    }
    case EventCommand::Emit:
        deliver(core, std::move(args->event), std::move(args->payload), std::nullopt);
        return Json(nullptr);
    case EventCommand::EmitTo:
        deliver(core, std::move(args->event), std::move(args->payload), std::move(args->target));
        return Json(nullptr);
    }
    // Reached only for an EventCommand value outside the four cases above.
    return std::nullopt;
}

std::string not_found_text(std::string_view command)
{
    return fmt::format("command {} not found", command);
}

}

// ---------------------------------------------------------------------------------------------

// The arguments of the shell's event commands, as pages send them:
// - an object; keys other than those below are ignored;
// - "event": the event name, text of ASCII letters, digits, '-', '/', ':' and '_' (required
//   by every command);
// - "payload": any JSON value (emit, emit_to; missing means null);
// - "target": the label of the window to deliver to (emit_to, required, text);
// - "id": the listener to remove (unlisten, required, unsigned integer).
Result<EventArgs> read_event_args(Json const& args, EventCommand command)
{
    if (!args.is_object())
        return fail("invalid args: expected an object");
    EventArgs out;
    auto event = args.find("event");
    // A name that is missing or not a string fails before the character check, for every command.
    if (event == args.end() || !event->is_string())
        return fail("invalid args: missing event name");
    out.event = event->get<std::string>();
    if (!valid_event_name(out.event))
        return fail(fmt::format("invalid args: event names are 1 to {} letters, digits, '-', '/', ':' and '_'", MAX_EVENT_NAME));
    // When "payload" is absent, out.payload keeps the value EventArgs gives it by default.
    if (auto payload = args.find("payload"); payload != args.end())
        out.payload = *payload;
    if (command == EventCommand::EmitTo) {
        auto target = args.find("target");
        if (target == args.end() || !target->is_string())
            return fail("invalid args: missing target label");
        out.target = target->get<std::string>();
    }
    if (command == EventCommand::Unlisten) {
        auto id = args.find("id");
        // is_number_unsigned rejects negative and floating-point numbers, so -1 and 3.0 both fail
        // even though 3.0 would fit.
        if (id == args.end() || !id->is_number_unsigned())
            return fail("invalid args: missing listener id");
        out.id = id->get<uint64_t>();
    }
    return out;
}

std::string too_deep_text()
{
    return fmt::format("invalid args: nested deeper than {} levels", MAX_PAGE_DEPTH);
}

size_t json_depth(Json const& value, size_t limit)
{
    // Scalars count as depth 0, "[]" and "{}" as 1, and "[[1]]" as 2.
    if (!value.is_structured())
        return 0;
    // The open containers, each with the members still to visit.
    std::vector<std::pair<Json::const_iterator, Json::const_iterator>> open;
    open.emplace_back(value.cbegin(), value.cend());
    size_t deepest = 1;
    while (!open.empty()) {
        // The reference is bound anew on each pass because emplace_back below can reallocate open.
        auto& [next, end] = open.back();
        if (next == end) {
            open.pop_back();
            continue;
        }
        // The iterator advances before the child is pushed, so the parent resumes at its next
        // member once the child is popped.
        Json const& member = *next++;
        if (!member.is_structured())
            continue;
        open.emplace_back(member.cbegin(), member.cend());
        // open.size() is the current depth. For example, {"a":[1]} pushes the object and then the
        // array, reaching 2.
        deepest = std::max(deepest, open.size());
        // The walk stops as soon as the limit is passed and returns limit + 1, which is all the
        // caller's comparison needs.
        if (deepest > limit)
            break;
    }
    return deepest;
}

// Nesting is measured on raw text without parsing, skipping brackets inside strings. For example,
// ["]",{}] reaches 2, because the ']' inside the string is ignored.
size_t json_text_depth(std::string_view text, size_t limit)
{
    size_t depth = 0;
    size_t deepest = 0;
    bool in_string = false;
    bool escaped = false;
    for (char c : text) {
        if (in_string) {
            // A backslash makes the next character literal, so an escaped quote does not end the
            // string.
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
            continue;
        }
        switch (c) {
        case '"':
            in_string = true;
            break;
        case '[':
        case '{':
            deepest = std::max(deepest, ++depth);
            if (deepest > limit)
                return deepest;
            break;
        case ']':
        case '}':
            // Unmatched closers never take depth below zero. Malformed text is measured rather
            // than rejected.
            if (depth > 0)
                --depth;
            break;
        default:
            break;
        }
    }
    return deepest;
}

std::string refusal_text(std::string_view command)
{
    return fmt::format("Command {} not allowed by ACL", command);
}

bool valid_event_name(std::string_view name)
{
    // The name must be 1 to MAX_EVENT_NAME characters of the allowed set. For example,
    // "app/status:done" passes, while "" and "a b" fail.
    if (name.empty() || name.size() > MAX_EVENT_NAME)
        return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' || c == ':' || c == '_';
        if (!ok)
            return false;
    }
    return true;
}

// A PNG image begins with the eight signature bytes, then its IHDR chunk: a 4-byte length of
// 13, the letters "IHDR", and the width and height as 4-byte big-endian numbers, both above 0.
Result<PhysicalSize> png_size(std::span<uint8_t const> png)
{
    static constexpr uint8_t signature[8] = { 0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n' };
    auto be32 = [&](size_t at) {
        return (uint32_t(png[at]) << 24) | (uint32_t(png[at + 1]) << 16) | (uint32_t(png[at + 2]) << 8) | uint32_t(png[at + 3]);
    };
    // At least 29 bytes are needed: 8 for the signature, 8 for the chunk length and type, and 13
    // of IHDR data. This check comes before every be32 read, the last of which ends at byte 23.
    if (png.size() < 8 + 8 + 13 || !std::equal(signature, signature + 8, png.begin()))
        return fail("not a PNG image");
    // The literal "IHDR" has a trailing NUL, but only its first four bytes are compared.
    if (be32(8) != 13 || !std::equal(png.begin() + 12, png.begin() + 16, "IHDR"))
        return fail("not a PNG image");
    // Width and height are big-endian at offsets 16 and 20. For example, the bytes 00 00 01 00 at
    // offset 16 give a width of 256.
    PhysicalSize size { be32(16), be32(20) };
    if (size.width == 0 || size.height == 0)
        return fail("PNG image has no pixels");
    return size;
}

// ---------------------------------------------------------------------------------------------
// Builder

Builder& Builder::logging()
{
    // Each registration appends its step, so steps keeps order and repeats. start only asks
    // whether a step is present.
    steps.push_back(BuilderStep::Logging);
    return *this;
}

Builder& Builder::notification()
{
    steps.push_back(BuilderStep::Notification);
    return *this;
}

Builder& Builder::updater()
{
    steps.push_back(BuilderStep::Updater);
    return *this;
}

Builder& Builder::single_instance(SecondInstanceHandler handler)
{
    steps.push_back(BuilderStep::SingleInstance);
    // A later call replaces the handler but appends the step again.
    second_instance = std::move(handler);
    return *this;
}

Builder& Builder::on_window_event(WindowEventHandler handler)
{
    steps.push_back(BuilderStep::WindowEventListener);
    // Window listeners accumulate, and window_event calls each of them in registration order.
    window_listeners.push_back(std::move(handler));
    return *this;
}

Builder& Builder::setup(SetupHandler handler)
{
    steps.push_back(BuilderStep::Setup);
    // Only the last setup handler is kept.
    setup_step = std::move(handler);
    return *this;
}

Builder& Builder::on_page_command(CommandHandler handler)
{
    steps.push_back(BuilderStep::CommandHandler);
    // Only the last command handler is kept.
    command_handler = std::move(handler);
    return *this;
}

Result<App> start(Builder builder, Context context, std::unique_ptr<Driver> driver)
{
    auto core = std::make_shared<Core>();
    core->driver = std::move(driver);
    core->context = std::move(context);
    core->builder = std::move(builder);
    auto const& steps = core->builder.steps;
    auto has = [&](BuilderStep step) { return std::find(steps.begin(), steps.end(), step) != steps.end(); };
    // Logging starts before the guard is taken, so the handover message in take_guard goes to the
    // log that was just started.
    if (has(BuilderStep::Logging))
        core->driver->start_logging(core->context);
    if (has(BuilderStep::SingleInstance)) {
        // On a handover take_guard does not return. If acquiring fails, start fails and the new
        // Core is dropped.
        if (auto taken = take_guard(core); !taken)
            return fail(taken.error());
    }
    return App(core);
}

int run(App const& app, RunEventHandler handler)
{
    std::shared_ptr<Core> core = app.core();
    // The handler is stored before the loop starts, so every run event raised during the loop
    // reaches it.
    core->run_handler = std::move(handler);
    // This task is posted before loop() is entered, so setup and then Ready run once the loop
    // takes its first tasks.
    core->driver->post([core] {
        App app(core);
        if (core->builder.setup_step) {
            if (auto ready = core->builder.setup_step(app); !ready) {
                QLOG(support::log::Level::Error, LOG_TARGET, "setup failed: {}", ready.error());
                std::fprintf(stderr, "error while running %s: setup failed: %s\n", core->context.product_name.c_str(), ready.error().c_str());
                // A failed setup ends the loop with status 1, and Ready is never sent.
                finish(*core, 1);
                return;
            }
        }
        RunEvent ready { RunEventKind::Ready };
        if (core->run_handler)
            core->run_handler(app, ready);
    });
    core->driver->loop();
    // ended is set even when the loop stopped without finish, so on_main and run_on_main_thread
    // refuse new work. Calling release_guard again after finish finds nothing to release.
    core->ended = true;
    release_guard(*core);
    return core->exit_code;
}

// ---------------------------------------------------------------------------------------------
// Platform events

void window_event(Core& core, std::string const& label, WindowEvent& event)
{
    Window window(core.shared_from_this(), label);
    // Every listener receives the same event object in registration order, so a prevent_close made
    // by one listener is visible to the listeners after it.
    for (auto const& listener : core.builder.window_listeners) {
        if (listener)
            listener(window, event);
    }
    // When a window is destroyed, its listener entries are dropped, so a later window with the
    // same label starts without listeners.
    if (event.kind == WindowEventKind::Destroyed)
        page_loaded(core, label);
}

std::optional<Reply> page_call(Core& core, PageCall const& call)
{
    // During a restart, calls get no reply at all rather than an error.
    if (core.restarting)
        return std::nullopt;
    // Before anything copies or writes the arguments: both recurse once per level.
    if (json_depth(call.args, MAX_PAGE_DEPTH) > MAX_PAGE_DEPTH)
        return fail(too_deep_text());
    auto const& admit = core.context.admit;
    // An empty admission check refuses everything. The check runs before routing, so plugin:
    // commands are admitted the same way as the application's own commands.
    if (!admit || admit(call.command, call.window, call.webview, call.origin) != Admission::Admitted)
        return fail(refusal_text(call.command));
    std::optional<Reply> reply;
    // plugin: commands go first to own_command and then to the driver. Other commands go to the
    // builder's handler, and with no handler the reply stays empty and is answered as not found.
    if (call.command.starts_with("plugin:")) {
        reply = own_command(core, call);
        if (!reply)
            reply = core.driver->plugin_command(call);
    } else if (core.builder.command_handler) {
        reply = core.builder.command_handler(app_of(core), call);
    }
    // Checked again because the command itself may have started a restart, for example a handler
    // calling App::restart. Its reply is then withheld.
    if (core.restarting)
        return std::nullopt;
    if (!reply)
        return fail(not_found_text(call.command));
    return reply;
}

void page_loaded(Core& core, std::string const& label)
{
    std::lock_guard lock(core.mutex);
    // Every listener registered under this web view label is forgotten at once.
    core.listeners.erase(label);
}

void tray_menu(Core& core, std::string const& tray_id, std::string const& item_id)
{
    // The handler is copied under the lock and called after the lock is released. The handler may
    // therefore build trays, which takes core.mutex, without deadlocking. An unknown tray id does
    // nothing.
    MenuHandler handler;
    {
        std::lock_guard lock(core.mutex);
        if (auto it = core.trays.find(tray_id); it != core.trays.end())
            handler = it->second.on_menu;
    }
    if (handler)
        handler(app_of(core), item_id);
}

void tray_event(Core& core, std::string const& tray_id, TrayEvent const& event)
{
    TrayEventHandler handler;
    {
        std::lock_guard lock(core.mutex);
        if (auto it = core.trays.find(tray_id); it != core.trays.end())
            handler = it->second.on_tray_event;
    }
    if (handler)
        handler(Tray(core.shared_from_this(), tray_id), event);
}

void reopen(Core& core, bool has_visible_windows)
{
    RunEvent event { RunEventKind::Reopen };
    event.has_visible_windows = has_visible_windows;
    send_run_event(core, event);
}

void request_exit(Core& core, int code)
{
    // Once the loop has ended, a late exit request raises no events.
    if (core.ended)
        return;
    RunEvent asked { RunEventKind::ExitRequested };
    asked.exit_code = code;
    send_run_event(core, asked);
    // ExitRequested can be vetoed. Without a veto the handler sees Exit and finish ends the loop;
    // for example, exit(3) gives ExitRequested(3), then Exit, then run returns 3.
    if (asked.exit_prevented)
        return;
    RunEvent exit { RunEventKind::Exit };
    send_run_event(core, exit);
    finish(core, code);
}

// ---------------------------------------------------------------------------------------------
// The application handle

App::App(std::shared_ptr<Core> core)
    : m_core(std::move(core))
{
}

Result<void> App::emit(std::string_view event, Json payload) const
{
    // The name is checked here with the same rule that pages' emit commands follow.
    if (!valid_event_name(event))
        return fail(fmt::format("invalid event name \"{}\"", event));
    deliver(*m_core, std::string(event), std::move(payload), std::nullopt);
    return {};
}

Result<std::filesystem::path> App::resource_dir() const
{
    return m_core->driver->resource_dir();
}

std::string App::package_version() const
{
    return m_core->context.version;
}

nlohmann::json App::plugin_config(std::string_view name) const
{
    auto const& plugins = m_core->context.plugins;
    // Both a non-object plugins value and a missing name give null.
    if (!plugins.is_object())
        return nullptr;
    auto it = plugins.find(name);
    return it == plugins.end() ? nlohmann::json(nullptr) : *it;
}

Result<void> App::run_on_main_thread(std::function<void()> task) const
{
    // This only queues the task: its completion is not awaited, and a rejected post is reported as
    // not running.
    if (m_core->ended || !m_core->driver->post(std::move(task)))
        return fail(std::string(NOT_RUNNING));
    return {};
}

void App::exit(int code) const
{
    std::weak_ptr<Core> weak = m_core;
    // The request is posted rather than run at once, so the run-event handler always sees
    // ExitRequested on the main thread. The weak reference lets the task do nothing if Core is
    // already gone.
    m_core->driver->post([weak, code] {
        if (auto core = weak.lock())
            request_exit(*core, code);
    });
}

Result<void> App::restart(std::filesystem::path const& executable) const
{
    // Refuse a path that cannot start before giving up the guard: after a failed exec the
    // launcher keeps running, and it must stay the one instance.
    if (::access(executable.c_str(), X_OK) != 0)
        return fail(fmt::format("restart {}: {}", executable.native(), support::os_error(errno)));
    // Records whether a guard was held, so that a failed restart takes the guard back only in that
    // case.
    bool guarded = false;
    {
        std::lock_guard lock(m_core->mutex);
        guarded = m_core->guard != nullptr;
    }
    // The guard is released before the driver starts the new process, so the new process can
    // acquire it.
    release_guard(*m_core);
    if (auto restarted = m_core->driver->restart(executable); !restarted) {
        if (guarded) {
            // Retaking can itself hand over and exit this process if another instance took the
            // guard in the meantime.
            if (auto taken = take_guard(m_core); !taken)
                QLOG(support::log::Level::Warn, LOG_TARGET, "single instance after a failed restart: {}", taken.error());
        }
        return fail(fmt::format("restart {}: {}", executable.native(), restarted.error()));
    }
    // restarting is set only after the driver succeeded. From then on page_call answers nothing,
    // and finish ends the loop with status 0.
    m_core->restarting = true;
    finish(*m_core, 0);
    return {};
}

std::optional<Window> App::find_window(std::string_view label) const
{
    std::string name(label);
    // Existence is checked on the main thread. The returned handle does not keep the window alive,
    // and each later operation checks again.
    auto found = on_main(*m_core, [core = m_core, name] { return core->driver->has_window(name); });
    if (!found || !*found)
        return std::nullopt;
    return Window(m_core, std::move(name));
}

Result<Window> App::build_window(WindowSettings settings) const
{
    // settings is captured by reference, which holds because on_main_result waits for the task.
    // The label check and the build share one main-thread task, so no other main-thread work can
    // take the label between them.
    auto built = on_main_result(*m_core, [core = m_core, &settings]() -> Result<void> {
        if (core->driver->has_window(settings.label))
            return fail(fmt::format("a window labelled {} already exists", settings.label));
        return core->driver->build_window(settings);
    });
    if (!built)
        return fail(built.error());
    return Window(m_core, settings.label);
}

Result<void> App::show() const
{
    return on_main_result(*m_core, [core = m_core] { return core->driver->show_app(); });
}

Result<std::vector<Screen>> App::screens() const
{
    return on_main_result(*m_core, [core = m_core] { return core->driver->screens(); });
}

Result<Tray> App::build_tray(TraySettings settings) const
{
    auto built = on_main_result(*m_core, [core = m_core, &settings]() -> Result<void> {
        if (core->driver->has_tray(settings.id))
            return fail(fmt::format("a tray icon with the id {} already exists", settings.id));
        {
            std::lock_guard lock(core->mutex);
            // Handlers are registered before the driver builds the icon and removed again if
            // building fails, so trays keeps only ids whose build succeeded.
            core->trays[settings.id] = { settings.on_menu, settings.on_tray_event };
        }
        auto result = core->driver->build_tray(settings);
        if (!result) {
            std::lock_guard lock(core->mutex);
            core->trays.erase(settings.id);
        }
        return result;
    });
    if (!built)
        return fail(built.error());
    return Tray(m_core, settings.id);
}

std::optional<Tray> App::find_tray(std::string_view id) const
{
    std::string name(id);
    auto found = on_main(*m_core, [core = m_core, name] { return core->driver->has_tray(name); });
    if (!found || !*found)
        return std::nullopt;
    return Tray(m_core, std::move(name));
}

bool App::manage_any(std::type_index type, std::shared_ptr<void> value) const
{
    std::lock_guard lock(m_core->mutex);
    // emplace keeps the first value. For example, manage<int>(1) followed by manage<int>(2)
    // returns false, and the stored value stays 1.
    return m_core->state.emplace(type, std::move(value)).second;
}

void* App::state_any(std::type_index type) const
{
    std::lock_guard lock(m_core->mutex);
    auto it = m_core->state.find(type);
    // The raw pointer is owned by the shared_ptr held in state. A type never managed gives
    // nullptr.
    return it == m_core->state.end() ? nullptr : it->second.get();
}

// ---------------------------------------------------------------------------------------------
// Windows and the tray icon: every operation runs on the main thread.

namespace {

template<typename F>
auto window_op(std::shared_ptr<Core> const& core, std::string const& label, F fn) -> decltype(fn(*core->driver))
{
    // The [&] capture holds because on_main_result blocks until the task has run or been dropped.
    // The existence check and the operation run in one main-thread task.
    return on_main_result(*core, [&]() -> decltype(fn(*core->driver)) {
        if (!core->driver->has_window(label))
            return fail(fmt::format("window {} not found", label));
        return fn(*core->driver);
    });
}

template<typename F>
auto tray_op(std::shared_ptr<Core> const& core, std::string const& id, F fn) -> decltype(fn(*core->driver))
{
    return on_main_result(*core, [&]() -> decltype(fn(*core->driver)) {
        // Same pattern as window_op: an unknown id fails with "tray icon X not found" before the
        // driver is asked to act.
        if (!core->driver->has_tray(id))
            return fail(fmt::format("tray icon {} not found", id));
        return fn(*core->driver);
    });
}

}

Window::Window(std::shared_ptr<Core> core, std::string label)
    : m_core(std::move(core))
    , m_label(std::move(label))
{
}

App Window::app() const
{
    return App(m_core);
}

Result<void> Window::show() const
{
    return window_op(m_core, m_label, [&](Driver& d) { return d.window_action(m_label, WindowAction::Show); });
}

Result<void> Window::hide() const
{
    return window_op(m_core, m_label, [&](Driver& d) { return d.window_action(m_label, WindowAction::Hide); });
}

Result<void> Window::set_focus() const
{
    return window_op(m_core, m_label, [&](Driver& d) { return d.window_action(m_label, WindowAction::Focus); });
}

Result<void> Window::unminimize() const
{
    return window_op(m_core, m_label, [&](Driver& d) { return d.window_action(m_label, WindowAction::Unminimize); });
}

Result<bool> Window::is_visible() const
{
    return window_op(m_core, m_label, [&](Driver& d) { return d.window_query(m_label, WindowQuery::Visible); });
}

Result<bool> Window::is_minimized() const
{
    return window_op(m_core, m_label, [&](Driver& d) { return d.window_query(m_label, WindowQuery::Minimized); });
}

Result<double> Window::scale_factor() const
{
    return window_op(m_core, m_label, [&](Driver& d) { return d.scale_factor(m_label); });
}

Result<PhysicalSize> Window::inner_size() const
{
    return window_op(m_core, m_label, [&](Driver& d) { return d.inner_size(m_label); });
}

Result<PhysicalPosition> Window::outer_position() const
{
    return window_op(m_core, m_label, [&](Driver& d) { return d.outer_position(m_label); });
}

Result<void> Window::set_inner_size(LogicalSize size) const
{
    return window_op(m_core, m_label, [&](Driver& d) { return d.set_inner_size(m_label, size); });
}

Result<void> Window::set_outer_position(LogicalPosition position) const
{
    return window_op(m_core, m_label, [&](Driver& d) { return d.set_outer_position(m_label, position); });
}

Result<void> Window::eval(std::string script) const
{
    return window_op(m_core, m_label, [&](Driver& d) { return d.eval(m_label, script); });
}

Result<void> Window::navigate(std::string url) const
{
    // A bare string is always treated as an external URL, never as a page of the asset table.
    return navigate(PageAddress::external(std::move(url)));
}

Result<void> Window::navigate(PageAddress page) const
{
    return window_op(m_core, m_label, [&](Driver& d) { return d.navigate(m_label, page); });
}

Tray::Tray(std::shared_ptr<Core> core, std::string id)
    : m_core(std::move(core))
    , m_id(std::move(id))
{
}

App Tray::app() const
{
    return App(m_core);
}

Result<void> Tray::set_icon(std::span<uint8_t const> png) const
{
    // The span refers to the caller's bytes. Because the call waits for the main thread, those
    // bytes outlive their use.
    return tray_op(m_core, m_id, [&](Driver& d) { return d.set_tray_icon(m_id, png); });
}

Result<void> Tray::set_icon_as_template(AsTemplate as_template) const
{
    return tray_op(m_core, m_id, [&](Driver& d) { return d.set_tray_template(m_id, as_template); });
}

Result<void> Tray::set_visible(Visibility visibility) const
{
    return tray_op(m_core, m_id, [&](Driver& d) { return d.set_tray_visible(m_id, visibility); });
}

}
