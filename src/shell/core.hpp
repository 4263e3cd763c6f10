// The backend's side of the shell. shell.cpp holds everything that is the same for every
// backend (lifecycle, main-thread hand-off, admission and dispatch of page commands, event
// listeners, the single-instance guard); a backend implements Driver with its platform
// operations and reports platform events through the functions at the end of this file.
// Only src/shell and its backends include this header.
#pragma once

#include "shell/shell.hpp"
#include "shell/single_instance.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <set>

namespace shell {

enum class WindowAction { Show, Hide, Focus, Unminimize, StartDragging };
enum class WindowQuery { Visible, Minimized };

// One event on its way to pages: every listening page (by window label) with the ids of its
// listeners for that event. Pages without listeners are not named.
struct Delivery {
    std::string window;
    std::vector<uint64_t> listeners;
};
struct Emission {
    std::string event;
    Json payload;
    std::optional<std::string> target;  // emit_to: the one window it was meant for
    std::vector<Delivery> deliveries;
};

// The platform operations of a backend: each backend implements every one of them. The window,
// screen and tray operations are called on the main thread only (shell.cpp carries calls from
// other threads there). Labels name windows.
class Driver {
public:
    virtual ~Driver() = default;

    // Event loop
    virtual bool post(std::function<void()> task) = 0;  // false once the loop has ended
    virtual bool on_main_thread() = 0;
    virtual void loop() = 0;  // runs until quit()
    virtual void quit() = 0;  // ends loop() after the current task; later posts fail
    virtual void start_logging(Context const& context) = 0;
    virtual Result<std::filesystem::path> resource_dir() = 0;
    // Replaces the process; returns only on failure (the headless backend records it).
    virtual Result<void> restart(std::filesystem::path const& executable) = 0;

    // Windows
    virtual Result<void> build_window(WindowSettings const& settings) = 0;
    virtual bool has_window(std::string const& label) = 0;
    virtual Result<void> window_action(std::string const& label, WindowAction action) = 0;
    virtual Result<bool> window_query(std::string const& label, WindowQuery query) = 0;
    virtual Result<double> scale_factor(std::string const& label) = 0;
    virtual Result<PhysicalSize> inner_size(std::string const& label) = 0;
    virtual Result<PhysicalPosition> outer_position(std::string const& label) = 0;
    virtual Result<void> set_inner_size(std::string const& label, LogicalSize size) = 0;
    virtual Result<void> set_outer_position(std::string const& label, LogicalPosition position) = 0;
    virtual Result<void> eval(std::string const& label, std::string const& script) = 0;
    virtual Result<void> navigate(std::string const& label, PageAddress const& page) = 0;
    virtual Result<void> show_app() = 0;
    virtual Result<std::vector<Screen>> screens() = 0;

    // Tray
    virtual Result<void> build_tray(TraySettings const& settings) = 0;
    virtual bool has_tray(std::string const& id) = 0;
    virtual Result<void> set_tray_icon(std::string const& id, std::span<uint8_t const> png) = 0;
    virtual Result<void> set_tray_template(std::string const& id, AsTemplate as_template) = 0;
    virtual Result<void> set_tray_visible(std::string const& id, Visibility visibility) = 0;

    // Pages. deliver is called from any thread and must not wait for the main thread.
    virtual void deliver(Emission emission) = 0;
    // Commands of the shell's families that the backend answers itself; none: not found.
    virtual std::optional<Reply> plugin_command(PageCall const& call) = 0;
};

struct TrayHandlers {
    MenuHandler on_menu;
    TrayEventHandler on_tray_event;
};

struct Core : std::enable_shared_from_this<Core> {
    std::unique_ptr<Driver> driver;
    Context context;
    Builder builder;
    RunEventHandler run_handler;

    std::atomic<bool> ended { false };       // the event loop has finished or is finishing
    std::atomic<bool> restarting { false };  // a restart was asked for: no more replies
    std::atomic<int> exit_code { 0 };
    std::atomic<bool> dropped_message_logged { false };  // a page's message went unanswered

