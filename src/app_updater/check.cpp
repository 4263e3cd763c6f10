/*
 * Runs one launcher self-update check on its own thread and returns every result, errors included,
 * as a CheckOutcome. check_and_install starts run_check through std::async, run_check turns
 * exceptions into error values, and check_steps builds the updater, asks the feed, then downloads
 * and installs any offered version. Only a build failure keeps the service's own failure kind.
 */
#include "app_updater/app_updater.hpp"

#include "support/log.hpp"

#include <fmt/format.h>
#include <exception>
#include <system_error>

namespace app_updater {

namespace {

CheckOutcome check_steps(update_service::Builder service)
{
    service.timeout = REQUEST_TIMEOUT;
    auto updater = update_service::build(service);
    if (!updater) {
        auto const& failure = updater.error();
        return std::unexpected(update_service::Failure(fmt::format("updater: {}", failure.text), failure.kind));
    }

    auto update = update_service::check(*updater);
    if (!update)
        return fail(fmt::format("update check: {}", update.error()));
    // No offer means nothing newer, so the outcome is none rather than an error.
    if (!*update)
        return std::nullopt;

    auto const& offer = **update;
    QLOG(support::log::Level::Info, LOG_TARGET, "launcher update v{} available (running v{}); downloading", offer.version,
         offer.current_version);
    auto installed = update_service::download_and_install(
        *updater, offer, [](size_t, std::optional<uint64_t>) {}, [] {});
    if (!installed)
        return fail(fmt::format("install v{}: {}", offer.version, installed.error()));
    return offer.version;
}

// Nothing may escape the check's thread: an exception there would end the launcher.
CheckOutcome run_check(update_service::Builder service)
{
    try {
        return check_steps(std::move(service));
    } catch (std::exception const& e) {
        return fail(fmt::format("updater: the check failed unexpectedly: {}", e.what()));
    } catch (...) {
        return fail("updater: the check failed unexpectedly");
    }
}

}

std::future<CheckOutcome> check_and_install(update_service::Builder service)
{
    try {
        // A thread that cannot start throws std::system_error; that failure then comes back in an
        // already-ready future, so get() still yields a value.
        return std::async(std::launch::async, run_check, std::move(service));
    } catch (std::system_error const& e) {
        std::promise<CheckOutcome> failed;
        failed.set_value(fail(fmt::format("updater: could not start the update check: {}", e.what())));
        return failed.get_future();
    }
}

}
