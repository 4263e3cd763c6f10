// The permission table and the admission check that the shell runs before every page command.
#pragma once

#include "config/catalogue.hpp"
#include "config/dev_origin.hpp"
#include "config/url.hpp"
#include "support/result.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace config {

// The pages granted besides the launcher's own: the engine server's (identity::engine_address)
// and the development server's (DEV_ORIGIN).

// A pattern over window or web-view labels: "*" matches any run of bytes, every other byte
// only itself.
struct LabelPattern {
    std::string text;
};
Result<LabelPattern> parse_label_pattern(std::string_view text);
bool matches(LabelPattern const& pattern, std::string_view label);

// One calling context in which a command may be called.
struct Grant {
    // None: local pages (served by the shell from the launcher's assets); else the pages
    // whose address lies on this origin.
    std::optional<UrlPattern> remote;
    std::vector<LabelPattern> windows;
    std::vector<LabelPattern> webviews;
    std::optional<std::uint64_t> scope;  // key into the command scopes; there are none

    bool operator==(Grant const& other) const;
};

// Command key -> its grants (never empty), keys in byte order.
using PermissionTable = std::map<std::string, std::vector<Grant>, std::less<>>;

// Whether the application defines a permission group of its own. When it does, the
// launcher's bare-named commands are checked like the shell's "plugin:" commands.
enum class AppGroup { Undefined, Defined };

struct PermissionAuthority {
    Catalogue catalogue;
    PermissionTable allowed;
    PermissionTable denied;
    AppGroup app_group { AppGroup::Defined };
    // No command scopes and no global scopes: no grant refers to one.
};

enum class LocalPages { Granted, NotGranted };

// A grant as the application writes it: permission references, resolved against the
// catalogue into table entries. A bare reference names the launcher's own group.
struct Capability {
    std::string identifier;
    LocalPages local { LocalPages::NotGranted };
    std::vector<std::string> remote_urls;
    std::vector<std::string> windows;
    std::vector<std::string> webviews;
    std::vector<std::string> permissions;
};

// The application's two grants: what every page may call, and what only the launcher page may.
std::vector<Capability> application_capabilities();

// Resolves the capabilities against the catalogue: every command an allow- permission names
// (a set brings all its members) gets one grant per calling context, local first, then each
// remote origin in order; deny- permissions fill the denied table the same way. Every pattern
// is parsed here; an unknown reference or a pattern that does not parse fails the build.
Result<PermissionAuthority> build_authority(Catalogue catalogue, std::span<Capability const> capabilities);

// build_authority(build_catalogue(), application_capabilities()).
Result<PermissionAuthority> application_authority();

// The page a call comes from, as the shell sees it (never as the page claims it).
struct CallingPage {
    enum class Kind { Local, Remote };
    Kind kind { Kind::Local };
    std::string_view url;  // the page's current address when remote

    static CallingPage local() { return { Kind::Local, {} }; }
    static CallingPage remote(std::string_view url) { return { Kind::Remote, url }; }
};

struct CommandCall {
    std::string_view key;  // exactly as the page sent it
    std::string_view window;
    std::string_view webview;
    CallingPage page;
};

// Admits the call, or refuses it with "Command <key> not allowed by ACL". The shell's own
// internal commands that need no grant are the shell's to let through before it asks.
Result<void> admit(PermissionAuthority const& authority, CommandCall const& call);

}
