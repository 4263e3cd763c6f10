// The permission catalogue: every permission group that pages can be granted commands from.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace config {

// The key under which the launcher's own group is stored. It cannot collide with a shell
// group, whose identifiers are plain words, and sorts before all of them.
inline constexpr std::string_view APP_GROUP = "__app__";

struct Permission {
    std::string identifier;
    std::optional<std::string> description;
    std::vector<std::string> allow;  // command names
    std::vector<std::string> deny;
    std::optional<std::vector<nlohmann::json>> scope_allow;
    std::optional<std::vector<nlohmann::json>> scope_deny;
    std::optional<std::vector<std::string>> platforms;  // none: everywhere
    std::optional<std::uint64_t> version;
};

struct PermissionSet {
    std::string identifier;
    std::string description;
    // "allow-listen" names a permission or set of the same group; "core:window:default" one of
    // the group "core:window".
    std::vector<std::string> members;
};

struct PermissionGroup {
    std::optional<PermissionSet> default_set;
    std::map<std::string, Permission, std::less<>> permissions;
    std::map<std::string, PermissionSet, std::less<>> sets;
    std::optional<nlohmann::json> scope_schema;
};

// Group identifier -> group, in byte order.
using Catalogue = std::map<std::string, PermissionGroup, std::less<>>;

// The compiled-in catalogue: the launcher's group for its seven page commands, the shell's
// command families, `core` (which gathers their default sets) and the logging, notification
// and update services.
Catalogue build_catalogue();

// "allow-" or "deny-" followed by the command with every "_" turned into "-".
std::string allow_permission(std::string_view command);
std::string deny_permission(std::string_view command);

// The key a page sends for a group's command: the bare name for the launcher's group, else
// "plugin:" + last part of the group identifier + "|" + command ("plugin:window|title").
std::string command_key(std::string_view group, std::string_view command);

}
