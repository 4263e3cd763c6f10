// The GTK backend's notifications for pages, through the desktop's notification service.
#include "shell/gtk/backend.hpp"

namespace shell::gtk::detail {

namespace {

// A text member of a page's arguments, or empty text when it is missing or not text. (Json's
// value() throws on a member of another type, and nothing may throw out of a page call.)
std::string text_member(Json const& object, std::string_view key)
{
    if (!object.is_object())
        return {};
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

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

}
