// The GTK 3 + WebKitGTK backend of the shell. Everything here runs on the main thread (the one
// that built the application and runs its loop) except post() and deliver(), which only queue.
#include "shell/gtk/gtk.hpp"

#include "shell/core.hpp"
#include "support/log.hpp"
#include "support/platform.hpp"
#include "support/state_file.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <csignal>
#include <cstdio>
#include <deque>
#include <fmt/format.h>
#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <linux/close_range.h>
#include <thread>
#include <unistd.h>
#include <webkit2/webkit2.h>

namespace shell::gtk {

namespace {

constexpr std::string_view LOG_TARGET = "shell";

// The bridge between the page API in the page's own world and the shell: it runs in a world of
// its own, in the top frame only, where the message handler is the only way out of the page.
constexpr char BRIDGE_SCRIPT[] = R"JS((function () {
  "use strict";
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.quenmark;
  if (!handler) return;
  var doc = document;
  function send(type, text) {
    doc.dispatchEvent(new CustomEvent(type, { detail: text }));
  }
  doc.addEventListener("quenmark:call", function (event) {
    var text = event.detail;
    if (typeof text !== "string") return;
    // A text the shell refuses for its size is not copied across whole: its first characters
    // tell the shell all it reads of it.
    var message = text.length > MAX_PAGE_MESSAGE ? { oversized: text.slice(0, PAGE_ID_PREFIX) } : text;
    handler.postMessage(message).then(function (reply) {
      send("quenmark:reply", String(reply));
    }, function (error) {
      var id = null;
      try { if (message === text) id = JSON.parse(text).id; } catch (_) {}
      send("quenmark:reply", JSON.stringify({ id: id, ok: false, error: String((error && error.message) || error) }));
    });
  });
  window.__quenmarkDeliver = function (text) {
    send("quenmark:event", text);
  };
})();
)JS";

// Window buttons over pages that draw their own title bar.
constexpr char BUTTON_CSS[] = R"CSS(
.quenmark-window-buttons button {
  min-width: 24px; min-height: 24px; padding: 0; margin: 0 4px;
  border: none; border-radius: 12px; box-shadow: none; background: alpha(@theme_fg_color, 0.10);
  color: @theme_fg_color;
}
.quenmark-window-buttons button:hover { background: alpha(@theme_fg_color, 0.20); }
.quenmark-window-buttons button:active { background: alpha(@theme_fg_color, 0.30); }
.quenmark-window-buttons button.close:hover { background: #e5484d; color: #ffffff; }
)CSS";
constexpr int BUTTON_SIZE = 24;

std::string json_text(Json const& value)
{
    // Server logs and network text may hold bytes that are not UTF-8: they must not stop an event.
    return value.dump(-1, ' ', true, Json::error_handler_t::replace);
}

struct Press {
    guint button { 0 };
    double x_root { 0 };
    double y_root { 0 };
    guint32 time { 0 };
};

// How long a new window waits for its first page before it is shown all the same.
constexpr guint FIRST_PAGE_LIMIT_MS = 3000;
// Settles once the page has drawn two frames (a page that failed to load, too).
constexpr char FRAMES_DRAWN_SCRIPT[] = "new Promise(done => requestAnimationFrame(() => requestAnimationFrame(() => done(true))))";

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

// Never destroyed: threads of the launcher may still post tasks while the process exits.
Backend& BACKEND = *new Backend;

std::shared_ptr<Core> core()
{
    return BACKEND.core.lock();
}

WindowRec* find(std::string const& label)
{
    auto it = BACKEND.windows.find(label);
    return it == BACKEND.windows.end() ? nullptr : it->second.get();
}

Result<void> missing(std::string const& label)
{
    return fail(fmt::format("window {} not found", label));
}

// ---------------------------------------------------------------------------------------------
// Main-thread tasks

gboolean drain_tasks(gpointer)
{
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard lock(BACKEND.mutex);
        batch.swap(BACKEND.tasks);
        BACKEND.scheduled = false;
    }
    for (auto& task : batch) {
        {
            std::lock_guard lock(BACKEND.mutex);
            if (BACKEND.ended)
                break;
        }
        task();
    }
    return G_SOURCE_REMOVE;
}

