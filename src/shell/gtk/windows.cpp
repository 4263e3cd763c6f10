// The GTK backend's windows: each a GTK window holding one web view, first drawn off screen;
// their geometry, their events and the screens they sit on.
#include "shell/gtk/backend.hpp"

#include "support/log.hpp"

#include <algorithm>
#include <cairo-xlib.h>
#include <cmath>
#include <fmt/format.h>
#include <gdk/gdkx.h>

namespace shell::gtk::detail {

namespace {

uint32_t to_physical(double logical, double scale)
{
    double value = std::round(logical * scale);
    return value <= 0 ? 0 : value >= 4294967295.0 ? 4294967295u : static_cast<uint32_t>(value);
}

int32_t to_physical_signed(double logical, double scale)
{
    return static_cast<int32_t>(std::clamp(std::round(logical * scale), -2147483648.0, 2147483647.0));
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

void send_window_event(std::string const& label, WindowEvent& event)
{
    if (auto c = core())
        shell::window_event(*c, label, event);
}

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

// The window has drawn itself: the server's fill is no longer needed.
void drop_backdrop(WindowRec& w)
{
    if (!w.backdrop)
        return;
    if (GdkWindow* window = gtk_widget_get_window(w.window)) {
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        gdk_window_set_background_pattern(window, nullptr);
        G_GNUC_END_IGNORE_DEPRECATIONS
    }
    XFreePixmap(gdk_x11_display_get_xdisplay(gtk_widget_get_display(w.window)), std::exchange(w.backdrop, 0));
}

gboolean on_window_drawn(GtkWidget*, cairo_t*, gpointer data)
{
    drop_backdrop(*static_cast<WindowRec*>(data));
    return FALSE;
}

// An X server fills a window that maps with its background and shows that until the program
// draws, a frame or more later: with the window's first frame as its background, the window is
// never seen without its page.
void prepare_backdrop(WindowRec& w)
{
    GdkWindow* window = gtk_widget_get_window(w.window);
    if (!w.cover || w.backdrop || !window || !GDK_IS_X11_WINDOW(window))
        return;
    int scale = gdk_window_get_scale_factor(window);
    int width = gdk_window_get_width(window) * scale, height = gdk_window_get_height(window) * scale;
    if (width <= 0 || height <= 0)
        return;
    Display* display = GDK_WINDOW_XDISPLAY(window);
    GdkVisual* visual = gdk_window_get_visual(window);
    Pixmap pixmap = XCreatePixmap(display, GDK_WINDOW_XID(window), static_cast<unsigned>(width), static_cast<unsigned>(height),
        static_cast<unsigned>(gdk_visual_get_depth(visual)));
    cairo_surface_t* surface = cairo_xlib_surface_create(display, pixmap, GDK_VISUAL_XVISUAL(visual), width, height);
    cairo_surface_set_device_scale(surface, scale, scale);
    cairo_t* cr = cairo_create(surface);
    gtk_widget_draw(w.window, cr);
    cairo_destroy(cr);
    cairo_pattern_t* pattern = cairo_pattern_create_for_surface(surface);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gdk_window_set_background_pattern(window, pattern);
    G_GNUC_END_IGNORE_DEPRECATIONS
    cairo_pattern_destroy(pattern);
    cairo_surface_destroy(surface);
    w.backdrop = pixmap;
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
    if (w->cover_expiry)
        g_source_remove(w->cover_expiry);
    if (w->cover)
        cairo_surface_destroy(w->cover);
    drop_backdrop(*w);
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

// Under the view moved into its window: WebKit paints its frame of the page over it, and where
// it has none yet the view would show no page.
gboolean paint_cover(GtkWidget*, cairo_t* cr, gpointer data)
{
    auto* w = static_cast<WindowRec*>(data);
    if (w->cover && !w->stage) {
        cairo_set_source_surface(cr, w->cover, 0, 0);
        cairo_paint(cr);
    }
    return FALSE;
}

gboolean drop_cover(gpointer data)
{
    auto* w = static_cast<WindowRec*>(data);
    w->cover_expiry = 0;
    if (w->cover)
        cairo_surface_destroy(std::exchange(w->cover, nullptr));
    return G_SOURCE_REMOVE;
}

// The window maps its children before itself: its first frame is ready before the server shows it.
void on_overlay_map(GtkWidget*, gpointer data)
{
    auto* w = static_cast<WindowRec*>(data);
    if (gtk_widget_get_toplevel(w->overlay) != w->window || !w->cover)
        return;
    prepare_backdrop(*w);
    // WebKit has long drawn the page by then; the picture's memory goes.
    if (!w->cover_expiry)
        w->cover_expiry = g_timeout_add(FIRST_PAGE_LIMIT_MS, drop_cover, w);
}

gboolean on_press(GtkWidget*, GdkEventButton* event, gpointer data)
{
    // A page's drag region asks for a window drag right after the press that began it.
    auto* w = static_cast<WindowRec*>(data);
    if (event->type == GDK_BUTTON_PRESS)
        w->last_press = { event->button, event->x_root, event->y_root, event->time };
    return FALSE;
}

}

double scale_of(WindowRec const& w)
{
    int scale = w.window ? gtk_widget_get_scale_factor(w.window) : 1;
    return scale > 0 ? scale : 1;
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

// Moves the page from its off-screen stage into its window.
void unstage(WindowRec& w)
{
    if (!w.stage)
        return;
    // Moved, not unrealized and realized again: an unrealized view loses WebKit's frame of the
    // page, and a page that does not change is not drawn again, so the window would stay empty.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_widget_reparent(w.overlay, w.window);
    G_GNUC_END_IGNORE_DEPRECATIONS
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
    g_signal_connect_after(w->overlay, "map", G_CALLBACK(on_overlay_map), w);
    g_signal_connect(w->view, "draw", G_CALLBACK(paint_cover), w);
    g_signal_connect_after(w->window, "draw", G_CALLBACK(on_window_drawn), w);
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

}
