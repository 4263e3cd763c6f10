#include "startup/startup.hpp"

#include "api_bridge/api_bridge.hpp"
#include "bundle_manager/trial.hpp"
#include "bundle_manager/updates.hpp"
#include "support/log.hpp"
#include "startup/threads.hpp"
#include "windows/windows.hpp"

#include <fmt/format.h>

namespace startup {

using support::log::Level;

std::atomic<bool> CHECKING { false };

namespace {

void foreground_check_thread(shell::App const& app)
{
    std::string app_version = app.package_version();
    auto available = bundle_manager::update_available(app_version);
    if (!available) {
        QLOG(Level::Warn, LOG_TARGET, "{}", available.error());
    } else if (*available) {
        QLOG(Level::Info, LOG_TARGET, "foreground check: a new release is out; downloading");
        auto resources = resource_dir(app);
        auto prepared = bundle_manager::prepare_update(app_version, resources,
                                                       [&app](std::string const& version) { announce_update_ready(app, version); });
        if (!prepared)
            QLOG(Level::Warn, LOG_TARGET, "background update failed: {}", prepared.error());
    }
    CHECKING.store(false, std::memory_order_release);
}

// Whole seconds, the fraction dropped: 299.9 s counts as 299.
bool checked_recently(std::chrono::nanoseconds then, std::chrono::nanoseconds now)
{
    return std::chrono::duration_cast<std::chrono::seconds>(now - then) < FOREGROUND_INTERVAL;
}

}

void check_on_foreground(shell::App const& app)
{
    if (BOOTING.load(std::memory_order_acquire))
        return;
    // Read before locking: the time lock is never held across another lock.
    auto now = detail::monotonic_now();
    {
        std::lock_guard lock(LAST_FOREGROUND_CHECK.mutex);
        if (LAST_FOREGROUND_CHECK.time && checked_recently(*LAST_FOREGROUND_CHECK.time, now))
            return;
        // From here the attempt counts, whether or not a thread starts.
        LAST_FOREGROUND_CHECK.time = now;
    }
    if (CHECKING.exchange(true, std::memory_order_acq_rel))
        return;
    detail::spawn_detached([app] { foreground_check_thread(app); });
}

namespace {

// Runs with BOOTING held.
Result<void> switch_to_pending(shell::App const& app)
{
    auto previous = bundle_manager::installed_bundle();
    auto pending = bundle_manager::activate_pending();
    if (!pending)
        return fail(pending.error());

    auto started = api_bridge::start(*pending);
    if (started) {
        // The trial ends before pruning, which may then take the previous bundle's folder.
        bundle_manager::end_trial();
        bundle_manager::prune_inactive(*pending);
        // The reloaded page trusts whatever answers there: only our engine may.
        if (auto ours = api_bridge::check_engine_port(); !ours)
            return fail(ours.error());
        return windows::reload_main_window(app);
    }
    std::string const& error = started.error();
    if (!previous)
        return fail(error);
    // Keeping the failed bundle pending is a courtesy: whether it worked changes neither the
    // way back nor the answer, and it is not logged.
    (void)bundle_manager::set_pending(*pending);
    if (auto restored = restore_previous(*previous); !restored)
        return fail(error);
    if (auto restarted = api_bridge::start(*previous); !restarted)
        return fail(error);
    return fail(fmt::format("{}\n\nQuenmark {} is still running.", error, previous->version));
}

}

Result<void> apply_pending_update(shell::App app)
{
    if (BOOTING.exchange(true, std::memory_order_acq_rel))
        return fail(BUSY_TEXT);
    auto result = switch_to_pending(app);
    BOOTING.store(false, std::memory_order_release);
    return result;
}

}