bool post(std::function<void()> task)
{
    std::lock_guard lock(BACKEND.mutex);
    if (BACKEND.ended)
        return false;
    BACKEND.tasks.push_back(std::move(task));
    if (!BACKEND.scheduled) {
        BACKEND.scheduled = true;
        g_idle_add_full(G_PRIORITY_DEFAULT, drain_tasks, nullptr, nullptr);
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Geometry helpers. GTK measures in logical pixels; the shell's physical pixels are those times
// the window's scale factor.

double scale_of(WindowRec const& w)
{
    int scale = w.window ? gtk_widget_get_scale_factor(w.window) : 1;
    return scale > 0 ? scale : 1;
}

uint32_t to_physical(double logical, double scale)
{
    double value = std::round(logical * scale);
    return value <= 0 ? 0 : value >= 4294967295.0 ? 4294967295u : static_cast<uint32_t>(value);
}

int32_t to_physical_signed(double logical, double scale)
{
    return static_cast<int32_t>(std::clamp(std::round(logical * scale), -2147483648.0, 2147483647.0));
}

PhysicalSize live_size(WindowRec const& w)
{
    double scale = scale_of(w);
    if (gtk_widget_get_mapped(w.overlay)) {
        GtkAllocation a;
        gtk_widget_get_allocation(w.overlay, &a);
        return { to_physical(a.width, scale), to_physical(a.height, scale) };
    }
    LogicalSize size = w.known_size;
    if (auto min = w.settings.min_inner_size) {
        size.width = std::max(size.width, min->width);
        size.height = std::max(size.height, min->height);
    }
    return { to_physical(size.width, scale), to_physical(size.height, scale) };
}

// Where a window sits that is not on screen, or whose position the display server does not
// report: where it was last seen or asked to be, else centred in the first screen's work area
// as a new window is placed.
LogicalPosition placed_position(WindowRec const& w)
{
    if (w.known_position)
        return *w.known_position;
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = display ? gdk_display_get_monitor(display, 0) : nullptr;
    if (!monitor)
        return { 0, 0 };
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    return { area.x + std::max(0.0, (area.width - w.known_size.width) / 2),
        area.y + std::max(0.0, (area.height - w.known_size.height) / 2) };
}

PhysicalPosition live_position(WindowRec const& w)
{
    double scale = scale_of(w);
    if (!BACKEND.wayland && gtk_widget_get_mapped(w.window)) {
        int x = 0, y = 0;
        gtk_window_get_position(GTK_WINDOW(w.window), &x, &y);
        return { to_physical_signed(x, scale), to_physical_signed(y, scale) };
    }
    LogicalPosition p = placed_position(w);
    return { to_physical_signed(p.x, scale), to_physical_signed(p.y, scale) };
}

// ---------------------------------------------------------------------------------------------
// Window events

void send_window_event(std::string const& label, WindowEvent& event)
{
    if (auto c = core())
        shell::window_event(*c, label, event);
}

bool tray_shown();

// A close that left nothing on screen and no tray icon to come back by: quit instead.
void check_stranded()
{
    for (auto const& [label, w] : BACKEND.windows) {
        if (gtk_widget_get_visible(w->window) || w->pending_show)
            return;
    }
    if (tray_shown())
        return;
    auto c = core();
    if (!c)
        return;
    QLOG(support::log::Level::Info, LOG_TARGET, "no tray icon can be shown, so closing the last window quits {}", c->context.product_name);
    shell::request_exit(*c, 0);
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data)
{
    std::string label = static_cast<WindowRec*>(data)->label;
    WindowEvent event { WindowEventKind::CloseRequested };
    send_window_event(label, event);
    if (!event.close_prevented)
        return FALSE;  // GTK destroys the window; on_destroy reports it
    check_stranded();
    return TRUE;
}

void on_destroy(GtkWidget*, gpointer data)
{
    auto* w = static_cast<WindowRec*>(data);
    std::string label = w->label;
    if (w->pending_show)
        g_source_remove(w->pending_show);
    // The web view can outlive its window for a while; nothing may reach this record afterwards.
    g_signal_handlers_disconnect_by_data(w->content, w);
    g_signal_handlers_disconnect_by_data(w->view, w);
    g_signal_handlers_disconnect_by_data(w->overlay, w);
    g_signal_handlers_disconnect_by_data(w->window, w);
    if (w->stage)
        gtk_widget_destroy(w->stage);  // the page never reached the window: it goes with it
    BACKEND.windows.erase(label);  // w is gone from here on
    WindowEvent event { WindowEventKind::Destroyed };
    send_window_event(label, event);
}

// Keeps what the window looks like on screen for when it is not.
void remember_geometry(WindowRec& w)
{
    if (!gtk_widget_get_mapped(w.window) || !gtk_widget_get_mapped(w.overlay))
        return;
    GtkAllocation a;
    gtk_widget_get_allocation(w.overlay, &a);
    w.known_size = { double(a.width), double(a.height) };
    if (!BACKEND.wayland) {
        int x = 0, y = 0;
        gtk_window_get_position(GTK_WINDOW(w.window), &x, &y);
        w.known_position = LogicalPosition { double(x), double(y) };
    }
}

void report_geometry(WindowRec& w)
{
    if (!gtk_widget_get_mapped(w.window))
        return;
    remember_geometry(w);
    PhysicalSize size = live_size(w);
    std::optional<PhysicalPosition> position;
    if (!BACKEND.wayland)
        position = live_position(w);
    if (!w.mapped_once) {
        // The first geometry is where the window was put, not a change the user made.
        w.mapped_once = true;
        w.reported_size = size;
        w.reported_position = position;
        return;
    }
    std::string label = w.label;
    if (w.reported_size != size) {
        w.reported_size = size;
        WindowEvent event { WindowEventKind::Resized };
        event.size = size;
        send_window_event(label, event);
    }
    if (position && w.reported_position != position && find(label)) {
        w.reported_position = position;
        WindowEvent event { WindowEventKind::Moved };
        event.position = *position;
        send_window_event(label, event);
    }
}

gboolean on_configure(GtkWidget*, GdkEvent*, gpointer data)
{
    report_geometry(*static_cast<WindowRec*>(data));
    return FALSE;
}

void on_size_allocate(GtkWidget*, GdkRectangle*, gpointer data)
{
    report_geometry(*static_cast<WindowRec*>(data));
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data)
{
    auto* w = static_cast<WindowRec*>(data);
    w->iconified = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    w->maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    return FALSE;
}

void on_active(GObject*, GParamSpec*, gpointer data)
{
    auto* w = static_cast<WindowRec*>(data);
    bool active = gtk_window_is_active(GTK_WINDOW(w->window));
    if (active == w->active)
        return;
    w->active = active;
    WindowEvent event { active ? WindowEventKind::FocusGained : WindowEventKind::FocusLost };
    send_window_event(std::string(w->label), event);
}

gboolean on_press(GtkWidget*, GdkEventButton* event, gpointer data)
{
    // A page's drag region asks for a window drag right after the press that began it.
    auto* w = static_cast<WindowRec*>(data);
    if (event->type == GDK_BUTTON_PRESS)
        w->last_press = { event->button, event->x_root, event->y_root, event->time };
    return FALSE;
}

// ---------------------------------------------------------------------------------------------
// Pages

std::optional<std::string> uri_path(std::string_view uri)
{
    // quenmark://localhost/path?query#fragment -> /path
    std::string_view prefix = APP_ORIGIN;
    if (!uri.starts_with(prefix))
        return std::nullopt;
    std::string_view rest = uri.substr(prefix.size());
    rest = rest.substr(0, rest.find_first_of("?#"));
    if (rest.empty())
        return std::string("/");
    if (rest.front() != '/')
        return std::nullopt;
    return std::string(rest);
}

void serve_app_page(WebKitURISchemeRequest* request, gpointer)
{
    auto c = core();
    std::optional<std::string> path = uri_path(webkit_uri_scheme_request_get_uri(request));
    std::optional<Asset> asset;
    if (c && path && c->context.asset) {
        // Percent-escapes are not decoded: the table's paths are plain.
        asset = c->context.asset(*path);
    }
    if (!asset) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s not found", webkit_uri_scheme_request_get_uri(request));
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    auto* bytes = new std::string(std::move(asset->bytes));
    gint64 length = static_cast<gint64>(bytes->size());
    GBytes* data = g_bytes_new_with_free_func(bytes->data(), bytes->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, bytes);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
    g_bytes_unref(data);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
    std::string type = asset->mime_type;
    if (type.starts_with("text/") || type == "application/json")
        type += "; charset=utf-8";
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

// Reads what the bridge posts: the text of a call, or {oversized: its first characters}.
std::optional<PageMessage> read_message(JSCValue* message)
{
    // The one copy of a text out of JavaScript; its length comes with it.
    auto read_text = [](JSCValue* value, auto reader) {
        GBytes* bytes = jsc_value_to_string_as_bytes(value);
        gsize size = 0;
        auto const* raw = bytes ? static_cast<char const*>(g_bytes_get_data(bytes, &size)) : nullptr;
        PageMessage read = reader(std::string_view(raw ? raw : "", raw ? size : 0));
        if (bytes)
            g_bytes_unref(bytes);
        return read;
    };
    if (jsc_value_is_string(message))
        return read_text(message, read_page_message);
    if (!jsc_value_is_object(message) || !jsc_value_object_has_property(message, "oversized"))
        return std::nullopt;
    JSCValue* head = jsc_value_object_get_property(message, "oversized");
    std::optional<PageMessage> read;
    if (jsc_value_is_string(head))
        read = read_text(head, read_oversized_message);
    g_object_unref(head);
    return read;
}

// One call from a page: the bridge's message is JSON text {id, cmd, args}.
gboolean on_page_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data)
{
    auto* w = static_cast<WindowRec*>(data);
    auto c = core();
    auto answer = [&](Json const& id, Reply const& result) {
        std::string text = reply_text(id, result);
        JSCValue* value = jsc_value_new_string(jsc_value_get_context(message), text.c_str());
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
    };
    std::optional<PageMessage> read = c ? read_message(message) : std::nullopt;
    if (!read) {
        answer(nullptr, fail("invalid page call"));
        return TRUE;
    }
    char const* uri = webkit_web_view_get_uri(w->view);
    auto result = shell::page_message(*c, std::move(*read), w->label, origin_of(uri ? uri : ""));
    // Nothing goes back (the process is restarting, or the call names no id): WebKit then
    // settles the bridge's promise with undefined, which answers no call.
    if (!result)
        return TRUE;
    answer(result->id, result->reply);
    return TRUE;
}

void unstage(WindowRec& w);
gboolean show_pending(gpointer data);

// The staged page has drawn a frame: it moves into its window, which is shown if it waits to be.
void on_first_frame(GObject* view, GAsyncResult* result, gpointer data)
{
    std::unique_ptr<std::string> label(static_cast<std::string*>(data));
    if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr))
        g_object_unref(value);
    WindowRec* w = find(*label);
    if (!w || !w->stage)
        return;
    unstage(*w);
    if (w->pending_show) {
        g_source_remove(w->pending_show);
        show_pending(w);
    }
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent load_event, gpointer data)
{
    auto* w = static_cast<WindowRec*>(data);
    if (load_event == WEBKIT_LOAD_FINISHED && w->stage) {
        // Two animation frames after the load, the page has been drawn (a failed load too).
        webkit_web_view_evaluate_javascript(view, FRAMES_DRAWN_SCRIPT, -1, nullptr, nullptr, nullptr, on_first_frame,
            new std::string(w->label));
        return;
    }
    if (load_event != WEBKIT_LOAD_COMMITTED)
        return;
    if (auto c = core())
        shell::page_loaded(*c, w->label);
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data)
{
    auto* w = static_cast<WindowRec*>(data);
    if (auto c = core())
        shell::page_loaded(*c, w->label);
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API)
        return;
    // A crashed page would leave a blank window: load it again, unless it keeps crashing.
    gint64 now = g_get_monotonic_time();
    if (now - w->first_crash > 60 * G_USEC_PER_SEC) {
        w->first_crash = now;
        w->crashes = 0;
    }
    if (++w->crashes > 3) {
        QLOG(support::log::Level::Error, LOG_TARGET, "the page of window {} keeps crashing; not reloading it", w->label);
        return;
    }
    QLOG(support::log::Level::Warn, LOG_TARGET, "the page of window {} crashed; reloading it", w->label);
    webkit_web_view_reload(view);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data)
{
    if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    // Pages open no windows of the launcher; web links go to the user's browser.
    auto* w = static_cast<WindowRec*>(data);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    char const* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string_view target = uri ? uri : "";
    if (target.starts_with("https://") || target.starts_with("http://") || target.starts_with("mailto:"))
        gtk_show_uri_on_window(GTK_WINDOW(w->window), uri, GDK_CURRENT_TIME, nullptr);
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// The bridge with the shell's bounds written in.
std::string bridge_script()
{
    std::string script = BRIDGE_SCRIPT;
    for (auto [name, value] : { std::pair { std::string_view("MAX_PAGE_MESSAGE"), MAX_PAGE_MESSAGE }, { "PAGE_ID_PREFIX", PAGE_ID_PREFIX } }) {
        for (auto at = script.find(name); at != std::string::npos; at = script.find(name, at))
            script.replace(at, name.size(), std::to_string(value));
    }
    return script;
}

void add_user_scripts(WebKitUserContentManager* content, Context const& context)
{
    WebKitUserScript* bridge = webkit_user_script_new_for_world(bridge_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, std::string(BRIDGE_WORLD).c_str(), nullptr, nullptr);
    webkit_user_content_manager_add_script(content, bridge);
    webkit_user_script_unref(bridge);
    for (auto const& source : context.page_scripts) {
        WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
    }
}

// ---------------------------------------------------------------------------------------------
// Window buttons for pages that draw their own title bar

void install_button_css()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, BUTTON_CSS, -1, nullptr);
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
}