    std::mutex mutex;  // guards everything below
    std::map<std::type_index, std::shared_ptr<void>> state;
    std::map<std::string, TrayHandlers> trays;
    // Page listeners: window label -> event name -> listener ids.
    std::map<std::string, std::map<std::string, std::set<uint64_t>>> listeners;
    uint64_t next_listener { 1 };
    std::shared_ptr<single_instance::Guard> guard;
};

// The part of building that every backend shares: logging, the single-instance guard (a second
// launch exits with status 0 here) and the handle. The backend calls it from shell::build.
Result<App> start(Builder builder, Context context, std::unique_ptr<Driver> driver);

// Platform events, reported by the backend on the main thread.

// Calls the window-event listeners. For CloseRequested the backend closes the window afterwards
// unless event.close_prevented; after a window is gone it reports Destroyed.
void window_event(Core& core, std::string const& label, WindowEvent& event);
// A page asked for a command. Returns the reply, or none when no reply goes out (the process
// is restarting).
std::optional<Reply> page_call(Core& core, PageCall const& call);
// A window's web view loaded a new document: its listeners are gone.
void page_loaded(Core& core, std::string const& label);
void tray_menu(Core& core, std::string const& tray_id, std::string const& item_id);
void tray_event(Core& core, std::string const& tray_id, TrayEvent const& event);
void reopen(Core& core, bool has_visible_windows);
// The user or the system asked the application to exit (the tray's Quit goes through App::exit).
void request_exit(Core& core, int code);

// Limits on what a page can make the launcher hold or walk. Copying, comparing and writing JSON
// recurse once per level of nesting, so deeper values are refused where they enter, before any
// of that happens; the others keep one page from growing the launcher's memory without end.
inline constexpr size_t MAX_PAGE_DEPTH = 128;                  // levels of arrays and objects in call arguments
inline constexpr size_t MAX_PAGE_MESSAGE = 16 * 1024 * 1024;  // bytes of one call as the page sends it
inline constexpr size_t MAX_PAGE_LISTENERS = 10'000;          // event listeners of one page at a time
inline constexpr size_t MAX_EVENT_NAME = 1024;                // bytes of an event name

// Bytes at the start of an oversized message that are read to find its id.
inline constexpr size_t PAGE_ID_PREFIX = 4096;

// The error a page's call gets for arguments nested deeper than MAX_PAGE_DEPTH.
std::string too_deep_text();

// One message from a page's bridge: JSON text of an object with the members "id" (any value),
// "cmd" (text) and "args" (any value, {} when missing); other members are ignored, and of a
// member given twice the last counts.
//
// Any page can send any text, and everything runs on the main thread, so a message is refused
// in one pass over its bytes that builds nothing and keeps no more than a fixed stack: larger
// than MAX_PAGE_MESSAGE (only the first PAGE_ID_PREFIX bytes are looked at), nested deeper than
// MAX_PAGE_DEPTH inside the message, not JSON, or not of that form. Only a message that passes
// is parsed, and then only its three members.
struct PageMessage {
    // What the reply carries. A refused message has its "id" when it is a plain value (not an
    // array or object) read before the pass stopped; none means nothing can answer it.
    std::optional<Json> id;
    Result<PageCall> call;  // command and arguments; the caller fills in who is calling
};
PageMessage read_page_message(std::string_view text);
// The refusal of a message known to be larger than MAX_PAGE_MESSAGE, from its first bytes alone
// (a bridge that sends only those).
PageMessage read_oversized_message(std::string_view first_bytes);

// What goes back to the page for one message.
struct MessageReply {
    Json id;
    Reply reply;
};
// Admits and runs a message's call (page_call). None when nothing goes back: the process is
// restarting, or a refused message has no id to answer by (logged once per application).
std::optional<MessageReply> page_message(Core& core, PageMessage message, std::string const& window, Origin origin);

// How deeply arrays and objects nest (0 for a scalar, 1 for [] or {}), without recursion.
// Counting stops once it passes `limit`: any result above it only says "too deep".
// The text form reads JSON text without parsing it: brackets inside strings do not count, and
// text that is not JSON gets a number all the same (the parser refuses it later).
size_t json_depth(Json const& value, size_t limit);
template<PlainJson T>
size_t json_depth(T const& value, size_t limit) = delete;
size_t json_text_depth(std::string_view text, size_t limit);

// Event names: one to MAX_EVENT_NAME ASCII letters, digits, '-', '/', ':' or '_'.
bool valid_event_name(std::string_view name);

// The shell's event commands (plugin:event|listen, unlisten, emit, emit_to) and their arguments.
enum class EventCommand { Listen, Unlisten, Emit, EmitTo };
struct EventArgs {
    std::string event;
    Json payload;
    std::string target;
    uint64_t id {};
};
Result<EventArgs> read_event_args(Json const& args, EventCommand command);
// Arguments come from a page as Json: plain nlohmann::json would be copied over level by level,
// before any of the page's bounds apply.
template<PlainJson T>
Result<EventArgs> read_event_args(T const& args, EventCommand command) = delete;

// Width and height from a PNG's header, or why the bytes are not a PNG image.
Result<PhysicalSize> png_size(std::span<uint8_t const> png);

}
