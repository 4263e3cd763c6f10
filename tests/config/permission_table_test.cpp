#include "config/permissions.hpp"
#include "expected_table.hpp"

#include <gtest/gtest.h>

namespace {

config::PermissionAuthority resolved_authority()
{
    auto built = config::application_authority();
    EXPECT_TRUE(built) << built.error();
    return std::move(*built);
}

void expect_grant(config::Grant const& grant, std::optional<std::string_view> remote, std::string const& where)
{
    ASSERT_EQ(grant.remote.has_value(), remote.has_value()) << where;
    if (remote) {
        EXPECT_EQ(grant.remote->text, *remote) << where;
    }
    ASSERT_EQ(grant.windows.size(), 1u) << where;
    EXPECT_EQ(grant.windows[0].text, "*") << where;
    EXPECT_TRUE(grant.webviews.empty()) << where;
    EXPECT_FALSE(grant.scope) << where;
}

TEST(PermissionTable, ResolvesToTheGrantedCommandsKeyForKeyAndGrantForGrant)
{
    auto resolved = resolved_authority();
    std::vector<std::string> keys;
    for (auto const& [key, grants] : resolved.allowed)
        keys.push_back(key);
    std::vector<std::string> expected_keys;
    for (auto const& entry : expected::TABLE)
        expected_keys.emplace_back(entry.key);
    ASSERT_EQ(keys, expected_keys);  // the same 118 keys, in byte order

    for (auto const& entry : expected::TABLE) {
        auto const& grants = resolved.allowed.at(std::string(entry.key));
        std::string where(entry.key);
        if (entry.form == expected::Form::LocalOnly) {
            ASSERT_EQ(grants.size(), 1u) << where;
            expect_grant(grants[0], std::nullopt, where);
        } else {
            ASSERT_EQ(grants.size(), 3u) << where;
            expect_grant(grants[0], std::nullopt, where);
            expect_grant(grants[1], "http://localhost:47241", where);
            expect_grant(grants[2], "http://127.0.0.1:47220", where);
        }
    }
}

TEST(PermissionTable, NamesTheEngineAndDevelopmentOriginsParsed)
{
    auto resolved = resolved_authority();
    auto const& grants = resolved.allowed.at("ota_status");
    ASSERT_EQ(grants.size(), 3u);
    EXPECT_EQ(grants[1].remote->scheme, "http");
    EXPECT_EQ(grants[1].remote->host, "localhost");
    EXPECT_EQ(grants[1].remote->port, 47241);
    EXPECT_EQ(grants[2].remote->host, "127.0.0.1");
    EXPECT_EQ(grants[2].remote->port, 47220);
}

TEST(PermissionTable, DeniesNothingExplicitlyAndKeepsTheCatalogueBesideIt)
{
    auto resolved = resolved_authority();
    EXPECT_TRUE(resolved.denied.empty());
    EXPECT_EQ(resolved.app_group, config::AppGroup::Defined);
    EXPECT_EQ(resolved.catalogue.size(), 14u);
    for (auto const& [key, grants] : resolved.allowed) {
        EXPECT_FALSE(grants.empty()) << key;
        EXPECT_FALSE(key.starts_with("plugin:log|")) << key;
        EXPECT_FALSE(key.starts_with("plugin:updater|")) << key;
    }
}

// A small catalogue to show how references resolve, independent of the application's own.
config::Catalogue fixture_catalogue()
{
    config::Catalogue catalogue;
    auto add = [](config::PermissionGroup& group, std::string const& command) {
        group.permissions[config::allow_permission(command)] = { .identifier = config::allow_permission(command),
                                                                  .allow = { command } };
        group.permissions[config::deny_permission(command)] = { .identifier = config::deny_permission(command),
                                                                 .deny = { command } };
    };
    auto& app = catalogue[std::string(config::APP_GROUP)];
    add(app, "ping");
    add(app, "pong");
    auto& window = catalogue["core:window"];
    add(window, "title");
    add(window, "close");
    window.default_set = config::PermissionSet { "default", "", { "allow-title" } };
    window.sets["loop"] = config::PermissionSet { "loop", "", { "loop" } };
    window.sets["outward"] = config::PermissionSet { "outward", "", { "core:window:default", "allow-close" } };
    auto& core = catalogue["core"];
    core.default_set = config::PermissionSet { "default", "", { "core:window:default" } };
    return catalogue;
}

config::Capability capability(std::vector<std::string> permissions)
{
    return config::Capability { .identifier = "test",
                                .local = config::LocalPages::Granted,
                                .remote_urls = { "https://app.example" },
                                .windows = { "*" },
                                .webviews = {},
                                .permissions = std::move(permissions) };
}

TEST(Resolution, ExpandsSetsAcrossGroupsAndSeparatesDenials)
{
    std::vector caps = { capability({ "core:default", "allow-ping", "core:window:outward", "deny-pong",
                                      "core:window:allow-title" }) };
    auto built = config::build_authority(fixture_catalogue(), caps);
    ASSERT_TRUE(built) << built.error();
    std::vector<std::string> allowed;
    for (auto const& [key, grants] : built->allowed) {
        allowed.push_back(key);
        // named three times (core:default, outward, directly), granted once per context
        EXPECT_EQ(grants.size(), 2u) << key;
    }
    EXPECT_EQ(allowed, (std::vector<std::string> { "ping", "plugin:window|close", "plugin:window|title" }));
    ASSERT_EQ(built->denied.size(), 1u);
    EXPECT_TRUE(built->denied.contains("pong"));
}

TEST(Resolution, RefusesWhatDoesNotResolve)
{
    struct Case {
        std::vector<std::string> permissions;
        std::string error;
    };
    Case const cases[] = {
        { { "allow-nothing" }, "unknown permission __app__:allow-nothing" },
        { { "core:tray:default" }, "unknown permission group core:tray in core:tray:default" },
        { { "core:window:missing" }, "unknown permission core:window:missing" },
        { { "default" }, "unknown permission __app__:default" },
        { { "core:window:loop" }, "permission set loop nests too deeply" },
    };
    for (auto const& c : cases) {
        std::vector caps = { capability(c.permissions) };
        auto built = config::build_authority(fixture_catalogue(), caps);
        ASSERT_FALSE(built) << c.error;
        EXPECT_EQ(built.error(), c.error);
    }

    auto bad_origin = capability({ "allow-ping" });
    bad_origin.remote_urls = { "http://app.example/only/here" };
    std::vector caps = { bad_origin };
    EXPECT_FALSE(config::build_authority(fixture_catalogue(), caps));

    auto nowhere = capability({ "allow-ping" });
    nowhere.local = config::LocalPages::NotGranted;
    nowhere.remote_urls = {};
    caps = { nowhere };
    EXPECT_FALSE(config::build_authority(fixture_catalogue(), caps));

    auto no_window = capability({ "allow-ping" });
    no_window.windows = {};
    caps = { no_window };
    EXPECT_FALSE(config::build_authority(fixture_catalogue(), caps));
}

}