void toggle_maximize(WindowRec& w)
{
    if (w.maximized)
        gtk_window_unmaximize(GTK_WINDOW(w.window));
    else
        gtk_window_maximize(GTK_WINDOW(w.window));
}

GtkWidget* window_button(WindowRec* w, std::string const& kind)
{
    char const* icon = kind == "close" ? "window-close-symbolic" : kind == "minimize" ? "window-minimize-symbolic" : "window-maximize-symbolic";
    GtkWidget* button = gtk_button_new_from_icon_name(icon, GTK_ICON_SIZE_MENU);
    gtk_widget_set_can_focus(button, FALSE);
    gtk_widget_set_size_request(button, BUTTON_SIZE, BUTTON_SIZE);
    gtk_style_context_add_class(gtk_widget_get_style_context(button), kind.c_str());
    gtk_widget_set_tooltip_text(button, kind == "close" ? "Close" : kind == "minimize" ? "Minimise" : "Maximise");
    using Handler = void (*)(GtkButton*, gpointer);
    Handler handler = kind == "close" ? Handler([](GtkButton*, gpointer d) { gtk_window_close(GTK_WINDOW(static_cast<WindowRec*>(d)->window)); })
        : kind == "minimize"          ? Handler([](GtkButton*, gpointer d) { gtk_window_iconify(GTK_WINDOW(static_cast<WindowRec*>(d)->window)); })
                                      : Handler([](GtkButton*, gpointer d) { toggle_maximize(*static_cast<WindowRec*>(d)); });
    g_signal_connect(button, "clicked", G_CALLBACK(handler), w);
    return button;
}

void add_window_buttons(WindowRec* w)
{
    install_button_css();
    gchar* setting = nullptr;
    g_object_get(gtk_settings_get_default(), "gtk-decoration-layout", &setting, nullptr);
    ButtonLayout layout = button_layout(setting ? setting : "menu:minimize,maximize,close");
    g_free(setting);
    LogicalPosition at = w->settings.window_buttons_position.value_or(LogicalPosition { 14, 21 });
    int top = std::max(0, static_cast<int>(std::lround(at.y - BUTTON_SIZE / 2.0)));
    int side = std::max(0, static_cast<int>(std::lround(at.x)));
    for (auto const& [kinds, align] : { std::pair { &layout.left, GTK_ALIGN_START }, std::pair { &layout.right, GTK_ALIGN_END } }) {
        if (kinds->empty())
            continue;
        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
        gtk_style_context_add_class(gtk_widget_get_style_context(box), "quenmark-window-buttons");
        gtk_widget_set_halign(box, align);
        gtk_widget_set_valign(box, GTK_ALIGN_START);
        gtk_widget_set_margin_top(box, top);
        if (align == GTK_ALIGN_START)
            gtk_widget_set_margin_start(box, side);
        else
            gtk_widget_set_margin_end(box, side);
        for (auto const& kind : *kinds)
            gtk_container_add(GTK_CONTAINER(box), window_button(w, kind));
        gtk_overlay_add_overlay(GTK_OVERLAY(w->overlay), box);
        gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(w->overlay), box, TRUE);
    }
}

// ---------------------------------------------------------------------------------------------
// Windows

// Moves the page from its off-screen stage into its window.
void unstage(WindowRec& w)
{
    if (!w.stage)
        return;
    g_object_ref(w.overlay);
    gtk_container_remove(GTK_CONTAINER(w.stage), w.overlay);
    gtk_container_add(GTK_CONTAINER(w.window), w.overlay);
    g_object_unref(w.overlay);
    gtk_widget_destroy(std::exchange(w.stage, nullptr));
}

gboolean show_pending(gpointer data)
{
    auto* w = static_cast<WindowRec*>(data);
    w->pending_show = 0;
    unstage(*w);
    gtk_widget_show(w->window);
    if (std::exchange(w->focus_on_show, false))
        gtk_window_present(GTK_WINDOW(w->window));
    return G_SOURCE_REMOVE;
}

