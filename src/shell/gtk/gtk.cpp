// The GTK 3 + WebKitGTK backend of the shell: its one state in this process, the driver that
// carries the shell's operations to the files of this folder, and shell::build. Everything runs
// on the main thread (the one that built the application and runs its loop) except post() and
// deliver(), which only queue.
#include "shell/gtk/backend.hpp"

#include <cmath>
#include <cstdlib>
#include <fmt/format.h>
#include <unistd.h>

namespace shell::gtk::detail {

// Never destroyed: threads of the launcher may still post tasks while the process exits.
Backend& BACKEND = *new Backend;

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

namespace {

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

// The shell's operations on this backend.
class GtkDriver final : public Driver {
public:
    bool post(std::function<void()> task) override { return detail::post(std::move(task)); }
    bool on_main_thread() override { return std::this_thread::get_id() == BACKEND.main_thread; }
    void loop() override { run_loop(); }
    void quit() override { quit_loop(); }
    void start_logging(Context const& context) override { detail::start_logging(context); }
    Result<std::filesystem::path> resource_dir() override { return detail::resource_dir(); }
    Result<void> restart(std::filesystem::path const& executable) override { return detail::restart(executable); }

    Result<void> build_window(WindowSettings const& settings) override { return detail::build_window(settings); }
    bool has_window(std::string const& label) override { return find(label) != nullptr; }
    Result<void> window_action(std::string const& label, WindowAction action) override { return detail::window_action(label, action); }
    Result<bool> window_query(std::string const& label, WindowQuery query) override { return detail::window_query(label, query); }

    Result<double> scale_factor(std::string const& label) override
    {
        WindowRec* w = find(label);
        if (!w)
            return fail(missing(label).error());
        return scale_of(*w);
    }

    Result<PhysicalSize> inner_size(std::string const& label) override
    {
        WindowRec* w = find(label);
        if (!w)
            return fail(missing(label).error());
        return live_size(*w);
    }

    Result<PhysicalPosition> outer_position(std::string const& label) override
    {
        WindowRec* w = find(label);
        if (!w)
            return fail(missing(label).error());
        return live_position(*w);
    }

    Result<void> set_inner_size(std::string const& label, LogicalSize size) override { return detail::set_inner_size(label, size); }

    Result<void> set_outer_position(std::string const& label, LogicalPosition position) override
    {
        return detail::set_outer_position(label, position);
    }

    Result<void> eval(std::string const& label, std::string const& script) override
    {
        WindowRec* w = find(label);
        if (!w)
            return missing(label);
        webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
            nullptr, nullptr);
        return {};
    }

    Result<void> navigate(std::string const& label, PageAddress const& page) override
    {
        WindowRec* w = find(label);
        if (!w)
            return missing(label);
        if (page.kind == PageAddress::Kind::External && page.value.find(':') == std::string::npos)
            return fail(fmt::format("not an absolute URL: {}", page.value));
        std::string url = page_url(page);
        webkit_web_view_load_uri(w->view, url.c_str());
        return {};
    }

    // Linux desktops have no "hide application" command to undo.
    Result<void> show_app() override { return {}; }
    Result<std::vector<Screen>> screens() override { return detail::screens(); }

    Result<void> build_tray(TraySettings const& settings) override { return detail::build_tray(settings); }
    bool has_tray(std::string const& id) override { return find_tray(id) != nullptr; }

    Result<void> set_tray_icon(std::string const& id, std::span<uint8_t const> png) override
    {
        TrayRec* t = find_tray(id);
        if (!t)
            return fail(fmt::format("tray icon {} not found", id));
        return apply_tray_icon(*t, png);
    }

    // Template pictures are a macOS menu-bar notion: every Linux tray shows colours as they are.
    Result<void> set_tray_template(std::string const& id, AsTemplate) override
    {
        if (!find_tray(id))
            return fail(fmt::format("tray icon {} not found", id));
        return {};
    }

    Result<void> set_tray_visible(std::string const& id, Visibility visibility) override
    {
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
    }

    void deliver(Emission emission) override { detail::deliver(std::move(emission)); }
    std::optional<Reply> plugin_command(PageCall const& call) override { return detail::plugin_command(call); }
};

}

}

// The backend this program is linked with.
namespace shell {

Result<App> build(Builder builder, Context context)
{
    using gtk::detail::BACKEND;
    if (BACKEND.loop) {
        {
            std::lock_guard lock(BACKEND.mutex);
            if (!BACKEND.ended)
                return fail("a GTK application is running in this process already");
        }
        gtk::detail::forget_application();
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
        std::string data_dir = gtk::detail::user_dir(g_get_user_data_dir, context.identifier).native();
        std::string cache_dir = gtk::detail::user_dir(g_get_user_cache_dir, context.identifier).native();
        WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
            "base-cache-directory", cache_dir.c_str(), nullptr);
        BACKEND.web_context = webkit_web_context_new_with_website_data_manager(data);
        g_object_unref(data);
        std::string scheme(gtk::APP_SCHEME);
        webkit_web_context_register_uri_scheme(BACKEND.web_context, scheme.c_str(), gtk::detail::serve_app_page, nullptr, nullptr);
        // Local: pages of other schemes can neither load nor navigate to the launcher's own pages.
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(BACKEND.web_context);
        webkit_security_manager_register_uri_scheme_as_local(security, scheme.c_str());
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    }
    gtk::detail::set_default_icon(context);
    gtk::detail::follow_color_scheme();

    BACKEND.loop = g_main_loop_new(nullptr, FALSE);
    {
        std::lock_guard lock(BACKEND.mutex);
        BACKEND.ended = false;
    }
    auto app = start(std::move(builder), std::move(context), std::make_unique<gtk::detail::GtkDriver>());
    if (!app)
        return app;
    BACKEND.core = app->core();
    return app;
}

}
