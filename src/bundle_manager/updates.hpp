// The network side of the bundle manager: the distribution server's manifest and update check,
// the archive download, the choice of the bundle to launch (with the first-run download),
// activation and pruning, and the background preparation of other engine versions.
#pragma once

#include "bundle_manager/store.hpp"
#include "support/http.hpp"
#include "support/result.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace bundle_manager {

// ---- Distribution server requests ------------------------------------------------------------

// The engine manifest ("/manifest.json"), fields in declaration order.
struct OtaManifest {
    std::string version;
    std::optional<std::string> min_app_version;  // key "minAppVersion"
    std::string url;
    std::string sha256;
    std::string signature;
    std::optional<std::uint64_t> size;
    bool operator==(OtaManifest const&) const = default;
};

// The answer of the engine update check ("/update-check").
struct UpdateCheck {
    bool update { false };
    std::optional<std::string> version;
    bool operator==(UpdateCheck const&) const = default;
};

// Read the two records from a response body; the rules are above the definitions.
Result<OtaManifest> read_ota_manifest(std::string_view body);
Result<UpdateCheck> read_update_check(std::string_view body);

// The distribution server's base address (scheme and host, no trailing "/"), and the two
// request addresses built from it.
std::string dist_base_url();
std::string manifest_url();
std::string update_check_url();

// GET the manifest (2.5 s for the response, 2.5 s more for the body). Errors begin with
// "manifest fetch failed: ", "manifest HTTP " or "manifest parse failed: ".
Result<OtaManifest> fetch_manifest();

// Asks the server whether it offers an engine other than the pending one for the installed
// bundle on this platform and launcher version. False at once when nothing is installed.
// Errors begin with "update check failed: ", "update check HTTP " or "update check parse failed: ".
Result<bool> update_available(std::string const& app_version);

// ---- Archive download ------------------------------------------------------------------------

inline constexpr std::uint64_t MAX_BUNDLE_BYTES = 1'073'741'824;  // 1 GiB: may be reached, not exceeded

// Fetches the archive at url into memory, reporting progress::Downloading (first, at most every
// 100 ms while data flows, and last). `size` is the expected total when the response states no
// Content-Length. Errors begin with "bundle download failed: ", "bundle HTTP ",
// "bundle download interrupted: ", or are "bundle exceeds maximum size". Takes no lock.
// Only http and https addresses are fetched; any other scheme fails like an unusable address.
Result<support::http::Body> download_bytes(std::string const& url, std::optional<std::uint64_t> size,
                                                 OnProgress const& on_progress);

// ---- Selection, activation and pruning -------------------------------------------------------

// The bundle to launch from the disk alone: the active one, else the seed installed as
// active. Error "no Quenmark engine installed" when neither exists. Holds BUNDLE_OP.
Result<Bundle> startup_bundle(std::optional<std::filesystem::path> const& resource_dir,
                              OnProgress const& on_progress);

// First-run path: manifest, download, verification and installation as active, all under
// BUNDLE_OP. Falls back to the active bundle when one exists; otherwise the error begins with
// "Couldn't download the Quenmark engine: ".
Result<Bundle> ensure_bundle(std::string const& app_version, OnProgress const& on_progress);

// Makes the pending bundle active. Error "No update is ready to refresh." when there is none
// or it is the active version. Holds BUNDLE_OP.
Result<Bundle> activate_pending();

// Removes bundle folders other than `keep` and the pending one (and "staging"). Holds BUNDLE_OP.
void prune_inactive(Bundle const& keep);

// The answer of the page command `ota_status`: activePath, activeVersion, manifestUrl and
// pendingVersion, in that order (ordered JSON, as everything that goes to a page). Takes no lock.
nlohmann::ordered_json ota_status();

// ---- Background engine update ----------------------------------------------------------------

// Called with the version of a bundle that is now pending; never while BUNDLE_OP is held.
using OnReady = std::function<void(std::string const& version)>;

// Within one prepare_update call: the current version and the last version announced.
struct UpdateRun {
    std::string running_version;  // the active bundle when the call began
    std::string last_announced;
};

// The version of "active.json" now, or the running version when it does not read.
std::string current_version(UpdateRun const& run);

// Passes the pending version to on_ready when it differs from the current version and from
// the last one announced in this run.
void announce_pending(UpdateRun& run, OnReady const& on_ready);

// Whether the manifest's version should be installed as pending: not the current version,
// not already pending, and not below the seed's version.
bool manifest_is_new(UpdateRun const& run, std::string_view version, std::optional<std::string> const& seed);

// Prepares another engine version as pending: a newer seed, then the manifest's version,
// which may also be older (rollback). Takes BUNDLE_OP only around each installation.
Result<void> prepare_update(std::string const& app_version, std::optional<std::filesystem::path> const& resource_dir,
                            OnReady const& on_ready);

namespace testing {
// Points every request at another server (tests only); empty restores the build setting.
void set_dist_base_url(std::string url);
}

}