Result<void> build_window(WindowSettings const& settings)
{
    auto c = core();
    if (!c)
        return fail("the application is gone");
    auto rec = std::make_unique<WindowRec>();
    WindowRec* w = rec.get();
    w->label = settings.label;
    w->settings = settings;
    w->known_size = settings.inner_size;

    w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(w->window);
    gtk_window_set_title(window, settings.title.c_str());
    if (settings.title_bar_style == TitleBarStyle::Overlay) {
        // A title bar that is never shown: the window draws its own border and resize edges,
        // and the page fills it up to the top edge.
        GtkWidget* bar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
        gtk_window_set_titlebar(window, bar);
    }

    w->content = webkit_user_content_manager_new();
    g_signal_connect(w->content, "script-message-with-reply-received::quenmark", G_CALLBACK(on_page_message), w);
    std::string world(BRIDGE_WORLD);
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(w->content, "quenmark", world.c_str())) {
        g_object_unref(w->content);
        gtk_widget_destroy(w->window);
        return fail("the page message handler cannot be registered");
    }
    add_user_scripts(w->content, c->context);
    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", BACKEND.web_context, "user-content-manager",
        w->content, nullptr));
    g_object_unref(w->content);  // the view holds it
    WebKitSettings* view_settings = webkit_web_view_get_settings(w->view);
    webkit_settings_set_enable_developer_extras(view_settings, FALSE);

    w->overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(w->overlay), GTK_WIDGET(w->view));
    if (settings.title_bar_style == TitleBarStyle::Overlay)
        add_window_buttons(w);
    if (auto min = settings.min_inner_size)
        gtk_widget_set_size_request(w->overlay, static_cast<int>(std::ceil(min->width)), static_cast<int>(std::ceil(min->height)));
    // The page is first drawn off screen, so that the window's first frame already shows it:
    // a web view draws nothing while its window is not on screen, and an empty window would.
    w->stage = gtk_offscreen_window_new();
    gtk_window_set_default_size(GTK_WINDOW(w->stage), static_cast<int>(std::lround(settings.inner_size.width)),
        static_cast<int>(std::lround(settings.inner_size.height)));
    gtk_container_add(GTK_CONTAINER(w->stage), w->overlay);
    gtk_window_set_default_size(window, static_cast<int>(std::lround(settings.inner_size.width)),
        static_cast<int>(std::lround(settings.inner_size.height)));
    if (settings.position) {
        w->known_position = settings.position;
        gtk_window_move(window, static_cast<int>(std::lround(settings.position->x)), static_cast<int>(std::lround(settings.position->y)));
    } else {
        gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    }

    g_signal_connect(w->window, "delete-event", G_CALLBACK(on_delete), w);
    g_signal_connect(w->window, "destroy", G_CALLBACK(on_destroy), w);
    g_signal_connect(w->window, "configure-event", G_CALLBACK(on_configure), w);
    g_signal_connect(w->window, "window-state-event", G_CALLBACK(on_window_state), w);
    g_signal_connect(w->window, "notify::is-active", G_CALLBACK(on_active), w);
    g_signal_connect(w->overlay, "size-allocate", G_CALLBACK(on_size_allocate), w);
    g_signal_connect(w->view, "button-press-event", G_CALLBACK(on_press), w);
    g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), w);
    g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), w);
    g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), w);

    gtk_widget_show_all(w->stage);
    gtk_widget_realize(w->window);
    webkit_web_view_load_uri(w->view, page_url(settings.page).c_str());
    // Shown once its first page has been drawn; at the latest after FIRST_PAGE_LIMIT_MS.
    w->pending_show = g_timeout_add(FIRST_PAGE_LIMIT_MS, show_pending, w);
    BACKEND.windows[settings.label] = std::move(rec);
    return {};
}

Result<void> window_action(std::string const& label, WindowAction action)
{
    WindowRec* w = find(label);
    if (!w)
        return missing(label);
    GtkWindow* window = GTK_WINDOW(w->window);
    switch (action) {
    case WindowAction::Show:
        if (!gtk_widget_get_visible(w->window) && w->known_position && !BACKEND.wayland)
            gtk_window_move(window, static_cast<int>(std::lround(w->known_position->x)), static_cast<int>(std::lround(w->known_position->y)));
        if (w->stage) {
            if (!w->pending_show)
                w->pending_show = g_timeout_add(FIRST_PAGE_LIMIT_MS, show_pending, w);
            break;
        }
        if (w->pending_show) {
            g_source_remove(w->pending_show);
            w->pending_show = 0;
        }
        gtk_widget_show(w->window);
        break;
    case WindowAction::Hide:
        if (w->pending_show) {
            g_source_remove(w->pending_show);
            w->pending_show = 0;
        }
        remember_geometry(*w);
        gtk_widget_hide(w->window);
        break;
    case WindowAction::Focus: {
        if (w->pending_show) {
            w->focus_on_show = true;  // presenting would map it before its page is ready
            break;
        }
        guint32 time = GDK_CURRENT_TIME;
        GdkWindow* gdk_window = gtk_widget_get_window(w->window);
        if (gdk_window && GDK_IS_X11_WINDOW(gdk_window))
            time = gdk_x11_get_server_time(gdk_window);
        gtk_window_present_with_time(window, time);
        break;
    }
    case WindowAction::Unminimize:
        gtk_window_deiconify(window);
        break;
    case WindowAction::StartDragging: {
        Press press = w->last_press;
        if (press.button == 0) {
            press.button = 1;
            press.time = GDK_CURRENT_TIME;
            GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(w->window));
            int x = 0, y = 0;
            if (GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr)
                gdk_device_get_position(pointer, nullptr, &x, &y);
            press.x_root = x;
            press.y_root = y;
        }
        gtk_window_begin_move_drag(window, static_cast<gint>(press.button), static_cast<gint>(press.x_root),
            static_cast<gint>(press.y_root), press.time);
        break;
    }
    }
    return {};
}

Result<bool> window_query(std::string const& label, WindowQuery query)
{
    WindowRec* w = find(label);
    if (!w)
        return fail(missing(label).error());
    switch (query) {
    case WindowQuery::Visible:
        return gtk_widget_get_visible(w->window) || w->pending_show != 0;
    case WindowQuery::Minimized:
        return w->iconified;
    }
    return false;
}

Result<void> set_inner_size(std::string const& label, LogicalSize size)
{
    WindowRec* w = find(label);
    if (!w)
        return missing(label);
    if (!(size.width > 0) || !(size.height > 0) || !std::isfinite(size.width) || !std::isfinite(size.height))
        return fail(fmt::format("invalid window size {} x {}", size.width, size.height));
    w->known_size = size;
    for (GtkWidget* window : { w->window, w->stage }) {
        if (window)
            gtk_window_resize(GTK_WINDOW(window), std::max(1, static_cast<int>(std::lround(size.width))),
                std::max(1, static_cast<int>(std::lround(size.height))));
    }
    return {};
}

Result<void> set_outer_position(std::string const& label, LogicalPosition position)
{
    WindowRec* w = find(label);
    if (!w)
        return missing(label);
    if (!std::isfinite(position.x) || !std::isfinite(position.y))
        return fail("invalid window position");
    w->known_position = position;
    if (!BACKEND.wayland)
        gtk_window_move(GTK_WINDOW(w->window), static_cast<int>(std::lround(position.x)), static_cast<int>(std::lround(position.y)));
    return {};
}

