// The web-view application shell: the launcher's windows, tray icon, page commands, events to
// pages and event loop. This header is the whole interface; the backend is chosen when the
// program is linked (src/shell/headless for tests, src/shell/gtk for the desktop), and the
// launcher's modules never name a backend.
//
// Threads: the thread that calls shell::run is the main thread. Handlers (setup, run events,
// window events, tray and page commands) are called on it. Window, screen and tray operations
// may be called from any thread: off the main thread the shell carries them to the main thread
// and waits for their result. App::emit never waits for the main thread.
#pragma once

#include "support/result.hpp"

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <vector>

namespace shell {

struct Core;  // the running application's shared state, private to src/shell
class App;
class Window;
class Tray;

// ---------------------------------------------------------------------------------------------
// Geometry. Logical pixels are points of the screen; physical pixels = logical × scale factor.

struct LogicalSize {
    double width {};
    double height {};
    bool operator==(LogicalSize const&) const = default;
};
struct LogicalPosition {
    double x {};
    double y {};
    bool operator==(LogicalPosition const&) const = default;
};
struct PhysicalSize {
    uint32_t width {};
    uint32_t height {};
    bool operator==(PhysicalSize const&) const = default;
};
struct PhysicalPosition {
    int32_t x {};
    int32_t y {};
    bool operator==(PhysicalPosition const&) const = default;
};
struct PhysicalRect {
    PhysicalPosition position;
    PhysicalSize size;
    bool operator==(PhysicalRect const&) const = default;
};

// One connected screen. The work area is the part that windows may use (no menu bar, dock or
// panels), in physical pixels.
struct Screen {
    std::string name;
    PhysicalRect work_area;
    double scale_factor { 1.0 };
    bool operator==(Screen const&) const = default;
};

// ---------------------------------------------------------------------------------------------
// Pages

// What a window's web view shows: a page of the launcher asset table, served by the shell
// ("index.html"), or an absolute URL.
struct PageAddress {
    enum class Kind { App, External };
    Kind kind { Kind::App };
    std::string value;

    static PageAddress app(std::string path) { return { Kind::App, std::move(path) }; }
    static PageAddress external(std::string url) { return { Kind::External, std::move(url) }; }
    bool operator==(PageAddress const&) const = default;
};

// Who is calling: a local page (served by the shell from the asset table) or a page at a URL
// (its current URL, as the web view reports it; never what the page says about itself).
struct Origin {
    enum class Kind { Local, Remote };
    Kind kind { Kind::Local };
    std::string url;  // Remote only

    static Origin local() { return { Kind::Local, {} }; }
    static Origin remote(std::string url) { return { Kind::Remote, std::move(url) }; }
    bool operator==(Origin const&) const = default;
};

// Every JSON value between the launcher and its pages (call arguments, replies, event payloads)
// is of this one type. It keeps keys in the order they were set, so a status reads seq, phase,
// message, progress, detail as the launcher wrote it; plain nlohmann::json would sort them, and a
// conversion on the way would do so silently.
using Json = nlohmann::ordered_json;

// Plain nlohmann::json: its keys are sorted already, and it turns into Json without notice, one
// call per level of nesting. Functions that take what goes to a page refuse it at compile time.
template<typename T>
concept PlainJson = std::same_as<std::remove_cvref_t<T>, nlohmann::json>;

// One call of a page into the application. The command key is exactly what the page sent
// ("launcher_status", "plugin:event|listen").
struct PageCall {
    std::string command;
    Json args = Json::object();
    std::string window;   // label of the calling window
    std::string webview;  // label of the calling web view (one per window: the window's label)
    Origin origin;
};

// A reply to a page: a JSON value, or an error text that the page's call fails with. A type of
// its own rather than Result<Json>, so that plain nlohmann::json cannot become a reply unseen.
class Reply : public Result<Json> {
public:
    using Base = Result<Json>;
    using Base::Base;
    Reply() = default;
    Reply(Base result)
        : Base(std::move(result))
    {
    }
    // Plain nlohmann::json has lost its key order already: build the reply as Json.
    template<PlainJson T>
    Reply(T&&) = delete;
    Reply(Result<nlohmann::json> const&) = delete;
    Reply(Result<nlohmann::json>&&) = delete;

