// The headless shell: the whole shell interface in memory, for tests. Programs linked with
// quenmark_shell_headless get it from shell::build. It has a real main-thread task loop
// (shell::run blocks on a queue until the application exits), so the launcher's own threads,
// locks and timers run as they do on a desktop.
//
// A test runs the application on a thread of its own, then drives it from the test thread:
//
//     shell::headless::reset();
//     std::thread main([] { quenmark_lib::run(); });
//     ASSERT_TRUE(headless::wait_for([] { return headless::window("main").has_value(); }));
//     auto reply = headless::call_command("main", shell::Origin::local(), "launcher_status").get();
//     headless::choose_tray_item("quenmark-tray", "quit");
//     main.join();
//     EXPECT_EQ(headless::exit_code(), 0);
//
// The single-instance guard is real here too: its socket lives in $XDG_RUNTIME_DIR. A test that
// builds an application with Builder::single_instance points XDG_RUNTIME_DIR at a folder of its
// own (see tests/shell/shell_fixtures.hpp); otherwise two test processes with the same
// identifier meet, and the second one hands over and exits with status 0 inside shell::build.
//
// Injected events are delivered on the main thread; the injecting call returns once the
// handlers have run (call_command returns a future instead). Calls made by the application
// (set_inner_size, set_focus, navigate...) change the model silently: unlike a desktop, they
// produce no window events. User actions (move_window, focus_window, close_window...) change
// the model and deliver the events a desktop would.
#pragma once

#include "shell/shell.hpp"

#include <chrono>
#include <future>

namespace shell::headless {

// ---- configuration, kept across builds until reset()

// Forgets the current application and restores the defaults below.
void reset();
// The answer of App::resource_dir. Default: the error "no resource folder".
void set_resource_dir(Result<std::filesystem::path> dir);
// The answer of App::screens. Default: one screen "headless", work area 0,0 1920×1080, scale 1.
void set_screens(Result<std::vector<Screen>> screens);

// Operations whose failure a test can force: while set, the operation fails with the text.
enum class Op {
    BuildWindow, Show, Hide, Focus, Unminimize, IsVisible, IsMinimized, ScaleFactor, InnerSize,
    OuterPosition, SetInnerSize, SetOuterPosition, Eval, Navigate, ShowApp, BuildTray, SetTrayIcon,
    SetTrayTemplate, SetTrayVisible, Restart,
};
void set_failure(Op op, std::optional<std::string> error);

// ---- what a test observes

struct EmittedEvent {
    std::string event;
    Json payload;
    std::optional<std::string> target;  // emit_to only
    bool operator==(EmittedEvent const&) const = default;
};

// An event as a page received it: the ids of the page's listeners it went to.
struct ReceivedEvent {
    std::string event;
    Json payload;
    std::vector<uint64_t> listeners;
};

struct WindowState {
    WindowSettings settings;               // as the window was built
    PageAddress page;                      // what its web view shows now
    std::vector<std::string> navigations;  // every navigate() target, in order
    std::vector<std::string> scripts;      // every evaluated script, in order
    int reloads { 0 };                     // evaluations of "window.location.reload()"
    bool visible { true };
    bool minimized { false };
    bool focused { false };
    double scale_factor { 1.0 };
    PhysicalSize inner_size;
    PhysicalPosition outer_position;
    int drags { 0 };                       // plugin:window|start_dragging calls
    std::vector<ReceivedEvent> received;   // events delivered to its page's listeners
};

struct TrayState {
    std::string id;
    std::vector<uint8_t> icon_png;
    std::string tooltip;
    std::vector<MenuItem> menu;
    bool icon_as_template { false };
    bool menu_on_left_click { true };
    bool visible { true };
    int icon_sets { 0 };      // set_icon calls after building
    int template_sets { 0 };  // set_icon_as_template calls
    int visible_sets { 0 };   // set_visible calls
};

std::optional<App> app();      // the application built last
bool running();                // its event loop is running
std::optional<int> exit_code();  // once its event loop has ended
std::optional<std::filesystem::path> restarted_to();  // App::restart's executable
std::vector<BuilderStep> builder_steps();

std::optional<WindowState> window(std::string_view label);
std::vector<std::string> window_labels();
std::optional<TrayState> tray(std::string_view id);
std::vector<EmittedEvent> events();                        // every emit, in order
std::vector<EmittedEvent> events(std::string_view name);   // those with this event name
int app_shows();                                           // App::show calls

// Polls predicate until it holds (true) or the time is up (false). Woken by every change of the
// headless model, and at least every few milliseconds for state kept elsewhere.
bool wait_for(std::function<bool()> const& predicate, std::chrono::milliseconds timeout = std::chrono::seconds(20));

// ---- what a test injects

// A page in `window` calls a command. The reply is none when no reply goes out (the
// application restarted or its loop ended first).
std::future<std::optional<Reply>> call_command(std::string window, Origin origin, std::string command,
    Json args = Json::object());
// The same, from the page the window shows now: local for app pages, else its URL.
std::future<std::optional<Reply>> call_from_page(std::string window, std::string command,
    Json args = Json::object());

// A page in `window` sends its bridge one message, JSON text {id, cmd, args}, read on the main
// thread as a desktop reads it. The answer is the id and reply that go back to the page; none
// when nothing goes back (a refused message without an id, or the application restarted).
struct MessageAnswer {
    Json id;
    Reply reply;
};
std::future<std::optional<MessageAnswer>> send_message(std::string window, Origin origin, std::string text);

// User actions on windows; each delivers the events a desktop would.
Result<void> resize_window(std::string const& label, PhysicalSize size);      // Resized
Result<void> move_window(std::string const& label, PhysicalPosition position);  // Moved
Result<void> focus_window(std::string const& label);  // FocusLost to the focused one, FocusGained
Result<void> blur_window(std::string const& label);   // FocusLost
Result<void> minimize_window(std::string const& label);
Result<void> close_window(std::string const& label);  // CloseRequested; unless prevented, Destroyed
Result<void> destroy_window(std::string const& label);  // Destroyed
Result<void> set_scale_factor(std::string const& label, double factor);
// Any window event, as it is.
Result<void> window_event(std::string const& label, WindowEvent event);

// The application events.
Result<void> reopen();                // Reopen
Result<void> request_exit(int code);  // ExitRequested, then Exit unless prevented

// The tray icon.
Result<void> click_tray(std::string const& id, TrayEvent event);
Result<void> choose_tray_item(std::string const& id, std::string const& item_id);

}