Result<std::vector<Screen>> screens()
{
    GdkDisplay* display = gdk_display_get_default();
    if (!display)
        return fail("no display");
    std::vector<Screen> list;
    int count = gdk_display_get_n_monitors(display);
    for (int i = 0; i < count; ++i) {
        GdkMonitor* monitor = gdk_display_get_monitor(display, i);
        if (!monitor)
            continue;
        GdkRectangle area;
        gdk_monitor_get_workarea(monitor, &area);
        double scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
        char const* model = gdk_monitor_get_model(monitor);
        Screen screen;
        screen.name = model && *model ? model : fmt::format("monitor {}", i);
        screen.scale_factor = scale;
        screen.work_area = { { to_physical_signed(area.x, scale), to_physical_signed(area.y, scale) },
            { to_physical(area.width, scale), to_physical(area.height, scale) } };
        list.push_back(std::move(screen));
    }
    return list;
}

// ---------------------------------------------------------------------------------------------
// Tray icon

// A connection of our own to the session bus, when there is one to ask; never starts a bus.
GDBusConnection* session_bus()
{
    char const* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!address || !*address) {
        char const* runtime = std::getenv("XDG_RUNTIME_DIR");
        if (!runtime || ::access((std::string(runtime) + "/bus").c_str(), F_OK) != 0)
            return nullptr;
    }
    gchar* resolved = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!resolved)
        return nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(resolved,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(resolved);
    return bus;
}

// The desktop's light or dark preference, from the settings portal (org.freedesktop.appearance
// color-scheme: 1 prefers dark). GTK 3 does not read it itself; GTK's dark theme is what pages see
// as prefers-color-scheme, so the launcher page follows the desktop.
void apply_color_scheme(GVariant* value)
{
    while (value && g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
        GVariant* inner = g_variant_get_variant(value);
        g_variant_unref(value);
        value = inner;
    }
    if (!value)
        return;
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) {
        gboolean dark = g_variant_get_uint32(value) == 1;
        g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark, nullptr);
    }
    g_variant_unref(value);
}

void on_setting_changed(GDBusConnection*, char const*, char const*, char const*, char const*, GVariant* parameters, gpointer)
{
    char const* ns = nullptr;
    char const* key = nullptr;
    GVariant* value = nullptr;
    g_variant_get(parameters, "(&s&sv)", &ns, &key, &value);
    if (std::string_view(ns) == "org.freedesktop.appearance" && std::string_view(key) == "color-scheme")
        apply_color_scheme(value);
    else if (value)
        g_variant_unref(value);
}

void follow_color_scheme()
{
    GDBusConnection* bus = session_bus();
    if (!bus)
        return;
    BACKEND.settings_bus = bus;
    // A running portal answers at once; none is started for this.
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
        "org.freedesktop.portal.Settings", "Read", g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, nullptr);
    if (reply) {
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        apply_color_scheme(value);
        g_variant_unref(reply);
    }
    BACKEND.settings_subscription = g_dbus_connection_signal_subscribe(bus, nullptr, "org.freedesktop.portal.Settings", "SettingChanged",
        "/org/freedesktop/portal/desktop", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_setting_changed, nullptr, nullptr);
}

bool status_notifier_watcher()
{
    GDBusConnection* bus = session_bus();
    if (!bus)
        return false;
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
        1000, nullptr, nullptr);
    g_object_unref(bus);
    if (!reply)
        return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
}

bool xembed_tray()
{
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display))
        return false;
    Display* x = GDK_DISPLAY_XDISPLAY(display);
    std::string name = fmt::format("_NET_SYSTEM_TRAY_S{}", DefaultScreen(x));
    Atom atom = XInternAtom(x, name.c_str(), False);
    return XGetSelectionOwner(x, atom) != None;
}

bool tray_shown()
{
    for (auto const& [id, t] : BACKEND.trays) {
        if (!t->visible)
            continue;
        if (t->indicator) {
            gboolean connected = FALSE;
            if (g_object_class_find_property(G_OBJECT_GET_CLASS(t->indicator), "connected"))
                g_object_get(t->indicator, "connected", &connected, nullptr);
            if (connected)
                return true;
        }
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        if (t->status && gtk_status_icon_is_embedded(t->status))
            return true;
        G_GNUC_END_IGNORE_DEPRECATIONS
    }
    return false;
}

Result<GdkPixbuf*> decode_png(std::span<uint8_t const> png)
{
    if (auto size = png_size(png); !size)
        return fail(size.error());
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader)
        return fail("PNG images cannot be decoded here");
    GError* error = nullptr;
    bool ok = gdk_pixbuf_loader_write(loader, png.data(), png.size(), &error) && gdk_pixbuf_loader_close(loader, &error);
    if (!ok) {
        std::string text = error ? error->message : "invalid PNG image";
        if (error)
            g_error_free(error);
        gdk_pixbuf_loader_close(loader, nullptr);
        g_object_unref(loader);
        return fail("PNG image: " + text);
    }
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    g_object_ref(pixbuf);
    g_object_unref(loader);
    return pixbuf;
}

Result<void> apply_tray_icon(TrayRec& t, std::span<uint8_t const> png)
{
    auto pixbuf = decode_png(png);
    if (!pixbuf)
        return fail(pixbuf.error());
    if (t.status) {
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        gtk_status_icon_set_from_pixbuf(t.status, *pixbuf);
        G_GNUC_END_IGNORE_DEPRECATIONS
    }
    g_object_unref(*pixbuf);
    if (!t.indicator)
        return {};
    // The status notifier host reads the picture from a file by name; a new name for every
    // picture, so that no host keeps showing a cached one.
    std::string name = fmt::format("{}-{}", t.id, ++t.icon_serial);
    auto file = t.icon_dir / (name + ".png");
    if (auto written = support::write_file_atomic(file, std::string_view(reinterpret_cast<char const*>(png.data()), png.size())); !written)
        return fail(fmt::format("tray picture {}: {}", file.native(), written.error()));
    app_indicator_set_icon_theme_path(t.indicator, t.icon_dir.c_str());
    app_indicator_set_icon_full(t.indicator, name.c_str(), t.tooltip.c_str());
    t.icon_files.push_back(file);
    while (t.icon_files.size() > 2) {
        std::error_code ec;
        std::filesystem::remove(t.icon_files.front(), ec);
        t.icon_files.erase(t.icon_files.begin());
    }
    return {};
}

void on_menu_item(GtkMenuItem* item, gpointer data)
{
    auto* t = static_cast<TrayRec*>(data);
    char const* id = static_cast<char const*>(g_object_get_data(G_OBJECT(item), "quenmark-item"));
    if (auto c = core(); c && id)
        shell::tray_menu(*c, t->id, id);
}

void tray_click(TrayRec* t, TrayEvent event)
{
    if (auto c = core())
        shell::tray_event(*c, t->id, event);
}

std::optional<MouseButton> mouse_button(guint button)
{
    switch (button) {
    case 1: return MouseButton::Left;
    case 2: return MouseButton::Middle;
    case 3: return MouseButton::Right;
    default: return std::nullopt;
    }
}

