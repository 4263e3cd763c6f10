// The launcher's self-update: one check of the update feed and, when a newer launcher is
// offered, its download, verification and installation.
#pragma once

#include "support/result.hpp"
#include "update_service/service.hpp"

#include <chrono>
#include <expected>
#include <future>
#include <optional>
#include <string>

namespace app_updater {

// Log target of the module.
inline constexpr char LOG_TARGET[] = "quenmark_lib::app_updater";

// The update service's request time limit that the launcher sets.
inline constexpr std::chrono::seconds REQUEST_TIMEOUT { 60 };

// The installed version, none when there was nothing to install, or the failure; its kind tells
// an install folder left to its package manager (update_service::Failure::Kind::PackageManaged).
using CheckOutcome = std::expected<std::optional<std::string>, update_service::Failure>;

// One self-update check, run on a worker thread; the caller waits on the future. `service` is
// the update service's builder as the application handle holds it, filled from the `updater`
// configuration and the running version. Error texts begin "updater: " (the service could not
// be built), "update check: " (the feed) or "install v<version>: " (download, verification or
// installation).
std::future<CheckOutcome> check_and_install(update_service::Builder service);

}
