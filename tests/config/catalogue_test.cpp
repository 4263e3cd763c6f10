#include "config/catalogue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace {

using config::APP_GROUP;

// The commands a group's default set allows, in the set's order.
std::vector<std::string> default_commands(config::PermissionGroup const& group)
{
    std::vector<std::string> commands;
    for (std::string const& member : group.default_set->members) {
        auto const& permission = group.permissions.at(member);
        commands.push_back(permission.allow.at(0));
    }
    return commands;
}

std::set<std::string> commands_of(config::PermissionGroup const& group)
{
    std::set<std::string> commands;
    for (auto const& [id, permission] : group.permissions) {
        for (auto const& command : permission.allow)
            commands.insert(command);
        for (auto const& command : permission.deny)
            commands.insert(command);
    }
    return commands;
}

TEST(Catalogue, HoldsFourteenGroupsWith388Permissions)
{
    auto catalogue = config::build_catalogue();
    std::vector<std::string> keys;
    std::size_t permissions = 0;
    for (auto const& [key, group] : catalogue) {
        keys.push_back(key);
        permissions += group.permissions.size();
    }
    EXPECT_EQ(keys, (std::vector<std::string> { std::string(APP_GROUP), "core", "core:app", "core:event", "core:image",
                                                "core:menu", "core:path", "core:resources", "core:tray", "core:webview",
                                                "core:window", "log", "notification", "updater" }));
    EXPECT_EQ(permissions, 388u);

    struct Count {
        std::string_view group;
        std::size_t commands;
    };
    Count const counts[] = {
        { APP_GROUP, 7 },         { "core", 0 },          { "core:app", 16 },   { "core:event", 4 },
        { "core:image", 5 },      { "core:menu", 22 },    { "core:path", 8 },   { "core:resources", 1 },
        { "core:tray", 12 },      { "core:webview", 18 }, { "core:window", 79 }, { "log", 1 },
        { "notification", 17 },   { "updater", 4 },
    };
    for (auto const& c : counts) {
        auto const& group = catalogue.at(std::string(c.group));
        EXPECT_EQ(commands_of(group).size(), c.commands) << c.group;
        EXPECT_EQ(group.permissions.size(), 2 * c.commands) << c.group;
    }
}

TEST(Catalogue, EveryPermissionFollowsTheNamingRule)
{
    auto catalogue = config::build_catalogue();
    for (auto const& [key, group] : catalogue) {
        EXPECT_TRUE(group.sets.empty()) << key;
        EXPECT_FALSE(group.scope_schema) << key;
        for (std::string const& command : commands_of(group)) {
            auto allow = group.permissions.find(config::allow_permission(command));
            auto deny = group.permissions.find(config::deny_permission(command));
            ASSERT_NE(allow, group.permissions.end()) << key << " " << command;
            ASSERT_NE(deny, group.permissions.end()) << key << " " << command;
            EXPECT_EQ(allow->second.allow, std::vector<std::string> { command });
            EXPECT_TRUE(allow->second.deny.empty());
            EXPECT_EQ(deny->second.deny, std::vector<std::string> { command });
            EXPECT_TRUE(deny->second.allow.empty());
        }
        for (auto const& [id, permission] : group.permissions) {
            EXPECT_EQ(permission.identifier, id);
            EXPECT_EQ(permission.allow.size() + permission.deny.size(), 1u) << id;
            EXPECT_FALSE(permission.description);
            EXPECT_FALSE(permission.scope_allow);
            EXPECT_FALSE(permission.scope_deny);
            EXPECT_FALSE(permission.platforms);
            EXPECT_FALSE(permission.version);
        }
    }
    EXPECT_EQ(config::allow_permission("close"), "allow-close");
    EXPECT_EQ(config::allow_permission("set_icon_with_as_template"), "allow-set-icon-with-as-template");
    EXPECT_EQ(config::deny_permission("set_webview_zoom"), "deny-set-webview-zoom");
}

TEST(Catalogue, LauncherGroupHasItsSevenCommandsAndNoDefaultSet)
{
    auto catalogue = config::build_catalogue();
    auto const& app = catalogue.at(std::string(APP_GROUP));
    EXPECT_FALSE(app.default_set);
    EXPECT_FALSE(app.permissions.contains("default"));
    EXPECT_EQ(commands_of(app),
              (std::set<std::string> { "app_update_ready", "apply_pending_update", "launcher_retry", "launcher_status",
                                       "ota_status", "pending_update", "restart_to_update" }));
    EXPECT_EQ(app.permissions.at("allow-launcher-status").allow, std::vector<std::string> { "launcher_status" });
    EXPECT_EQ(app.permissions.at("deny-restart-to-update").deny, std::vector<std::string> { "restart_to_update" });
}