gboolean on_status_press(GtkStatusIcon*, GdkEventButton* event, gpointer data)
{
    auto button = mouse_button(event->button);
    if (!button)
        return FALSE;
    if (event->type == GDK_2BUTTON_PRESS)
        tray_click(static_cast<TrayRec*>(data), { TrayEventKind::DoubleClick, *button, ButtonState::Down });
    else if (event->type == GDK_BUTTON_PRESS)
        tray_click(static_cast<TrayRec*>(data), { TrayEventKind::Click, *button, ButtonState::Down });
    return TRUE;  // the menu is ours to show
}

gboolean on_status_release(GtkStatusIcon*, GdkEventButton* event, gpointer data)
{
    auto* t = static_cast<TrayRec*>(data);
    auto button = mouse_button(event->button);
    if (!button)
        return FALSE;
    if (*button == MouseButton::Right || (*button == MouseButton::Left && t->menu_on_left_click))
        gtk_menu_popup_at_pointer(GTK_MENU(t->menu), reinterpret_cast<GdkEvent*>(event));
    tray_click(t, { TrayEventKind::Click, *button, ButtonState::Up });
    return TRUE;
}

void on_indicator_connection(AppIndicator*, gboolean connected, gpointer data)
{
    auto* t = static_cast<TrayRec*>(data);
    QLOG(support::log::Level::Info, LOG_TARGET, "tray icon {} {}", t->id, connected ? "is shown by the desktop" : "has no tray host");
}

Result<void> build_tray(TraySettings const& settings)
{
    auto c = core();
    if (!c)
        return fail("the application is gone");
    auto rec = std::make_unique<TrayRec>();
    TrayRec* t = rec.get();
    t->id = settings.id;
    t->tooltip = settings.tooltip;
    t->menu_on_left_click = settings.menu_on_left_click;
    if (auto pixbuf = decode_png(settings.icon_png); !pixbuf)
        return fail(fmt::format("tray icon {}: {}", settings.id, pixbuf.error()));
    else
        g_object_unref(*pixbuf);

    t->menu = gtk_menu_new();
    g_object_ref_sink(t->menu);
    for (auto const& item : settings.menu) {
        GtkWidget* widget = gtk_menu_item_new_with_label(item.text.c_str());
        gtk_widget_set_sensitive(widget, item.enabled);
        g_object_set_data_full(G_OBJECT(widget), "quenmark-item", g_strdup(item.id.c_str()), g_free);
        g_signal_connect(widget, "activate", G_CALLBACK(on_menu_item), t);
        gtk_menu_shell_append(GTK_MENU_SHELL(t->menu), widget);
    }
    gtk_widget_show_all(t->menu);

    // A status notifier host (KDE, GNOME with the AppIndicator extension, most panels) gets an
    // AppIndicator; a desktop with only an XEmbed tray gets a status icon, which also delivers
    // clicks; with neither there is nothing to show the icon on.
    bool sni = status_notifier_watcher();
    bool xembed = !sni && xembed_tray();
    BACKEND.host = sni ? TrayHost::StatusNotifier : xembed ? TrayHost::XEmbed : TrayHost::Absent;
    if (sni) {
        auto dir = single_instance::runtime_dir();
        if (!dir)
            return fail(fmt::format("tray icon {}: {}", settings.id, dir.error()));
        t->icon_dir = *dir / (c->context.identifier + "-tray");
        std::error_code ec;
        std::filesystem::create_directories(t->icon_dir, ec);
        std::filesystem::permissions(t->icon_dir, std::filesystem::perms::owner_all, ec);
        t->indicator = app_indicator_new_with_path(settings.id.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS, t->icon_dir.c_str());
        app_indicator_set_title(t->indicator, settings.tooltip.c_str());
        app_indicator_set_menu(t->indicator, GTK_MENU(t->menu));
        g_signal_connect(t->indicator, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED, G_CALLBACK(on_indicator_connection), t);
    } else if (xembed) {
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        t->status = gtk_status_icon_new();
        gtk_status_icon_set_tooltip_text(t->status, settings.tooltip.c_str());
        gtk_status_icon_set_title(t->status, settings.tooltip.c_str());
        G_GNUC_END_IGNORE_DEPRECATIONS
        g_signal_connect(t->status, "button-press-event", G_CALLBACK(on_status_press), t);
        g_signal_connect(t->status, "button-release-event", G_CALLBACK(on_status_release), t);
    } else {
        QLOG(support::log::Level::Info, LOG_TARGET, "no tray host: tray icon {} cannot be shown", settings.id);
    }
    if (auto applied = apply_tray_icon(*t, settings.icon_png); !applied)
        return fail(fmt::format("tray icon {}: {}", settings.id, applied.error()));
    if (t->indicator)
        app_indicator_set_status(t->indicator, APP_INDICATOR_STATUS_ACTIVE);
    BACKEND.trays[settings.id] = std::move(rec);
    return {};
}

TrayRec* find_tray(std::string const& id)
{
    auto it = BACKEND.trays.find(id);
    return it == BACKEND.trays.end() ? nullptr : it->second.get();
}

void drop_tray(TrayRec& t)
{
    if (t.indicator) {
        app_indicator_set_status(t.indicator, APP_INDICATOR_STATUS_PASSIVE);
        g_object_unref(t.indicator);
        t.indicator = nullptr;
    }
    if (t.status) {
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        gtk_status_icon_set_visible(t.status, FALSE);
        G_GNUC_END_IGNORE_DEPRECATIONS
        g_object_unref(t.status);
        t.status = nullptr;
    }
    for (auto const& file : t.icon_files) {
        std::error_code ec;
        std::filesystem::remove(file, ec);
    }
    t.icon_files.clear();
}

// ---------------------------------------------------------------------------------------------
// The shell's own commands that this backend answers

