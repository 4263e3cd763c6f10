// Which engine bundle runs: the start-up choice, the first-run download, activation of the
// pending bundle, pruning, and the engine update state for the page.
#include "bundle_manager/updates.hpp"

#include "bundle_manager/store_detail.hpp"
#include "bundle_manager/trial.hpp"
#include "crypto/verify.hpp"
#include "support/log.hpp"
#include "support/state_file.hpp"
#include "support/utf8.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>

namespace bundle_manager {

using support::log::Level;

namespace {

std::string display(std::filesystem::path const& path)
{
    return support::utf8::lossy(path.native());
}

}

Result<Bundle> startup_bundle(std::optional<std::filesystem::path> const& resource_dir, OnProgress const& on_progress)
{
    BundleLock held;
    if (auto active = installed_bundle()) {
        QLOG(Level::Info, LOG_TARGET, "launching installed bundle v{}", active->version);
        return *active;
    }
    if (resource_dir) {
        auto seeded = install_seed(held, *resource_dir, Activate::Yes, on_progress);
        if (!seeded) {
            QLOG(Level::Warn, LOG_TARGET, "shipped bundle could not be installed: {}", seeded.error());
            return fail(seeded.error());
        }
        if (*seeded) {
            QLOG(Level::Info, LOG_TARGET, "launching shipped bundle v{}", (*seeded)->version);
            return **seeded;
        }
    }
    return fail("no Quenmark engine installed");
}

namespace {

// The first-run steps after the manifest has been read; the error is the reason to fall
// back or fail.
Result<Bundle> download_and_install(BundleLock const& held, OtaManifest const& manifest, std::string const& app_version,
                                    OnProgress const& on_progress)
{
    if (manifest.min_app_version && version_lt(app_version, *manifest.min_app_version))
        return fail(fmt::format("engine v{} requires Quenmark {} or newer (this is {}); download the latest app from {}",
                                manifest.version, *manifest.min_app_version, app_version, dist_base_url()));
    auto bytes = download_bytes(manifest.url, manifest.size, on_progress);
    if (!bytes)
        return fail(bytes.error());
    if (auto verified = crypto::verify_bundle(*bytes, manifest.sha256, manifest.signature); !verified)
        return fail(verified.error());
    return install_zip(held, manifest.version, *bytes, Activate::Yes, on_progress);
}

}

Result<Bundle> ensure_bundle(std::string const& app_version, OnProgress const& on_progress)
{
    BundleLock held;
    if (on_progress)
        on_progress(progress::Checking {});
    auto cached = installed_bundle();

    Result<Bundle> outcome = [&]() -> Result<Bundle> {
        auto manifest = fetch_manifest();
        if (!manifest)
            return fail(manifest.error());
        // The engine already installed is trusted as it is, whatever launcher it asks for.
        if (cached && cached->version == manifest->version)
            return *cached;
        return download_and_install(held, *manifest, app_version, on_progress);
    }();
    if (outcome)
        return outcome;

    if (cached) {
        QLOG(Level::Warn, LOG_TARGET, "OTA update skipped, running cached v{}: {}", cached->version, outcome.error());
        return *cached;
    }
    return fail("Couldn't download the Quenmark engine: " + outcome.error());
}

Result<Bundle> activate_pending()
{
    BundleLock held;
    auto pending = pending_bundle();
    if (!pending)
        return fail("No update is ready to refresh.");
    auto active = installed_bundle();
    if (active && active->version == pending->version)
        return fail("No update is ready to refresh.");
    // Recorded before the switch: until the new engine answers, a kill must leave the way back
    // on disk. Without that record the switch is not made.
    if (active) {
        if (auto recorded = write_trial(held, { *active, *pending }); !recorded)
            return fail(recorded.error());
    }
    if (auto written = write_active(held, pending->version, pending->path); !written) {
        remove_trial(held);
        return fail(written.error());
    }
    clear_pending(held);
    QLOG(Level::Info, LOG_TARGET, "activating downloaded bundle v{}", pending->version);
    return *pending;
}

// Removes the entries of "bundles" that are folders named "v…" or "staging", except the kept
// bundle's, the pending bundle's and those of an unfinished trial (the way back after a kill).
// The active pointer is not consulted: the kept bundle is the one that has just been started.
// Files and other names are left alone.
void prune_inactive(Bundle const& keep)
{
    BundleLock held;
    auto root = bundles_root();
    if (!root)
        return;
    // The listing is taken whole first, so removals cannot disturb the walk.
    std::vector<std::filesystem::path> entries;
    std::error_code ec;
    std::filesystem::directory_iterator it(*root, ec);
    if (ec)
        return;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        entries.push_back(it->path());
    }
    auto pending = pending_bundle();
    auto trial = read_trial();
    // By the folder's own name: a pointer path may end in "/" or "/.", where filename() is empty.
    std::vector<std::string_view> kept { detail::last_component(keep.path.native()) };
    if (pending)
        kept.push_back(detail::last_component(pending->path.native()));
    if (trial) {
        kept.push_back(detail::last_component(trial->previous.path.native()));
        kept.push_back(detail::last_component(trial->trial.path.native()));
    }
    for (auto const& path : entries) {
        auto name = path.filename();
        if (std::ranges::any_of(kept, [&](std::string_view k) { return !k.empty() && name.native() == k; }))
            continue;
        std::string shown = support::utf8::lossy(name.native());
        if (shown.empty() || !(shown.front() == 'v' || shown == STAGING_DIR))
            continue;
        std::error_code kind_ec;
        if (!std::filesystem::is_directory(path, kind_ec))
            continue;
        std::error_code rm_ec;
        std::filesystem::remove_all(path, rm_ec);
        if (rm_ec)
            QLOG(Level::Warn, LOG_TARGET, "prune {}: {}", display(path), support::os_error(rm_ec));
        else
            QLOG(Level::Info, LOG_TARGET, "pruned old bundle {}", display(path));
    }
}

nlohmann::ordered_json ota_status()
{
    auto active = installed_bundle();
    std::optional<std::string> pending;
    if (active)
        pending = pending_other_than(active->version);
    nlohmann::ordered_json reply = nlohmann::ordered_json::object();
    reply["activePath"] = active ? nlohmann::ordered_json(display(active->path)) : nlohmann::ordered_json(nullptr);
    reply["activeVersion"] = active ? nlohmann::ordered_json(active->version) : nlohmann::ordered_json(nullptr);
    reply["manifestUrl"] = manifest_url();
    reply["pendingVersion"] = pending ? nlohmann::ordered_json(*pending) : nlohmann::ordered_json(nullptr);
    return reply;
}

}
