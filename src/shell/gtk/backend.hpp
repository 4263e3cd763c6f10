// What the files of the GTK backend share: the records of windows and tray icons, the one backend
// of this process, and the operations one file offers the others. Everything runs on the main
// thread (the one that built the application and runs its loop) except post() and deliver(),
// which only queue. Only src/shell/gtk includes this header.
#pragma once

#include "shell/core.hpp"
#include "shell/gtk/gtk.hpp"

#include <deque>
#include <fmt/format.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <thread>
#include <webkit2/webkit2.h>

namespace shell::gtk::detail {

inline constexpr std::string_view LOG_TARGET = "shell";

struct Press {
    guint button { 0 };
    double x_root { 0 };
    double y_root { 0 };
    guint32 time { 0 };
};

// How long a new window waits for its first page before it is shown all the same.
inline constexpr guint FIRST_PAGE_LIMIT_MS = 3000;
// The body of an async function that settles once the page has drawn two frames (a page that
// failed to load, too).
inline constexpr char FRAMES_DRAWN_SCRIPT[] = "return new Promise(done => requestAnimationFrame(() => requestAnimationFrame(() => done(true))));";

struct WindowRec {
    std::string label;
    WindowSettings settings;
    GtkWidget* window { nullptr };
    GtkWidget* overlay { nullptr };
    WebKitWebView* view { nullptr };
    WebKitUserContentManager* content { nullptr };
    guint pending_show { 0 };
    // The off-screen window the page is first drawn in, until it has drawn once.
    GtkWidget* stage { nullptr };
    // A picture of the page as drawn off screen, painted under the view once it has moved into
    // the window, where WebKit may not yet have a frame of the page to paint; dropped a while
    // after the window shows it.
    cairo_surface_t* cover { nullptr };
    guint cover_expiry { 0 };
    // On X11, the window's first frame as the background the server fills it with when it maps,
    // until the window has drawn itself (an X pixmap, 0 for none).
    unsigned long backdrop { 0 };
    bool focus_on_show { false };
    bool iconified { false };
    bool maximized { false };
    bool active { false };
    bool mapped_once { false };
    // The geometry last seen while the window was on screen, or last asked for since: what a
    // hidden window reports, and where it comes back.
    LogicalSize known_size;
    std::optional<LogicalPosition> known_position;
    std::optional<PhysicalSize> reported_size;
    std::optional<PhysicalPosition> reported_position;
    Press last_press;
    int crashes { 0 };
    gint64 first_crash { 0 };
};

struct TrayRec {
    std::string id;
    std::string tooltip;
    bool menu_on_left_click { true };
    bool visible { true };
    AppIndicator* indicator { nullptr };
    GtkStatusIcon* status { nullptr };
    GtkWidget* menu { nullptr };
    std::filesystem::path icon_dir;
    std::vector<std::filesystem::path> icon_files;  // newest last
    int icon_serial { 0 };
};

// The one GTK application of this process.
struct Backend {
    std::thread::id main_thread;
    GMainLoop* loop { nullptr };
    WebKitWebContext* web_context { nullptr };
    std::weak_ptr<Core> core;
    bool wayland { false };
    std::vector<guint> signal_sources;

    std::mutex mutex;  // guards the task queue
    std::deque<std::function<void()>> tasks;
    bool scheduled { false };
    bool ended { false };

    std::map<std::string, std::unique_ptr<WindowRec>> windows;
    std::map<std::string, std::unique_ptr<TrayRec>> trays;
    TrayHost host { TrayHost::Absent };
    GDBusConnection* settings_bus { nullptr };  // where the desktop's colour scheme is followed
    guint settings_subscription { 0 };
};

extern Backend& BACKEND;

inline std::shared_ptr<Core> core()
{
    return BACKEND.core.lock();
}

inline WindowRec* find(std::string const& label)
{
    auto it = BACKEND.windows.find(label);
    return it == BACKEND.windows.end() ? nullptr : it->second.get();
}

inline Result<void> missing(std::string const& label)
{
    return fail(fmt::format("window {} not found", label));
}

// A connection of our own to the session bus, when there is one to ask; never starts a bus.
GDBusConnection* session_bus();

// The event loop and signals (loop.cpp)
bool post(std::function<void()> task);
void run_loop();
void quit_loop();
Result<std::filesystem::path> resource_dir();
Result<void> restart(std::filesystem::path const& executable);
void start_logging(Context const& context);

// Windows (windows.cpp). GTK measures in logical pixels; the shell's physical pixels are those
// times the window's scale factor.
double scale_of(WindowRec const& w);
PhysicalSize live_size(WindowRec const& w);
PhysicalPosition live_position(WindowRec const& w);
// Moves the page from its off-screen stage into its window.
void unstage(WindowRec& w);
gboolean show_pending(gpointer data);
Result<void> build_window(WindowSettings const& settings);
Result<void> window_action(std::string const& label, WindowAction action);
Result<bool> window_query(std::string const& label, WindowQuery query);
Result<void> set_inner_size(std::string const& label, LogicalSize size);
Result<void> set_outer_position(std::string const& label, LogicalPosition position);
Result<std::vector<Screen>> screens();

// The page bridge (page_bridge.cpp)
void serve_app_page(WebKitURISchemeRequest* request, gpointer);
gboolean on_page_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data);
void on_load_changed(WebKitWebView* view, WebKitLoadEvent load_event, gpointer data);
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data);
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data);
void add_user_scripts(WebKitUserContentManager* content, Context const& context);
std::optional<Reply> plugin_command(PageCall const& call);
void deliver(Emission emission);

// Window buttons for pages that draw their own title bar (window_buttons.cpp)
void toggle_maximize(WindowRec& w);
void add_window_buttons(WindowRec* w);

// Tray icons and their hosts (tray.cpp)
bool tray_shown();
Result<void> apply_tray_icon(TrayRec& t, std::span<uint8_t const> png);
Result<void> build_tray(TraySettings const& settings);
TrayRec* find_tray(std::string const& id);
void drop_tray(TrayRec& t);

// The desktop's colour scheme (color_scheme.cpp)
void follow_color_scheme();

// Notifications (notifications.cpp)
void notify(Context const& context, Json const& options);

}
