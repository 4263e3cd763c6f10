// The GTK backend's colour scheme: pages follow the desktop's light or dark preference.
#include "shell/gtk/backend.hpp"

#include <string_view>

namespace shell::gtk::detail {

namespace {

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

}
