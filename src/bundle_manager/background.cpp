// Background preparation of another engine version while the current one runs. Reading,
// requests and announcements run without BUNDLE_OP; each installation takes it and asks again
// whether it is still wanted, because the pointers may have moved while it waited.
#include "bundle_manager/updates.hpp"

#include "crypto/verify.hpp"
#include "support/log.hpp"

#include <mutex>

namespace bundle_manager {

using support::log::Level;

namespace {

// Background work publishes no progress.
void ignore_progress(Progress) { }

}

std::string current_version(UpdateRun const& run)
{
    if (auto active = installed_bundle())
        return active->version;
    return run.running_version;
}

void announce_pending(UpdateRun& run, OnReady const& on_ready)
{
    auto pending = pending_other_than(current_version(run));
    if (!pending || *pending == run.last_announced)
        return;
    QLOG(Level::Info, LOG_TARGET, "update ready: v{}", *pending);
    if (on_ready)
        on_ready(*pending);
    run.last_announced = *pending;
}

// Not required to be above the current version: a manifest naming an older engine rolls back.
bool manifest_is_new(UpdateRun const& run, std::string_view version, std::optional<std::string> const& seed)
{
    if (version == current_version(run))
        return false;
    if (auto pending = pending_bundle(); pending && pending->version == version)
        return false;
    if (seed && version_lt(version, *seed))
        return false;
    return true;
}

Result<void> prepare_update(std::string const& app_version, std::optional<std::filesystem::path> const& resource_dir,
                            OnReady const& on_ready)
{
    auto running = installed_bundle();
    if (!running)
        return fail("no running bundle");
    UpdateRun run { running->version, {} };
    OnProgress const ignore = ignore_progress;

    // A bundle left pending by an earlier run is announced before any network request.
    announce_pending(run, on_ready);

    std::optional<std::string> seed;
    if (resource_dir) {
        seed = seed_version(*resource_dir);
        if (seed && seed_is_newer(current_version(run), *seed)) {
            BundleLock held;
            if (seed_is_newer(current_version(run), *seed)) {
                if (auto installed = install_seed(held, *resource_dir, Activate::No, ignore); !installed)
                    return fail(installed.error());
            }
        }
    }
    announce_pending(run, on_ready);

    auto manifest = fetch_manifest();
    if (!manifest) {
        QLOG(Level::Warn, LOG_TARGET, "update check failed: {}", manifest.error());
        return {};
    }
    if (manifest->min_app_version && version_lt(app_version, *manifest->min_app_version)) {
        QLOG(Level::Warn, LOG_TARGET, "bundle v{} needs Quenmark {} or newer (this is {})", manifest->version,
             *manifest->min_app_version, app_version);
        return {};
    }

    if (manifest_is_new(run, manifest->version, seed)) {
        QLOG(Level::Info, LOG_TARGET, "downloading Quenmark {} (running v{})", manifest->version,
             current_version(run));
        auto bytes = download_bytes(manifest->url, manifest->size, ignore);
        if (!bytes)
            return fail(bytes.error());
        if (auto verified = crypto::verify_bundle(*bytes, manifest->sha256, manifest->signature); !verified)
            return fail(verified.error());
        BundleLock held;
        if (manifest_is_new(run, manifest->version, seed)) {
            if (auto installed = install_zip(held, manifest->version, *bytes, Activate::No, ignore); !installed)
                return fail(installed.error());
        }
    } else {
        QLOG(Level::Info, LOG_TARGET, "manifest v{} is already running or pending (running v{})", manifest->version,
             current_version(run));
    }

    announce_pending(run, on_ready);
    return {};
}

}
