// The launcher update feed's release record, as the distribution server answers it. The
// reader's decision is held against an independent reading of the release under the JSON
// reading rules and the feed's own (`version` or `name` once, a string; the optional keys a
// string, an object or null; the package per target or at the top level).
#include "json_oracle.hpp"
#include "support/semver.hpp"
#include "update_service/feed.hpp"

#include <cstddef>
#include <cstdint>

namespace feed = update_service::feed;
namespace semver = support::semver;
using oracle::json;

namespace {

// The release as the rules read it, or none.
std::optional<feed::Release> expected(std::string_view body)
{
    auto doc = oracle::parse(body);
    if (!doc || !doc->is_object())
        return std::nullopt;
    auto has = [&](char const* key) { return doc->contains(key); };
    auto optional_of = [&](char const* key, bool (json::*is)() const noexcept) {
        return !has(key) || (*doc)[key].is_null() || ((*doc)[key].*is)();
    };
    for (char const* key : { "notes", "pub_date", "url", "signature" })
        if (!optional_of(key, &json::is_string))
            return std::nullopt;
    if (!optional_of("platforms", &json::is_object))
        return std::nullopt;

    // `name` is the same field as `version`: exactly one of them, holding a string.
    if (has("version") == has("name"))
        return std::nullopt;
    json const& version = has("version") ? (*doc)["version"] : (*doc)["name"];
    if (!version.is_string())
        return std::nullopt;
    std::string_view stripped = version.get_ref<std::string const&>();
    while (stripped.starts_with('v'))
        stripped.remove_prefix(1);
    auto parsed = semver::parse(stripped);
    if (!parsed)
        return std::nullopt;

    feed::Release release;
    release.version = *parsed;
    if (has("notes") && (*doc)["notes"].is_string())
        release.notes = (*doc)["notes"].get<std::string>();
    if (has("pub_date") && (*doc)["pub_date"].is_string()) {
        release.pub_date = (*doc)["pub_date"].get<std::string>();
        if (!feed::is_rfc3339(*release.pub_date))
            return std::nullopt;
    }
    if (has("platforms") && (*doc)["platforms"].is_object()) {
        release.has_platforms = true;
        for (auto const& [target, entry] : (*doc)["platforms"].items()) {
            if (!entry.is_object() || !entry.contains("url") || !entry["url"].is_string() || !entry.contains("signature")
                || !entry["signature"].is_string())
                return std::nullopt;
            if (!feed::check_url(entry["url"].get<std::string>()))
                return std::nullopt;
            release.platforms.push_back({ target, entry["url"].get<std::string>(), entry["signature"].get<std::string>() });
        }
    } else {
        if (!has("url") || !(*doc)["url"].is_string() || !has("signature") || !(*doc)["signature"].is_string())
            return std::nullopt;
        release.url = (*doc)["url"].get<std::string>();
        release.signature = (*doc)["signature"].get<std::string>();
        if (!feed::check_url(release.url))
            return std::nullopt;
    }
    return release;
}

bool same(feed::Release const& a, feed::Release const& b)
{
    if (a.platforms.size() != b.platforms.size())
        return false;
    for (size_t i = 0; i < a.platforms.size(); ++i)
        if (a.platforms[i].target != b.platforms[i].target || a.platforms[i].url != b.platforms[i].url
            || a.platforms[i].signature != b.platforms[i].signature)
            return false;
    return a.version == b.version && a.notes == b.notes && a.pub_date == b.pub_date && a.has_platforms == b.has_platforms
        && a.url == b.url && a.signature == b.signature;
}

}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    std::string_view text(reinterpret_cast<char const*>(data), size);
    auto release = feed::read_release(text);
    auto want = expected(text);
    if (release.has_value() != want.has_value())
        oracle::disagree("release", release.has_value(), want.has_value(), release ? "" : release.error());
    if (release) {
        if (!same(*release, *want))
            oracle::disagree("release values", true, true, "differ");
        (void)feed::choose_package(*release, { "linux-x86_64-app", "linux-x86_64" });
    }
    (void)feed::is_rfc3339(text);
    if (auto version = semver::parse(text)) {
        // The canonical text reads back as the same version.
        auto again = semver::parse(semver::to_string(*version));
        if (!again || !(*again == *version))
            std::abort();
    }
    return 0;
}