    friend bool operator==(Reply const& a, Reply const& b) { return static_cast<Base const&>(a) == static_cast<Base const&>(b); }
};

// The permission check that runs before any page command. It is given by the application
// context so that the shell does not know the permission table.
enum class Admission { Refused, Admitted };
using AdmissionCheck = std::function<Admission(std::string_view command, std::string_view window,
    std::string_view webview, Origin const& origin)>;

// The refusal a page receives: "Command " + key + " not allowed by ACL".
std::string refusal_text(std::string_view command);

// ---------------------------------------------------------------------------------------------
// The application context: everything the shell needs to know about the application, built
// once before the shell exists and owned by the shell afterwards.

struct Asset {
    std::string mime_type;
    std::string bytes;
};

struct Context {
    std::string product_name;  // "Quenmark"
    std::string identifier;    // "co.tovek.quenmark.desktop": per-application folders, instance socket
    std::string version;       // the package version as text, "1.0.0"
    nlohmann::json plugins = nlohmann::json::object();  // plug-in configuration by name ("updater")
    AdmissionCheck admit;      // empty: every page command is refused
    // The launcher asset table: a path such as "/index.html" to its content, or none.
    std::function<std::optional<Asset>(std::string_view path)> asset;
    std::vector<std::string> page_scripts;      // injected into every page, in this order
    std::vector<uint8_t> default_window_icon;   // 32 × 32 RGBA, 4,096 bytes; empty: none
};

// ---------------------------------------------------------------------------------------------
// Windows

enum class TitleBarStyle { Visible, Overlay };

struct WindowSettings {
    std::string label;
    std::string title;
    PageAddress page;
    LogicalSize inner_size { 800, 600 };
    std::optional<LogicalSize> min_inner_size;
    std::optional<LogicalPosition> position;  // top-left of the frame; none: the shell places it
    TitleBarStyle title_bar_style { TitleBarStyle::Visible };
    bool hidden_title { false };
    std::optional<LogicalPosition> window_buttons_position;  // close/minimise/zoom over the page
    bool accept_first_mouse { false };
};

enum class WindowEventKind { Resized, Moved, CloseRequested, FocusGained, FocusLost, Destroyed };

struct WindowEvent {
    WindowEventKind kind {};
    PhysicalSize size;          // Resized: the new inner size
    PhysicalPosition position;  // Moved: the new outer position

    // CloseRequested only: keep the window open. The listener runs before the shell acts.
    void prevent_close() { close_prevented = true; }
    bool close_prevented { false };
};

// A window found by its label. The handle stays valid after the window is gone; its operations
// then fail.
class Window {
public:
    Window(std::shared_ptr<Core> core, std::string label);

    std::string const& label() const { return m_label; }
    App app() const;

    Result<void> show() const;
    Result<void> hide() const;
    Result<void> set_focus() const;
    Result<void> unminimize() const;
    Result<bool> is_visible() const;
    Result<bool> is_minimized() const;
    Result<double> scale_factor() const;
    Result<PhysicalSize> inner_size() const;
    Result<PhysicalPosition> outer_position() const;
    Result<void> set_inner_size(LogicalSize size) const;
    Result<void> set_outer_position(LogicalPosition position) const;
    // Runs a script in the page the web view shows now.
    Result<void> eval(std::string script) const;
    // Points the web view at an absolute URL.
    Result<void> navigate(std::string url) const;
    // Points the web view at a page address: a launcher page served by the shell, or a URL.
    Result<void> navigate(PageAddress page) const;

private:
    std::shared_ptr<Core> m_core;
    std::string m_label;
};

// ---------------------------------------------------------------------------------------------
// Tray icon

struct MenuItem {
    std::string id;
    std::string text;
    bool enabled { true };
    bool operator==(MenuItem const&) const = default;
};

enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Up, Down };
enum class TrayEventKind { Click, DoubleClick, Enter, Move, Leave };

struct TrayEvent {
    TrayEventKind kind { TrayEventKind::Click };
    MouseButton button { MouseButton::Left };  // Click, DoubleClick
    ButtonState state { ButtonState::Up };     // Click
};

using MenuHandler = std::function<void(App const&, std::string const& item_id)>;
using TrayEventHandler = std::function<void(Tray const&, TrayEvent const&)>;

struct TraySettings {
    std::string id;
    std::vector<uint8_t> icon_png;  // decoded by the shell
    std::string tooltip;
    std::vector<MenuItem> menu;
    bool icon_as_template { false };
    bool menu_on_left_click { true };
    MenuHandler on_menu;
    TrayEventHandler on_tray_event;
};

enum class AsTemplate { No, Yes };
enum class Visibility { Hidden, Visible };

class Tray {
public:
    Tray(std::shared_ptr<Core> core, std::string id);

    std::string const& id() const { return m_id; }
    App app() const;

    Result<void> set_icon(std::span<uint8_t const> png) const;
    Result<void> set_icon_as_template(AsTemplate as_template) const;
    Result<void> set_visible(Visibility visibility) const;

private:
    std::shared_ptr<Core> m_core;
    std::string m_id;
};

// ---------------------------------------------------------------------------------------------
// Application events

enum class RunEventKind { Ready, ExitRequested, Exit, Reopen };

