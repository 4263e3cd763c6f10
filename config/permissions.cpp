/*
 * Turns the application's capabilities into two command-key tables and checks page calls against
 * them. build_authority parses each capability's label and origin patterns into grants. It then
 * expands the capability's permission references through the catalogue, turning sets recursively
 * into their members. Each command a resolved permission names receives the grants in the allowed
 * or denied table. admit looks a call's key up in both tables and checks the grants against the
 * calling page and its window and web-view labels.
 */
#include "config/permissions.hpp"

#include "identity/identity.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace config {

namespace {

// Resolving a set that names itself, directly or through others, must end.
constexpr int MAX_SET_DEPTH = 8;

// Both members point into the catalogue given to expand, so they must be used while that catalogue
// lives.
struct Resolved {
    std::string_view group;
    Permission const* permission;
};

// Appends every permission that `reference` names, read relative to `group`.
Result<void> expand(Catalogue const& catalogue, std::string_view group, std::string_view reference, int depth,
                    std::vector<Resolved>& out)
{
    // depth starts at 0 and grows by one per nested set. A chain more than eight sets deep, or a
    // set that reaches itself, therefore fails instead of recursing forever.
    if (depth > MAX_SET_DEPTH)
        return fail(fmt::format("permission set {} nests too deeply", reference));
    std::string_view identifier = reference;
    // A reference with a colon carries its group: "core:window:default" splits at the last colon
    // into group "core:window" and identifier "default". "allow-listen" has no colon and stays in
    // the current group.
    if (auto colon = reference.rfind(':'); colon != std::string_view::npos) {
        group = reference.substr(0, colon);
        identifier = reference.substr(colon + 1);
    }
    auto found_group = catalogue.find(group);
    if (found_group == catalogue.end())
        return fail(fmt::format("unknown permission group {} in {}", group, reference));
    auto const& [group_key, permissions] = *found_group;

    // A permission is tried before any set, so a permission named "default" would take precedence
    // over the default set.
    if (auto found = permissions.permissions.find(identifier); found != permissions.permissions.end()) {
        out.push_back({ group_key, &found->second });
        return {};
    }
    PermissionSet const* set = nullptr;
    if (identifier == "default" && permissions.default_set)
        set = &*permissions.default_set;
    else if (auto found = permissions.sets.find(identifier); found != permissions.sets.end())
        set = &found->second;
    if (!set)
        return fail(fmt::format("unknown permission {}:{}", group_key, identifier));
    // Members are read relative to the set's group: "allow-listen" in the default set of
    // "core:event" stays there, while "core:path:default" in `core`'s set switches group. The
    // first failing member stops the expansion.
    for (std::string const& member : set->members) {
        if (auto ok = expand(catalogue, group_key, member, depth + 1, out); !ok)
            return ok;
    }
    return {};
}

void add_grants(PermissionTable& table, std::string key, std::vector<Grant> const& grants)
{
    // operator[] creates the entry if needed. Grants equal by Grant::operator== are skipped, so a
    // command reached twice in the same contexts is stored once. capability_grants never returns
    // an empty list, so every entry holds at least one grant.
    std::vector<Grant>& entry = table[std::move(key)];
    for (Grant const& grant : grants) {
        if (std::ranges::find(entry, grant) == entry.end())
            entry.push_back(grant);
    }
}

Result<std::vector<LabelPattern>> parse_label_patterns(std::vector<std::string> const& texts)
{
    std::vector<LabelPattern> patterns;
    for (std::string const& text : texts) {
        auto pattern = parse_label_pattern(text);
        if (!pattern)
            return fail(pattern.error());
        patterns.push_back(std::move(*pattern));
    }
    return patterns;
}

// The grants one capability gives each command it names: local first, then each remote origin.
Result<std::vector<Grant>> capability_grants(Capability const& capability)
{
    auto windows = parse_label_patterns(capability.windows);
    if (!windows)
        return fail(windows.error());
    auto webviews = parse_label_patterns(capability.webviews);
    if (!webviews)
        return fail(webviews.error());
    // A grant with no label patterns could never match a call.
    if (windows->empty() && webviews->empty())
        return fail(fmt::format("capability {} names no window or web view", capability.identifier));

    std::vector<Grant> grants;
    // For "pages" this yields three grants: the local one, then the engine address, then
    // DEV_ORIGIN. Each has windows ["*"] and no web-view patterns.
    if (capability.local == LocalPages::Granted)
        grants.push_back(Grant { std::nullopt, *windows, *webviews, std::nullopt });
    for (std::string const& text : capability.remote_urls) {
        auto pattern = parse_url_pattern(text);
        if (!pattern)
            return fail(pattern.error());
        grants.push_back(Grant { std::move(*pattern), *windows, *webviews, std::nullopt });
    }
    if (grants.empty())
        return fail(fmt::format("capability {} names no calling page", capability.identifier));
    return grants;
}

bool any_matches(std::vector<LabelPattern> const& patterns, std::string_view label)
{
    return std::ranges::any_of(patterns, [&](LabelPattern const& pattern) { return matches(pattern, label); });
}

}

Result<LabelPattern> parse_label_pattern(std::string_view text)
{
    if (text.empty())
        return fail("empty label pattern");
    return LabelPattern { std::string(text) };
}