TEST(Catalogue, CoreGathersTheNineDefaultSets)
{
    auto catalogue = config::build_catalogue();
    auto const& core = catalogue.at("core");
    EXPECT_TRUE(core.permissions.empty());
    ASSERT_TRUE(core.default_set);
    EXPECT_EQ(core.default_set->identifier, "default");
    EXPECT_EQ(core.default_set->description, "");
    EXPECT_EQ(core.default_set->members,
              (std::vector<std::string> { "core:path:default", "core:event:default", "core:window:default",
                                          "core:webview:default", "core:app:default", "core:image:default",
                                          "core:resources:default", "core:menu:default", "core:tray:default" }));
}

TEST(Catalogue, DefaultSetsAllowTheseCommandsInThisOrder)
{
    auto catalogue = config::build_catalogue();
    struct Case {
        std::string_view group;
        std::vector<std::string> commands;
    };
    Case const cases[] = {
        { "core:app",
          { "version", "name", "toolkit_version", "identifier", "bundle_type", "register_listener", "remove_listener",
            "supports_multiple_windows" } },
        { "core:event", { "listen", "unlisten", "emit", "emit_to" } },
        { "core:image", { "new", "from_bytes", "from_path", "rgba", "size" } },
        { "core:menu",
          { "new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup", "create_default",
            "set_as_app_menu", "set_as_window_menu", "text", "set_text", "is_enabled", "set_enabled", "set_accelerator",
            "set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp", "is_checked", "set_checked", "set_icon" } },
        { "core:path",
          { "resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute" } },
        { "core:resources", { "close" } },
        { "core:tray",
          { "new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title", "set_visible",
            "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template", "set_show_menu_on_left_click" } },
        { "core:webview", { "get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools" } },
        { "core:window",
          { "get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size", "outer_size",
            "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated", "is_resizable",
            "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled", "title", "current_monitor",
            "primary_monitor", "monitor_from_point", "available_monitors", "cursor_position", "theme",
            "is_always_on_top", "activity_name", "scene_identifier", "internal_toggle_maximize" } },
        { "log", { "log" } },
        { "notification",
          { "is_permission_granted", "request_permission", "notify", "register_action_types", "register_listener",
            "remove_listener", "cancel", "get_pending", "remove_active", "get_active", "check_permissions", "show",
            "batch", "list_channels", "delete_channel", "create_channel", "permission_state" } },
        { "updater", { "check", "download", "install", "download_and_install" } },
    };
    for (auto const& c : cases) {
        auto const& group = catalogue.at(std::string(c.group));
        ASSERT_TRUE(group.default_set) << c.group;
        EXPECT_EQ(group.default_set->identifier, "default");
        EXPECT_EQ(group.default_set->description, "");
        EXPECT_EQ(default_commands(group), c.commands) << c.group;
    }
}

TEST(Catalogue, NoDefaultSetOpensClosesShowsHidesPlacesOrSizesAWindow)
{
    auto catalogue = config::build_catalogue();
    auto const& window = catalogue.at("core:window");
    auto const& webview = catalogue.at("core:webview");
    auto window_defaults = default_commands(window);
    auto webview_defaults = default_commands(webview);
    EXPECT_EQ(window_defaults.size(), 28u);
    EXPECT_EQ(webview_defaults.size(), 4u);

    auto in = [](std::vector<std::string> const& list, std::string_view command) {
        return std::ranges::find(list, command) != list.end();
    };
    for (std::string_view command :
         { "create", "close", "destroy", "show", "hide", "center", "set_size", "set_position", "set_min_size",
           "set_max_size", "set_size_constraints", "maximize", "unmaximize", "toggle_maximize", "minimize",
           "unminimize", "set_fullscreen", "set_simple_fullscreen", "start_resize_dragging", "start_dragging" }) {
        EXPECT_TRUE(commands_of(window).contains(std::string(command))) << command;
        EXPECT_FALSE(in(window_defaults, command)) << command;
    }
    for (std::string_view command :
         { "create_webview", "create_webview_window", "webview_close", "webview_show", "webview_hide",
           "set_webview_size", "set_webview_position", "reparent", "set_webview_zoom" }) {
        EXPECT_TRUE(commands_of(webview).contains(std::string(command))) << command;
        EXPECT_FALSE(in(webview_defaults, command)) << command;
    }
}

TEST(Catalogue, ShellVersionCommandSortsBetweenItsNeighbours)
{
    auto catalogue = config::build_catalogue();
    auto commands = commands_of(catalogue.at("core:app"));
    auto it = commands.find("toolkit_version");
    ASSERT_NE(it, commands.end());
    EXPECT_EQ(*std::prev(it), "supports_multiple_windows");
    EXPECT_EQ(*std::next(it), "version");
}

TEST(CommandKey, UsesTheLastPartOfTheGroupAndBareNamesForTheLauncher)
{
    EXPECT_EQ(config::command_key("core:window", "start_dragging"), "plugin:window|start_dragging");
    EXPECT_EQ(config::command_key("core:app", "version"), "plugin:app|version");
    EXPECT_EQ(config::command_key("notification", "notify"), "plugin:notification|notify");
    EXPECT_EQ(config::command_key(APP_GROUP, "launcher_status"), "launcher_status");
}

}
