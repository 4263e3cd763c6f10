// The GTK backend's tray icons: an AppIndicator for a status notifier host, a status icon for an
// XEmbed tray, or nothing where the desktop has neither.
#include "shell/gtk/backend.hpp"

#include "support/log.hpp"
#include "support/state_file.hpp"

#include <fmt/format.h>
#include <gdk/gdkx.h>

namespace shell::gtk::detail {

namespace {

// Asks the session bus whether any connection owns the StatusNotifierWatcher name. It returns
// false when there is no bus, when the call fails or gets no answer within 1000 ms, and otherwise
// returns the reply's boolean. The bus reference is released right after the call.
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

// Only an X11 display can have an XEmbed tray, so any other display returns false. The tray claims
// the selection _NET_SYSTEM_TRAY_S followed by the screen number (screen 0 gives
// _NET_SYSTEM_TRAY_S0), and a tray exists exactly when that selection has an owner.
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

// png_size checks the image first, so a malformed header is rejected before GdkPixbuf sees it.
// Closing the loader finishes decoding, so a truncated image can fail there rather than in write.
// The error text is copied before the GError is freed.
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
    // The pixbuf belongs to the loader, so the caller gets its own reference before the loader is
    // released and must unref it.
    g_object_ref(pixbuf);
    g_object_unref(loader);
    return pixbuf;
}

void on_menu_item(GtkMenuItem* item, gpointer data)
{
    auto* t = static_cast<TrayRec*>(data);
    // build_tray attaches the item id under this key. Nothing is reported when the core is gone or
    // the item carries no id.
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
    // Uses GDK's numbering: 1 is left, 2 is middle and 3 is right. Any other button (such as 8 or
    // 9) gives nullopt, and the handlers then return FALSE so GTK carries on with the event.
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
    // GTK delivers a plain press for each click and an extra 2BUTTON press on the second one, so a
    // double click reports Click, Click, DoubleClick. A triple press reports nothing but is still
    // consumed.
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
    // The menu opens on release: always for the right button, and for the left only when the tray
    // asked for it. The release is reported after the popup.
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

}

// True when some visible tray is actually displayed by a host. For an indicator, "connected" is
// read only if its class has that property; without it the indicator counts as not shown. A status
// icon counts once it is embedded. When this is false, closing the last window quits.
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

Result<void> apply_tray_icon(TrayRec& t, std::span<uint8_t const> png)
{
    // Decoding comes first, so a bad PNG leaves both kinds of icon unchanged. With no status icon
    // and no indicator, nothing else happens.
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
    // For tray "main" the serial runs 1, 2, 3 and gives main-1.png, main-2.png and so on. The
    // serial advances even when the write below fails, and in that case the indicator keeps its
    // old picture.
    auto file = t.icon_dir / (name + ".png");
    if (auto written = support::write_file_atomic(file, std::string_view(reinterpret_cast<char const*>(png.data()), png.size())); !written)
        return fail(fmt::format("tray picture {}: {}", file.native(), written.error()));
    app_indicator_set_icon_theme_path(t.indicator, t.icon_dir.c_str());
    app_indicator_set_icon_full(t.indicator, name.c_str(), t.tooltip.c_str());
    t.icon_files.push_back(file);
    // Keeps the newest file and the one before it. After main-3.png is added, main-1.png is
    // deleted, and removal errors are ignored.
    while (t.icon_files.size() > 2) {
        std::error_code ec;
        std::filesystem::remove(t.icon_files.front(), ec);
        t.icon_files.erase(t.icon_files.begin());
    }
    return {};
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
    // Checks the icon before any GTK object is made, so a bad picture fails early.
    if (auto pixbuf = decode_png(settings.icon_png); !pixbuf)
        return fail(fmt::format("tray icon {}: {}", settings.id, pixbuf.error()));
    else
        g_object_unref(*pixbuf);

    t->menu = gtk_menu_new();
    // A new menu is floating; sinking gives the record a reference of its own.
    g_object_ref_sink(t->menu);
    for (auto const& item : settings.menu) {
        GtkWidget* widget = gtk_menu_item_new_with_label(item.text.c_str());
        gtk_widget_set_sensitive(widget, item.enabled);
        // The id is copied and freed with the widget, and on_menu_item reads it back. Handlers get
        // t, which stays valid because moving the unique_ptr into BACKEND.trays does not move the
        // record.
        g_object_set_data_full(G_OBJECT(widget), "quenmark-item", g_strdup(item.id.c_str()), g_free);
        g_signal_connect(widget, "activate", G_CALLBACK(on_menu_item), t);
        gtk_menu_shell_append(GTK_MENU_SHELL(t->menu), widget);
    }
    // GTK widgets start hidden, so the items would not appear without this.
    gtk_widget_show_all(t->menu);

    // A status notifier host (KDE, GNOME with the AppIndicator extension, most panels) gets an
    // AppIndicator; a desktop with only an XEmbed tray gets a status icon, which also delivers
    // clicks; with neither there is nothing to show the icon on.
    bool sni = status_notifier_watcher();
    bool xembed = !sni && xembed_tray();
    // The host is backend-wide and is overwritten by every build_tray. XEmbed is probed only when
    // no watcher answered.
    BACKEND.host = sni ? TrayHost::StatusNotifier : xembed ? TrayHost::XEmbed : TrayHost::Absent;
    if (sni) {
        auto dir = single_instance::runtime_dir();
        if (!dir)
            return fail(fmt::format("tray icon {}: {}", settings.id, dir.error()));
        t->icon_dir = *dir / (c->context.identifier + "-tray");
        std::error_code ec;
        // Errors are ignored here; an unusable directory shows up later when apply_tray_icon fails
        // to write.
        std::filesystem::create_directories(t->icon_dir, ec);
        std::filesystem::permissions(t->icon_dir, std::filesystem::perms::owner_all, ec);
        // Created with an empty icon name. apply_tray_icon sets the real picture before the status
        // becomes active at the end, so the host is never asked to show the empty name.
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
    // An existing entry with the same id is replaced.
    BACKEND.trays[settings.id] = std::move(rec);
    return {};
}

TrayRec* find_tray(std::string const& id)
{
    auto it = BACKEND.trays.find(id);
    // Returns null for an unknown id.
    return it == BACKEND.trays.end() ? nullptr : it->second.get();
}

void drop_tray(TrayRec& t)
{
    if (t.indicator) {
        // Set to passive before release, so the host is told to hide the icon.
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
    // Deletes the pictures the host read; the menu and the record itself are left to the caller.
    for (auto const& file : t.icon_files) {
        std::error_code ec;
        std::filesystem::remove(file, ec);
    }
    t.icon_files.clear();
}

}

namespace shell::gtk {

TrayHost tray_host()
{
    return detail::BACKEND.host;
}

}