// A text member of a page's arguments, or empty text when it is missing or not text. (Json's
// value() throws on a member of another type, and nothing may throw out of a page call.)
std::string text_member(Json const& object, std::string_view key)
{
    if (!object.is_object())
        return {};
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void notify(Context const& context, Json const& options)
{
    if (!options.is_object())
        return;
    std::string title = text_member(options, "title");
    std::string body = text_member(options, "body");
    GDBusConnection* bus = session_bus();
    if (!bus)
        return;
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_dbus_connection_call(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
        "Notify",
        g_variant_new("(susssasa{sv}i)", context.product_name.c_str(), 0u, context.identifier.c_str(), title.c_str(), body.c_str(),
            &actions, &hints, -1),
        nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    g_object_unref(bus);
}

std::optional<Reply> plugin_command(PageCall const& call)
{
    auto c = core();
    if (!c)
        return std::nullopt;
    std::string_view command = call.command;
    if (command == "plugin:app|name")
        return Json(c->context.product_name);
    if (command == "plugin:app|version")
        return Json(c->context.version);
    if (command == "plugin:app|identifier")
        return Json(c->context.identifier);
    if (command == "plugin:notification|is_permission_granted")
        return Json(true);
    if (command == "plugin:notification|request_permission" || command == "plugin:notification|permission_state")
        return Json("granted");
    if (command == "plugin:notification|notify" || command == "plugin:notification|show") {
        if (call.args.is_object()) {
            if (auto options = call.args.find("options"); options != call.args.end())
                notify(c->context, *options);
        }
        return Json(nullptr);
    }
    WindowRec* w = find(call.window);
    if (!command.starts_with("plugin:window|") && !command.starts_with("plugin:webview|"))
        return std::nullopt;
    if (!w)
        return Reply(fail(missing(call.window).error()));
    if (command == "plugin:window|internal_toggle_maximize") {
        toggle_maximize(*w);
        return Json(nullptr);
    }
    if (command == "plugin:window|is_maximized")
        return Json(w->maximized);
    if (command == "plugin:window|is_minimized")
        return Json(w->iconified);
    if (command == "plugin:window|is_visible")
        return Json(gtk_widget_get_visible(w->window) != 0);
    if (command == "plugin:window|is_focused")
        return Json(gtk_window_is_active(GTK_WINDOW(w->window)) != 0);
    if (command == "plugin:window|title")
    {
        char const* title = gtk_window_get_title(GTK_WINDOW(w->window));
        return Json(title ? title : "");
    }
    if (command == "plugin:window|scale_factor")
        return Json(scale_of(*w));
    if (command == "plugin:window|inner_size") {
        auto size = live_size(*w);
        return Json { { "width", size.width }, { "height", size.height } };
    }
    if (command == "plugin:window|outer_position") {
        auto position = live_position(*w);
        return Json { { "x", position.x }, { "y", position.y } };
    }
    if (command == "plugin:webview|set_webview_zoom") {
        double zoom = 1.0;
        if (call.args.is_object()) {
            if (auto value = call.args.find("value"); value != call.args.end())
                zoom = value->is_number() ? value->get<double>() : 0.0;
        }
        if (!(zoom > 0) || !std::isfinite(zoom))
            return Reply(fail("invalid zoom"));
        webkit_web_view_set_zoom_level(w->view, zoom);
        return Json(nullptr);
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Events to pages

void deliver(Emission emission)
{
    if (emission.deliveries.empty())
        return;
    post([emission = std::move(emission)] {
        for (auto const& delivery : emission.deliveries) {
            WindowRec* w = find(delivery.window);
            if (!w)
                continue;
            std::string script = delivery_script(emission.event, emission.payload, delivery.listeners);
            std::string world(BRIDGE_WORLD);
            webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()), world.c_str(), nullptr,
                nullptr, nullptr, nullptr);
        }
    });
}

// ---------------------------------------------------------------------------------------------
// The process

gboolean on_exit_signal(gpointer data)
{
    int number = GPOINTER_TO_INT(data);
    if (auto c = core()) {
        QLOG(support::log::Level::Info, LOG_TARGET, "{} received; exiting", number == SIGINT ? "SIGINT" : "SIGTERM");
        shell::request_exit(*c, 0);
    }
    return G_SOURCE_CONTINUE;
}

void run_loop()
{
    for (int number : { SIGINT, SIGTERM })
        BACKEND.signal_sources.push_back(g_unix_signal_add(number, on_exit_signal, GINT_TO_POINTER(number)));
    g_main_loop_run(BACKEND.loop);
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(BACKEND.mutex);
        BACKEND.ended = true;
        dropped.swap(BACKEND.tasks);
    }
    dropped.clear();  // whoever waits on them learns that the loop has ended
    for (guint source : BACKEND.signal_sources)
        g_source_remove(source);
    BACKEND.signal_sources.clear();
    for (auto& [id, t] : BACKEND.trays)
        drop_tray(*t);
    // Off the screen at once; the process ends right after.
    for (auto& [label, w] : BACKEND.windows) {
        if (w->pending_show) {
            g_source_remove(w->pending_show);
            w->pending_show = 0;
        }
        gtk_widget_hide(w->window);
    }
    GdkDisplay* display = gdk_display_get_default();
    if (display)
        gdk_display_flush(display);
}

void quit_loop()
{
    {
        std::lock_guard lock(BACKEND.mutex);
        BACKEND.ended = true;
    }
    if (BACKEND.loop)
        g_main_loop_quit(BACKEND.loop);
}

Result<std::filesystem::path> resource_dir()
{
    auto exe = platform::current_exe();
    if (!exe)
        return fail("the running program's path is unknown");
    auto dir = std::filesystem::path(*exe).parent_path().parent_path() / "resources";
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec))
        return fail(fmt::format("no resource folder at {}", dir.native()));
    return dir;
}

Result<void> restart(std::filesystem::path const& executable)
{
    std::fflush(stdout);
    std::fflush(stderr);
    // Nothing of this process may leak into the next one: its files close at exec.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    std::string program = executable.native();
    char* argv[] = { program.data(), nullptr };
    ::execv(program.c_str(), argv);
    return fail(support::os_error(errno));
}

void start_logging(Context const& context)
{
    support::log::configure({ .to_stdout = true, .file_path = support::log::default_file_path(context.identifier, context.product_name), .max_level = support::log::Level::Info });
}

void set_default_icon(Context const& context)
{
    constexpr int side = 32;
    if (context.default_window_icon.size() != side * side * 4)
        return;
    auto* pixels = new std::vector<uint8_t>(context.default_window_icon);
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(pixels->data(), GDK_COLORSPACE_RGB, TRUE, 8, side, side, side * 4,
        [](guchar*, gpointer data) { delete static_cast<std::vector<uint8_t>*>(data); }, pixels);
    gtk_window_set_default_icon(pixbuf);
    g_object_unref(pixbuf);
}

std::filesystem::path user_dir(char const* (*base)(), std::string const& identifier)
{
    return std::filesystem::path(base()) / identifier / "webview";
}

// Clears what an application that has ended left behind, so that another can be built.
void forget_application()
{
    for (auto& [label, w] : BACKEND.windows) {
        g_signal_handlers_disconnect_by_data(w->content, w.get());
        g_signal_handlers_disconnect_by_data(w->view, w.get());
        g_signal_handlers_disconnect_by_data(w->overlay, w.get());
        g_signal_handlers_disconnect_by_data(w->window, w.get());
        gtk_widget_destroy(w->window);
    }
    BACKEND.windows.clear();
    for (auto& [id, t] : BACKEND.trays) {
        drop_tray(*t);
        if (t->menu)
            g_object_unref(t->menu);
    }
    BACKEND.trays.clear();
    BACKEND.host = TrayHost::Absent;
    if (BACKEND.settings_bus) {
        g_dbus_connection_signal_unsubscribe(BACKEND.settings_bus, BACKEND.settings_subscription);
        g_object_unref(BACKEND.settings_bus);
        BACKEND.settings_bus = nullptr;
    }
    g_main_loop_unref(BACKEND.loop);
    BACKEND.loop = nullptr;
    BACKEND.core.reset();
}