// Iterative glob with one backtrack point: linear in practice, never exponential.
bool matches(LabelPattern const& pattern, std::string_view label)
{
    // pi and li walk the pattern and the label. star remembers the last '*', and resume the label
    // position it has absorbed up to. On a mismatch after a star, the star takes one more byte and
    // matching restarts just past it. For "a*b" against "acb", 'b' first fails on 'c', the star
    // absorbs 'c', and then 'b' matches: true.
    std::string_view p = pattern.text;
    std::size_t pi = 0, li = 0;
    std::size_t star = std::string_view::npos, resume = 0;
    while (li < label.size()) {
        if (pi < p.size() && p[pi] == '*') {
            star = pi++;
            resume = li;
        } else if (pi < p.size() && p[pi] == label[li]) {
            ++pi;
            ++li;
        } else if (star != std::string_view::npos) {
            pi = star + 1;
            li = ++resume;
        } else {
            return false;
        }
    }
    // Trailing stars match an empty rest, so "*" matches an empty label and "ab*" matches "ab".
    while (pi < p.size() && p[pi] == '*')
        ++pi;
    return pi == p.size();
}

bool Grant::operator==(Grant const& other) const
{
    // Patterns compare by text and in order, so the same patterns listed in a different order make
    // different grants.
    auto texts = [](std::vector<LabelPattern> const& patterns) {
        std::vector<std::string_view> out;
        for (auto const& pattern : patterns)
            out.push_back(pattern.text);
        return out;
    };
    return remote.has_value() == other.remote.has_value() && (!remote || remote->text == other.remote->text)
        && texts(windows) == texts(other.windows) && texts(webviews) == texts(other.webviews)
        && scope == other.scope;
}

std::vector<Capability> application_capabilities()
{
    // Bare references resolve in APP_GROUP, and "core:default" brings every family listed in
    // `core`'s default set. The second capability has no remote addresses, so launcher_status and
    // launcher_retry are admitted only from local pages.
    return {
        Capability {
            .identifier = "pages",
            .local = LocalPages::Granted,
            .remote_urls = { identity::engine_address(), std::string(DEV_ORIGIN) },
            .windows = { "*" },
            .webviews = {},
            .permissions = { "core:default", "notification:default", "core:window:allow-start-dragging",
                             "core:webview:allow-set-webview-zoom", "allow-app-update-ready",
                             "allow-apply-pending-update", "allow-ota-status", "allow-pending-update",
                             "allow-restart-to-update" },
        },
        Capability {
            .identifier = "launcher-page",
            .local = LocalPages::Granted,
            .remote_urls = {},
            .windows = { "*" },
            .webviews = {},
            .permissions = { "allow-launcher-status", "allow-launcher-retry" },
        },
    };
}

Result<PermissionAuthority> build_authority(Catalogue catalogue, std::span<Capability const> capabilities)
{
    PermissionAuthority authority;
    for (Capability const& capability : capabilities) {
        auto grants = capability_grants(capability);
        if (!grants)
            return fail(grants.error());
        std::vector<Resolved> resolved;
        for (std::string const& reference : capability.permissions) {
            // Each reference starts in APP_GROUP at depth 0. One unknown reference fails the whole
            // authority.
            if (auto ok = expand(catalogue, APP_GROUP, reference, 0, resolved); !ok)
                return fail(ok.error());
        }
        for (auto const& [group, permission] : resolved) {
            // Every grant of the capability is attached to each command under its command_key:
            // "core:window" with "start_dragging" gives "plugin:window|start_dragging".
            for (std::string const& command : permission->allow)
                add_grants(authority.allowed, command_key(group, command), *grants);
            for (std::string const& command : permission->deny)
                add_grants(authority.denied, command_key(group, command), *grants);
        }
    }
    // Moved only after every capability is resolved, since the Resolved entries point into it.
    authority.catalogue = std::move(catalogue);
    authority.app_group = AppGroup::Defined;
    return authority;
}

Result<PermissionAuthority> application_authority()
{
    auto capabilities = application_capabilities();
    return build_authority(build_catalogue(), capabilities);
}

// Rules of admission:
// - a key is compared byte for byte: no case folding, no trimming;
// - with the application group undefined, keys without the "plugin:" prefix are the
//   application's own and pass unchecked; with it defined (as here) every key is checked;
// - the denied table is searched first, then the allowed table; a key in neither is refused;
// - a local page fits only local grants; a remote page fits only grants whose origin its
//   address lies on (see parse_url for which addresses read at all: one that does not fits
//   nothing);
// - a fitting grant admits when one of its web-view patterns matches the calling web view's
//   label or one of its window patterns matches the calling window's label.
Result<void> admit(PermissionAuthority const& authority, CommandCall const& call)
{
    if (authority.app_group == AppGroup::Undefined && !call.key.starts_with("plugin:"))
        return {};

    // The page address is parsed lazily, at most once per call, and only when a remote grant is
    // checked for a remote page. The cached result is shared by both table lookups.
    std::optional<Result<Url>> page_url;
    auto fits = [&](Grant const& grant) {
        if (!grant.remote)
            return call.page.kind == CallingPage::Kind::Local;
        if (call.page.kind != CallingPage::Kind::Remote)
            return false;
        if (!page_url)
            page_url = parse_url(call.page.url);
        // An address that does not parse fits no remote grant.
        return page_url->has_value() && matches(*grant.remote, **page_url);
    };
    auto admits = [&](PermissionTable const& table) {
        auto entry = table.find(call.key);
        if (entry == table.end())
            return false;
        return std::ranges::any_of(entry->second, [&](Grant const& grant) {
            return fits(grant) && (any_matches(grant.webviews, call.webview) || any_matches(grant.windows, call.window));
        });
    };

    // A fitting denied grant refuses the call even when the allowed table would admit it. A key
    // absent from the allowed table is refused.
    if (!admits(authority.denied) && admits(authority.allowed))
        return {};
    return fail(fmt::format("Command {} not allowed by ACL", call.key));
}

}
