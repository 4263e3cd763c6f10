// The application update service: built once per check from the `updater` configuration, it
// reads the launcher's update feed, says whether a newer launcher is offered, and downloads,
// verifies and installs it in place of the running one. The running process keeps the old
// version until it restarts.
#pragma once

#include "support/result.hpp"
#include "update_service/failure.hpp"
#include "update_service/minisign.hpp"
#include "support/semver.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace update_service {

using Millis = std::chrono::milliseconds;

// The largest feed reply and package the service accepts.
inline constexpr size_t MAX_FEED_BYTES = 1 << 20;
inline constexpr uint64_t MAX_PACKAGE_BYTES = 1ull << 30;

struct Builder {
    // The `updater` configuration entry: {"endpoints": ["https://…/updater/latest.json"],
    // "pubkey": "<base64 of a minisign public-key file>"}.
    nlohmann::json config;
    // The running launcher's version, a semantic version.
    std::string current_version;
    // Limit on each request: the whole feed request; connecting, the response head and each
    // wait for data of the package download (a large download on a slow line may take longer).
    std::optional<Millis> timeout;
    // The folder the update replaces; none: the one around the running executable.
    std::optional<std::filesystem::path> install_dir;
    // Feed target names tried in order; none: platform::updater_targets().
    std::optional<std::vector<std::string>> targets;
    // Extra request headers ("Name", "value").
    std::vector<std::pair<std::string, std::string>> headers;
};

// A builder filled from the configuration entry and the running version.
Builder builder(nlohmann::json config, std::string current_version);

struct Updater {
    std::vector<std::string> endpoints;
    minisign::PublicKey pubkey;
    support::semver::Version current;
    std::string current_version;
    std::optional<Millis> timeout;
    std::filesystem::path install_dir;
    std::vector<std::string> targets;
    std::vector<std::pair<std::string, std::string>> headers;
};

// Reads the configuration and checks everything a check and an installation will need. The
// refusal of the install folder keeps its kind (Failure::Kind::PackageManaged).
std::expected<Updater, Failure> build(Builder const& builder);

// An offer of a newer launcher.
struct Update {
    std::string version;          // offered, without leading "v"
    std::string current_version;  // running
    std::string download_url;
    std::string signature;        // base64 of the minisign signature file
    std::string target;           // the `platforms` key chosen; empty without `platforms`
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
};

// Reads the feed: none when it offers nothing newer than the running version.
Result<std::optional<Update>> check(Updater const& updater);

// Called for each received chunk of the package with its size and the announced total.
using OnChunk = std::function<void(size_t chunk, std::optional<uint64_t> content_length)>;
// Called once the whole package has arrived, before it is verified.
using OnDownloadFinish = std::function<void()>;

// Downloads the offered package, verifies its signature and signed version with the
// configured key, and installs it in place of the running launcher. Any failure leaves the
// installed launcher as it was.
Result<void> download_and_install(Updater const& updater, Update const& update, OnChunk const& on_chunk,
                                  OnDownloadFinish const& on_finish);

}