struct RunEvent {
    RunEventKind kind {};
    std::optional<int> exit_code;     // ExitRequested: the code asked for
    bool has_visible_windows { false };  // Reopen

    // ExitRequested only: keep running.
    void prevent_exit() { exit_prevented = true; }
    bool exit_prevented { false };
};

// ---------------------------------------------------------------------------------------------
// The application handle: cheap to copy, safe to hand to other threads.

class App {
public:
    explicit App(std::shared_ptr<Core> core);

    // Sends an event with a JSON payload to every page that listens for it. Never waits for the
    // main thread. Fails only for an invalid event name.
    Result<void> emit(std::string_view event, Json payload) const;
    // Plain nlohmann::json has lost its key order already: build the payload as Json.
    template<PlainJson T>
    Result<void> emit(std::string_view event, T&& payload) const = delete;

    // The application's resource folder (seed bundle and other shipped files).
    Result<std::filesystem::path> resource_dir() const;
    // The package version of the application context, as text.
    std::string package_version() const;
    // The configuration of one plug-in from the application context (null when there is none).
    nlohmann::json plugin_config(std::string_view name) const;

    // Queues a task for the main thread. Fails when the event loop has ended.
    Result<void> run_on_main_thread(std::function<void()> task) const;
    // Asks the event loop to end with this code: the run-event handler sees ExitRequested (it
    // may prevent it), then Exit, then shell::run returns the code.
    void exit(int code) const;
    // Ends this process and starts `executable` in its place, without the ExitRequested and
    // Exit events. The single-instance guard is released first, so the new process becomes the
    // running instance. Returns only on failure (the headless backend records the restart,
    // ends the event loop and returns success; callers return right after).
    Result<void> restart(std::filesystem::path const& executable) const;

    std::optional<Window> find_window(std::string_view label) const;
    // Builds a window with one web view showing settings.page. Fails when a window with the
    // label exists already.
    Result<Window> build_window(WindowSettings settings) const;
    // Shows the whole application again after the system's "hide application" command.
    Result<void> show() const;
    // The connected screens, in the system's order.
    Result<std::vector<Screen>> screens() const;

    Result<Tray> build_tray(TraySettings settings) const;
    std::optional<Tray> find_tray(std::string_view id) const;

    // Per-application state, one value per type, kept until the application is gone.
    // Returns false (and keeps the first) when a value of that type is already managed.
    template<typename T>
    bool manage(T value) const
    {
        return manage_any(typeid(T), std::make_shared<T>(std::move(value)));
    }
    template<typename T>
    T* try_state() const
    {
        return static_cast<T*>(state_any(typeid(T)));
    }

    std::shared_ptr<Core> const& core() const { return m_core; }

private:
    bool manage_any(std::type_index type, std::shared_ptr<void> value) const;
    void* state_any(std::type_index type) const;

    std::shared_ptr<Core> m_core;
};

// ---------------------------------------------------------------------------------------------
// Building and running

using SetupHandler = std::function<Result<void>(App const&)>;
using RunEventHandler = std::function<void(App const&, RunEvent&)>;
using WindowEventHandler = std::function<void(Window const&, WindowEvent&)>;
// Returns none when the command is not the handler's; the shell then answers the page with
// "command <name> not found".
using CommandHandler = std::function<std::optional<Reply>(App const&, PageCall const&)>;
// Called on the single-instance guard's listener thread, not on the main thread.
using SecondInstanceHandler =
    std::function<void(App const&, std::vector<std::string> const& args, std::string const& cwd)>;

// Every registration, in the order the builder received it.
enum class BuilderStep { Logging, Notification, Updater, SingleInstance, WindowEventListener, Setup, CommandHandler };

struct Builder {
    Builder& logging();       // records to standard output and the per-application log file
    Builder& notification();  // notifications for pages; the launcher itself never calls it
    Builder& updater();       // the application update service, configured by plugins["updater"]
    // Only one instance runs: a second launch hands its arguments and working folder to this
    // handler and exits with status 0.
    Builder& single_instance(SecondInstanceHandler handler);
    Builder& on_window_event(WindowEventHandler handler);
    // Runs once on the main thread when the event loop is ready, before the Ready event. An
    // error stops start-up.
    Builder& setup(SetupHandler handler);
    // Receives every page command that passed the admission check and is not the shell's own.
    Builder& on_page_command(CommandHandler handler);

    std::vector<BuilderStep> steps;
    SecondInstanceHandler second_instance;
    std::vector<WindowEventHandler> window_listeners;
    SetupHandler setup_step;
    CommandHandler command_handler;
};

// Builds the application with the backend this program is linked with. A second launch of a
// program with the single-instance guard ends here with status 0.
Result<App> build(Builder builder, Context context);

// Runs the event loop on this thread until the application exits; returns the exit code.
int run(App const& app, RunEventHandler handler);

}
