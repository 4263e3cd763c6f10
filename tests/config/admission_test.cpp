#include "config/permissions.hpp"
#include "expected_table.hpp"

#include <gtest/gtest.h>

#include <set>

namespace {

using config::CallingPage;

config::PermissionAuthority const& authority()
{
    static config::PermissionAuthority const built = [] {
        auto result = config::application_authority();
        if (!result)
            throw std::runtime_error(result.error());
        return std::move(*result);
    }();
    return built;
}

bool admitted(std::string_view key, CallingPage page, std::string_view window = "main")
{
    auto result = config::admit(authority(), { key, window, window, page });
    if (!result) {
        EXPECT_EQ(result.error(), "Command " + std::string(key) + " not allowed by ACL");
    }
    return result.has_value();
}

enum class Caller { Local, Engine, Dev, EngineAsIp, EngineOverHttps, LocalhostOnDevPort };

struct CallerCase {
    Caller caller;
    CallingPage page;
};

CallerCase const CALLERS[] = {
    { Caller::Local, CallingPage::local() },
    { Caller::Engine, CallingPage::remote("http://localhost:47241/any/path?q#f") },
    { Caller::Dev, CallingPage::remote("http://127.0.0.1:47220") },
    { Caller::EngineAsIp, CallingPage::remote("http://127.0.0.1:47241") },
    { Caller::EngineOverHttps, CallingPage::remote("https://localhost:47241") },
    { Caller::LocalhostOnDevPort, CallingPage::remote("http://localhost:47220") },
};

bool granted(expected::Form form, Caller caller)
{
    if (caller == Caller::Local)
        return true;
    return form == expected::Form::EveryOrigin && (caller == Caller::Engine || caller == Caller::Dev);
}

// Every command key of the catalogue that the table leaves out, plus keys no group has.
std::vector<std::string> refused_keys()
{
    std::set<std::string> granted_keys;
    for (auto const& entry : expected::TABLE)
        granted_keys.emplace(entry.key);
    std::vector<std::string> keys;
    for (auto const& [group_id, group] : authority().catalogue) {
        for (auto const& [id, permission] : group.permissions) {
            for (auto const& command : permission.allow) {
                auto key = config::command_key(group_id, command);
                if (!granted_keys.contains(key))
                    keys.push_back(key);
            }
        }
    }
    for (std::string junk : { "", "plugin:", "plugin:|", "launcher", "plugin:window|", "plugin:window|*", "*",
                              "plugin:app|tauri_version", "plugin:__app__|launcher_status" })
        keys.push_back(junk);
    return keys;
}

TEST(Admission, EveryKeyFromEveryCallerMatchesTheGrants)
{
    std::size_t checked = 0;
    for (auto const& entry : expected::TABLE) {
        for (auto const& c : CALLERS) {
            EXPECT_EQ(admitted(entry.key, c.page), granted(entry.form, c.caller))
                << entry.key << " from " << (c.page.kind == CallingPage::Kind::Local ? "local" : c.page.url);
            ++checked;
        }
    }
    auto refused = refused_keys();
    // the catalogue's 194 commands less the 118 granted, and the junk keys
    EXPECT_EQ(refused.size(), 194u - 118u + 9u);
    for (auto const& key : refused) {
        for (auto const& c : CALLERS) {
            EXPECT_FALSE(admitted(key, c.page)) << key;
            ++checked;
        }
    }
    EXPECT_EQ(checked, (118u + refused.size()) * 6u);
}

TEST(Admission, ServicesAndWindowShapingStayClosedToEveryPage)
{
    for (std::string_view key :
         { "plugin:log|log", "plugin:updater|check", "plugin:updater|download", "plugin:updater|install",
           "plugin:updater|download_and_install", "plugin:window|create", "plugin:window|close",
           "plugin:window|show", "plugin:window|hide", "plugin:window|set_size", "plugin:window|set_position",
           "plugin:webview|create_webview", "plugin:webview|webview_close", "plugin:webview|set_webview_size",
           "plugin:webview|set_webview_position", "plugin:app|exit" }) {
        for (auto const& c : CALLERS)
            EXPECT_FALSE(admitted(key, c.page)) << key;
    }
    // The drag strip's two calls and the status subscription work on the launcher page.
    for (std::string_view key :
         { "plugin:window|start_dragging", "plugin:window|internal_toggle_maximize", "plugin:event|listen" })
        EXPECT_TRUE(admitted(key, CallingPage::local())) << key;
}

TEST(Admission, WindowAndWebViewLabelsDoNotChangeTheOutcome)
{
    for (std::string_view label : { "main", "mainx", "other", "", "*", "M\xc3\xa4in" }) {
        EXPECT_TRUE(admitted("launcher_status", CallingPage::local(), label)) << label;
        EXPECT_TRUE(admitted("ota_status", CallingPage::remote("http://localhost:47241/"), label)) << label;
        EXPECT_FALSE(admitted("launcher_status", CallingPage::remote("http://localhost:47241/"), label)) << label;
    }
}

TEST(Admission, BadInputIsRefusedUnlessReallyGranted)
{
    auto local = CallingPage::local();
    auto remote = [](std::string_view url) { return CallingPage::remote(url); };
    struct Case {
        std::string_view key;
        CallingPage page;
        bool admitted;
    };
    Case const cases[] = {
        // keys: byte for byte
        { "launcher_status", local, true },
        { "Launcher_status", local, false },
        { "LAUNCHER_STATUS", local, false },
        { "launcher_status ", local, false },
        { " launcher_status", local, false },
        { "launcher_status\n", local, false },
        { std::string_view("launcher_status\0", 16), local, false },
        { "launcher-status", local, false },
        { "plugin:Window|start_dragging", local, false },
        { "plugin:window|start_dragging ", local, false },
        { "PLUGIN:window|start_dragging", local, false },
        { "plugin:window|Start_Dragging", local, false },
        { "plugin:launcher|launcher_status", local, false },
        { "plugin:fs|read_file", local, false },
        { "plugin:shell|execute", local, false },
        { "plugin:core|default", local, false },
        { "plugin:updater|install", local, false },
        { "plugin:log|log", local, false },
        // the engine's origin, written as a web engine reports it
        { "ota_status", remote("http://localhost:47241"), true },
        { "ota_status", remote("http://localhost:47241/"), true },
        { "ota_status", remote("http://localhost:47241/deep/path/index.html?a=1&b=2#frag"), true },
        { "ota_status", remote("http://localhost:47241?q"), true },
        { "ota_status", remote("http://localhost:47241#f"), true },
        { "ota_status", remote("http://127.0.0.1:47220/dev/page"), true },
        // ... and every way of writing something else
        { "ota_status", remote("http://user@localhost:47241/"), false },
        { "ota_status", remote("http://user:secret@localhost:47241/"), false },
        { "ota_status", remote("http://localhost:47241@evil.example/"), false },
        { "ota_status", remote("http://evil.example/#@localhost:47241"), false },
        { "ota_status", remote("http://evil.example/?http://localhost:47241"), false },
        { "ota_status", remote("http://localhost:47241.evil.example/"), false },
        { "ota_status", remote("http://%6cocalhost:47241/"), false },
        { "ota_status", remote("http://localhost%2e:47241/"), false },
        { "ota_status", remote("http://%31%32%37.0.0.1:47220/"), false },
        { "ota_status", remote("http://0x7f.1:47220/"), false },
        { "ota_status", remote("http://127.1:47220/"), false },
        { "ota_status", remote("http://[::1]:47241/"), false },
        { "ota_status", remote("http://[::ffff:127.0.0.1]:47220/"), false },
        { "ota_status", remote("http://[0:0:0:0:0:0:0:1]:47241/"), false },
        { "ota_status", remote("http://localhost.:47241/"), false },
        { "ota_status", remote("http://LOCALHOST:47241/"), false },
        { "ota_status", remote("HTTP://localhost:47241/"), false },
        { "ota_status", remote("http://localhost:047241/"), false },
        { "ota_status", remote("http://127.0.0.1:047220/"), false },
        { "ota_status", remote("http://localhost:47241:47241/"), false },
        { "ota_status", remote("http://localhost/"), false },
        { "ota_status", remote("http://localhost:80/"), false },
        { "ota_status", remote("http:localhost:47241/"), false },
        { "ota_status", remote("http:/localhost:47241/"), false },
        { "ota_status", remote(" http://localhost:47241/"), false },
        { "ota_status", remote(std::string_view("http://localhost:47241/\0", 24)), false },
        { "ota_status", remote("ws://localhost:47241/"), false },
        { "ota_status", remote("data:text/html,<script>1</script>"), false },
        { "ota_status", remote("data:text/html;base64,PHA+aGk8L3A+"), false },
        { "ota_status", remote("file:///tmp/index.html"), false },
        { "ota_status", remote("file://localhost/tmp/index.html"), false },
        { "ota_status", remote("about:blank"), false },
        { "ota_status", remote("blob:http://localhost:47241/0b1e"), false },
        { "ota_status", remote(""), false },
        // a remote page never counts as local, whatever its address
        { "launcher_status", remote("http://localhost:47241/index.html"), false },
        { "launcher_status", remote("http://127.0.0.1:47220/index.html"), false },
        { "launcher_retry", remote("file:///index.html"), false },
        { "launcher_status", remote("data:text/html,"), false },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(admitted(c.key, c.page), c.admitted)
            << "key \"" << c.key << "\" from " << (c.page.kind == CallingPage::Kind::Local ? "local" : c.page.url);
    }
}

TEST(Admission, RefusalNamesTheKeyExactlyAsSent)
{
    auto result = config::admit(authority(), { "launcher_status", "main", "main",
                                                CallingPage::remote("http://localhost:47241/") });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Command launcher_status not allowed by ACL");
    result = config::admit(authority(), { "Plugin:Log|log ", "main", "main", CallingPage::local() });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Command Plugin:Log|log  not allowed by ACL");
}

config::PermissionAuthority fixture(config::AppGroup app_group)
{
    config::Catalogue catalogue;
    auto& app = catalogue[std::string(config::APP_GROUP)];
    app.permissions["allow-ping"] = { .identifier = "allow-ping", .allow = { "ping" } };
    app.permissions["deny-ping"] = { .identifier = "deny-ping", .deny = { "ping" } };
    auto& window = catalogue["core:window"];
    window.permissions["allow-title"] = { .identifier = "allow-title", .allow = { "title" } };
    std::vector<config::Capability> caps = {
        { .identifier = "everywhere",
          .local = config::LocalPages::Granted,
          .remote_urls = { "https://app.example" },
          .windows = { "*" },
          .webviews = {},
          .permissions = { "allow-ping", "core:window:allow-title" } },
        { .identifier = "not-from-the-web",
          .local = config::LocalPages::NotGranted,
          .remote_urls = { "https://app.example" },
          .windows = { "settings*" },
          .webviews = {},
          .permissions = { "deny-ping" } },
    };
    auto built = config::build_authority(std::move(catalogue), caps);
    EXPECT_TRUE(built) << built.error();
    built->app_group = app_group;
    return std::move(*built);
}

TEST(Admission, DenialsWinForTheContextsTheyName)
{
    auto auth = fixture(config::AppGroup::Defined);
    auto web = CallingPage::remote("https://app.example/x");
    EXPECT_TRUE(config::admit(auth, { "ping", "main", "", web }));
    EXPECT_FALSE(config::admit(auth, { "ping", "settings", "", web }));
    EXPECT_FALSE(config::admit(auth, { "ping", "settings-2", "", web }));
    EXPECT_TRUE(config::admit(auth, { "ping", "settings", "", CallingPage::local() }));
    EXPECT_TRUE(config::admit(auth, { "ping", "xsettings", "", web }));
}

TEST(Admission, WithoutAnApplicationGroupOnlyShellCommandsAreChecked)
{
    auto auth = fixture(config::AppGroup::Undefined);
    auto elsewhere = CallingPage::remote("https://other.example/");
    EXPECT_TRUE(config::admit(auth, { "anything", "main", "", elsewhere }));
    EXPECT_FALSE(config::admit(auth, { "plugin:window|title", "main", "", elsewhere }));
    EXPECT_TRUE(config::admit(auth, { "plugin:window|title", "main", "", CallingPage::local() }));
}

TEST(LabelPattern, MatchesLikeAShellGlob)
{
    struct Case {
        std::string_view pattern;
        std::string_view label;
        bool matches;
    };
    Case const cases[] = {
        { "*", "", true },          { "*", "main", true },        { "main", "main", true },
        { "main", "mainx", false }, { "main", "Main", false },    { "main*", "main-2", true },
        { "*-2", "main-2", true },  { "a*b*c", "aXbYc", true },   { "a*b*c", "aXbY", false },
        { "**", "x", true },        { "a*a*a*a*b", std::string_view("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"), false },
    };
    for (auto const& c : cases) {
        auto pattern = config::parse_label_pattern(c.pattern);
        ASSERT_TRUE(pattern);
        EXPECT_EQ(config::matches(*pattern, c.label), c.matches) << c.pattern << " ~ " << c.label;
    }
    EXPECT_FALSE(config::parse_label_pattern(""));
}

}