Driver make_driver()
{
    Driver d;
    d.post = post;
    d.on_main_thread = [] { return std::this_thread::get_id() == BACKEND.main_thread; };
    d.loop = run_loop;
    d.quit = quit_loop;
    d.start_logging = start_logging;
    d.resource_dir = resource_dir;
    d.restart = restart;
    d.build_window = build_window;
    d.has_window = [](std::string const& label) { return find(label) != nullptr; };
    d.window_action = window_action;
    d.window_query = window_query;
    d.scale_factor = [](std::string const& label) -> Result<double> {
        WindowRec* w = find(label);
        if (!w)
            return fail(missing(label).error());
        return scale_of(*w);
    };
    d.inner_size = [](std::string const& label) -> Result<PhysicalSize> {
        WindowRec* w = find(label);
        if (!w)
            return fail(missing(label).error());
        return live_size(*w);
    };
    d.outer_position = [](std::string const& label) -> Result<PhysicalPosition> {
        WindowRec* w = find(label);
        if (!w)
            return fail(missing(label).error());
        return live_position(*w);
    };
    d.set_inner_size = set_inner_size;
    d.set_outer_position = set_outer_position;
    d.eval = [](std::string const& label, std::string const& script) -> Result<void> {
        WindowRec* w = find(label);
        if (!w)
            return missing(label);
        webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
            nullptr, nullptr);
        return {};
    };
    d.navigate = [](std::string const& label, PageAddress const& page) -> Result<void> {
        WindowRec* w = find(label);
        if (!w)
            return missing(label);
        if (page.kind == PageAddress::Kind::External && page.value.find(':') == std::string::npos)
            return fail(fmt::format("not an absolute URL: {}", page.value));
        std::string url = page_url(page);
        webkit_web_view_load_uri(w->view, url.c_str());
        return {};
    };
    // Linux desktops have no "hide application" command to undo.
    d.show_app = []() -> Result<void> { return {}; };
    d.screens = screens;
    d.build_tray = build_tray;
    d.has_tray = [](std::string const& id) { return find_tray(id) != nullptr; };
    d.set_tray_icon = [](std::string const& id, std::span<uint8_t const> png) -> Result<void> {
        TrayRec* t = find_tray(id);
        if (!t)
            return fail(fmt::format("tray icon {} not found", id));
        return apply_tray_icon(*t, png);
    };
    // Template pictures are a macOS menu-bar notion: every Linux tray shows colours as they are.
    d.set_tray_template = [](std::string const& id, AsTemplate) -> Result<void> {
        if (!find_tray(id))
            return fail(fmt::format("tray icon {} not found", id));
        return {};
    };
    d.set_tray_visible = [](std::string const& id, Visibility visibility) -> Result<void> {
        TrayRec* t = find_tray(id);
        if (!t)
            return fail(fmt::format("tray icon {} not found", id));
        t->visible = visibility == Visibility::Visible;
        if (t->indicator)
            app_indicator_set_status(t->indicator, t->visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        if (t->status)
            gtk_status_icon_set_visible(t->status, t->visible);
        G_GNUC_END_IGNORE_DEPRECATIONS
        return {};
    };
    d.deliver = deliver;
    d.plugin_command = plugin_command;
    return d;
}

}

// ---------------------------------------------------------------------------------------------

std::string page_url(PageAddress const& page)
{
    if (page.kind == PageAddress::Kind::External)
        return page.value;
    std::string_view path = page.value;
    while (path.starts_with('/'))
        path.remove_prefix(1);
    return fmt::format("{}/{}", APP_ORIGIN, path);
}

Origin origin_of(std::string_view uri)
{
    // The scheme is compared without regard to case, as URL schemes are.
    std::string_view scheme = APP_SCHEME;
    if (uri.size() > scheme.size() && uri[scheme.size()] == ':') {
        bool same = true;
        for (size_t i = 0; i < scheme.size(); ++i)
            same = same && std::tolower(static_cast<unsigned char>(uri[i])) == scheme[i];
        if (same)
            return Origin::local();
    }
    return Origin::remote(std::string(uri));
}

ButtonLayout button_layout(std::string_view decoration_layout)
{
    ButtonLayout layout;
    size_t colon = decoration_layout.find(':');
    auto side = [](std::string_view text, std::vector<std::string>& out) {
        while (!text.empty()) {
            size_t comma = text.find(',');
            std::string_view name = text.substr(0, comma);
            while (!name.empty() && name.front() == ' ')
                name.remove_prefix(1);
            while (!name.empty() && name.back() == ' ')
                name.remove_suffix(1);
            if ((name == "minimize" || name == "maximize" || name == "close")
                && std::find(out.begin(), out.end(), name) == out.end())
                out.emplace_back(name);
            if (comma == std::string_view::npos)
                break;
            text.remove_prefix(comma + 1);
        }
    };
    if (colon == std::string_view::npos) {
        side(decoration_layout, layout.left);
    } else {
        side(decoration_layout.substr(0, colon), layout.left);
        side(decoration_layout.substr(colon + 1), layout.right);
    }
    return layout;
}

std::string reply_text(Json const& id, Reply const& reply)
{
    Json out = Json::object();
    out["id"] = id;
    out["ok"] = reply.has_value();
    if (reply)
        out["value"] = *reply;
    else
        out["error"] = reply.error();
    return json_text(out);
}

std::string delivery_script(std::string_view event, Json const& payload, std::vector<uint64_t> const& listeners)
{
    Json message = Json::object();
    message["event"] = std::string(event);
    message["payload"] = payload;
    message["ids"] = listeners;
    // The message travels as text; as a JSON string literal it is also a valid script literal.
    return fmt::format("window.__quenmarkDeliver && window.__quenmarkDeliver({});", json_text(Json(json_text(message))));
}

TrayHost tray_host()
{
    return BACKEND.host;
}

}

// The backend this program is linked with.
namespace shell {

Result<App> build(Builder builder, Context context)
{
    using gtk::BACKEND;
    if (BACKEND.loop) {
        {
            std::lock_guard lock(BACKEND.mutex);
            if (!BACKEND.ended)
                return fail("a GTK application is running in this process already");
        }
        gtk::forget_application();
    }
    // Window classes, the desktop entry and the web view's data are all named by the identifier.
    static bool named = false;
    if (!named) {
        named = true;
        g_set_prgname(context.identifier.c_str());
        g_set_application_name(context.product_name.c_str());
    }
    if (!gtk_init_check(nullptr, nullptr))
        return fail("cannot open a display: set DISPLAY (X11) or WAYLAND_DISPLAY, or run under xvfb-run -a");
    // The window class the desktop entry names (StartupWMClass); GTK sets its own while it starts.
    gdk_set_program_class(context.product_name.c_str());
    BACKEND.main_thread = std::this_thread::get_id();
    GdkDisplay* display = gdk_display_get_default();
    BACKEND.wayland = display && std::string_view(G_OBJECT_TYPE_NAME(display)) == "GdkWaylandDisplay";

    if (!BACKEND.web_context) {
        // The web view's storage and cache, apart from the launcher's own files.
        std::string data_dir = gtk::user_dir(g_get_user_data_dir, context.identifier).native();
        std::string cache_dir = gtk::user_dir(g_get_user_cache_dir, context.identifier).native();
        WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
            "base-cache-directory", cache_dir.c_str(), nullptr);
        BACKEND.web_context = webkit_web_context_new_with_website_data_manager(data);
        g_object_unref(data);
        std::string scheme(gtk::APP_SCHEME);
        webkit_web_context_register_uri_scheme(BACKEND.web_context, scheme.c_str(), gtk::serve_app_page, nullptr, nullptr);
        // Local: pages of other schemes can neither load nor navigate to the launcher's own pages.
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(BACKEND.web_context);
        webkit_security_manager_register_uri_scheme_as_local(security, scheme.c_str());
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    }
    gtk::set_default_icon(context);
    gtk::follow_color_scheme();

    BACKEND.loop = g_main_loop_new(nullptr, FALSE);
    {
        std::lock_guard lock(BACKEND.mutex);
        BACKEND.ended = false;
    }
    auto app = start(std::move(builder), std::move(context), gtk::make_driver());
    if (!app)
        return app;
    BACKEND.core = app->core();
    return app;
}

}
