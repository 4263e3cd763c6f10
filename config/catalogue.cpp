/*
 * Builds the compiled-in permission catalogue from static tables. The launcher's commands go under
 * APP_GROUP, and each entry of FAMILIES goes into its own group. `core` gets only a default set
 * that points at the families' default sets. Every command yields an allow permission and a deny
 * permission, whose identifiers are the command with underscores turned into dashes. A family's
 * default set lists the allow identifiers of its `defaults` commands only. command_key gives the
 * key a page sends for a command, and the permission table is indexed by that key.
 */
#include "config/catalogue.hpp"


namespace config {

namespace {

// One group's commands as listed here. build_catalogue gives both lists allow and deny
// permissions, but only `defaults` enters the default set.
struct Family {
    // The catalogue key, for example "core:window". command_key keeps only the part after its last
    // colon, so the page sends "plugin:window|title".
    std::string_view group;
    // The commands its default set allows, in the set's order.
    std::vector<std::string_view> defaults;
    // The family's other commands, outside the default set.
    std::vector<std::string_view> others;
};

// The launcher's own page commands, stored under APP_GROUP with no default set. A capability must
// therefore name each one by its allow identifier, such as "allow-ota-status".
constexpr std::string_view APP_COMMANDS[] = {
    "app_update_ready", "apply_pending_update", "launcher_retry", "launcher_status",
    "ota_status",       "pending_update",       "restart_to_update",
};

// Commands that create, close, show or hide a window or web view, or set its size or
// position, stay out of every default set: a page may read its window's state but neither
// open, close nor reshape windows.
Family const FAMILIES[] = {
    { "core:app",
      { "version", "name", "toolkit_version", "identifier", "bundle_type", "register_listener",
        "remove_listener", "supports_multiple_windows" },
      { "app_show", "app_hide", "default_window_icon", "set_app_theme", "set_dock_visibility",
        "fetch_data_store_identifiers", "remove_data_store", "exit" } },
    { "core:event", { "listen", "unlisten", "emit", "emit_to" }, {} },
    { "core:image", { "new", "from_bytes", "from_path", "rgba", "size" }, {} },
    { "core:menu",
      { "new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup",
        "create_default", "set_as_app_menu", "set_as_window_menu", "text", "set_text", "is_enabled",
        "set_enabled", "set_accelerator", "set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp",
        "is_checked", "set_checked", "set_icon" },
      {} },
    { "core:path",
      { "resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
        "is_absolute" },
      {} },
    { "core:resources", { "close" }, {} },
    { "core:tray",
      { "new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title",
        "set_visible", "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template",
        "set_show_menu_on_left_click" },
      {} },
    { "core:webview",
      { "get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools" },
      { "set_webview_zoom", "create_webview", "create_webview_window", "webview_close", "webview_show",
        "webview_hide", "set_webview_size", "set_webview_position", "set_webview_focus",
        "set_webview_auto_resize", "set_webview_background_color", "reparent", "print",
        "clear_all_browsing_data" } },
    { "core:window",
      { "get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size",
        "outer_size", "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated",
        "is_resizable", "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled",
        "title", "current_monitor", "primary_monitor", "monitor_from_point", "available_monitors",
        "cursor_position", "theme", "is_always_on_top", "activity_name", "scene_identifier",
        "internal_toggle_maximize" },
      { // moving the window by the page's drag strip, granted on its own
        "start_dragging",
        // creating, closing, showing, hiding, placing and sizing
        "create", "close", "destroy", "show", "hide", "center", "set_size", "set_position",
        "set_min_size", "set_max_size", "set_size_constraints", "maximize", "unmaximize",
        "toggle_maximize", "minimize", "unminimize", "set_fullscreen", "set_simple_fullscreen",
        "start_resize_dragging",
        // everything else that changes a window
        "set_focus", "set_focusable", "set_resizable", "set_maximizable", "set_minimizable",
        "set_closable", "set_enabled", "set_title", "set_decorations", "set_shadow", "set_effects",
        "set_always_on_top", "set_always_on_bottom", "set_visible_on_all_workspaces",
        "set_content_protected", "set_skip_taskbar", "set_cursor_grab", "set_cursor_visible",
        "set_cursor_icon", "set_cursor_position", "set_ignore_cursor_events", "request_user_attention",
        "set_progress_bar", "set_badge_count", "set_badge_label", "set_overlay_icon", "set_icon",
        "set_title_bar_style", "set_theme", "set_background_color", "set_opacity" } },
    { "log", { "log" }, {} },
    { "notification",
      { "is_permission_granted", "request_permission", "notify", "register_action_types",
        "register_listener", "remove_listener", "cancel", "get_pending", "remove_active", "get_active",
        "check_permissions", "show", "batch", "list_channels", "delete_channel", "create_channel",
        "permission_state" },
      {} },
    { "updater", { "check", "download", "install", "download_and_install" }, {} },
};

// `core` has no commands of its own; its default set gathers these, in this order.
constexpr std::string_view CORE_DEFAULT_MEMBERS[] = {
    "core:path:default", "core:event:default",     "core:window:default",
    "core:webview:default", "core:app:default",    "core:image:default",
    "core:resources:default", "core:menu:default", "core:tray:default",
};

// Only underscores change, and every other byte is kept: "set_webview_zoom" becomes
// "set-webview-zoom".
std::string with_dashes(std::string_view command)
{
    std::string text(command);
    for (char& c : text) {
        if (c == '_')
            c = '-';
    }
    return text;
}

// "ota_status" gives "allow-ota-status" and "deny-ota-status", each naming the command as written,
// underscores included. emplace keeps an existing entry, so a command added twice to one group
// keeps its first pair.
void add_command(PermissionGroup& group, std::string_view command)
{
    Permission allow { .identifier = allow_permission(command), .allow = { std::string(command) } };
    Permission deny { .identifier = deny_permission(command), .deny = { std::string(command) } };
    group.permissions.emplace(allow.identifier, std::move(allow));
    group.permissions.emplace(deny.identifier, std::move(deny));
}

// Members keep the order given, and that is the order in which expand later visits them.
PermissionSet default_set(std::vector<std::string> members)
{
    return PermissionSet { .identifier = "default", .description = "", .members = std::move(members) };
}

}

std::string allow_permission(std::string_view command)
{
    return "allow-" + with_dashes(command);
}

std::string deny_permission(std::string_view command)
{
    return "deny-" + with_dashes(command);
}

// The command keeps its underscores, unlike permission identifiers, so keys and permission names
// spell a command differently.
std::string command_key(std::string_view group, std::string_view command)
{
    if (group == APP_GROUP)
        return std::string(command);
    // With no colon the whole group is used: ("notification", "notify") gives
    // "plugin:notification|notify", and ("core:window", "title") gives "plugin:window|title".
    auto colon = group.rfind(':');
    std::string_view name = colon == std::string_view::npos ? group : group.substr(colon + 1);
    std::string key = "plugin:";
    key.append(name).append("|").append(command);
    return key;
}

Catalogue build_catalogue()
{
    Catalogue catalogue;

    // operator[] creates the group on first use. The launcher group gets permissions but no
    // default set.
    PermissionGroup& app = catalogue[std::string(APP_GROUP)];
    for (auto command : APP_COMMANDS)
        add_command(app, command);

    // `core` receives only a default set whose members refer to other groups
    // ("core:path:default"), so its permissions map stays empty.
    std::vector<std::string> core_members(std::begin(CORE_DEFAULT_MEMBERS), std::end(CORE_DEFAULT_MEMBERS));
    catalogue["core"].default_set = default_set(std::move(core_members));

    for (Family const& family : FAMILIES) {
        PermissionGroup& group = catalogue[std::string(family.group)];
        std::vector<std::string> members;
        for (auto command : family.defaults) {
            add_command(group, command);
            // The members are allow identifiers relative to the family's group, such as
            // "allow-listen" in "core:event", and expand resolves them there.
            members.push_back(allow_permission(command));
        }
        // These commands get permissions that a capability can name one by one, such as
        // "core:window:allow-start-dragging", but no default set brings them in.
        for (auto command : family.others)
            add_command(group, command);
        group.default_set = default_set(std::move(members));
    }
    return catalogue;
}

}
