#include "startup/startup.hpp"

#include "api_bridge/api_bridge.hpp"
#include "bundle_manager/trial.hpp"
#include "bundle_manager/updates.hpp"
#include "support/busy_flag.hpp"
#include "support/log.hpp"
#include "startup/threads.hpp"
#include "windows/windows.hpp"

#include <fmt/format.h>

namespace startup {

using support::log::Level;

std::atomic<bool> CHECKING { false };

namespace {

// CHECKING is held here, not by the thread's function, so that it is clear before the thread
// counts as ended.
void foreground_check_thread(shell::App const& app, support::HeldFlag /*checking*/)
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
    auto taken = support::HeldFlag::take(CHECKING);
    if (!taken)
        return;
    // Shared only to reach the thread, whose function must be copyable.
    auto checking = std::make_shared<support::HeldFlag>(std::move(*taken));
    detail::spawn_detached([app, checking] { foreground_check_thread(app, std::move(*checking)); });
}

namespace {

Result<void> switch_to_pending(shell::App const& app, support::HeldFlag const& /*booting*/)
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
    {
        // One hold of the lock for the whole way back, as in return_to_previous.
        bundle_manager::BundleLock held;
        // Keeping the failed bundle pending is a courtesy: whether it worked changes neither the
        // way back nor the answer, and it is not logged.
        (void)bundle_manager::write_pending(held, pending->version, pending->path);
        if (auto restored = restore_previous(held, *previous); !restored)
            return fail(error);
    }
    if (auto restarted = api_bridge::start(*previous); !restarted)
        return fail(error);
    return fail(fmt::format("{}\n\nQuenmark {} is still running.", error, previous->version));
}

}

Result<void> apply_pending_update(shell::App app)
{
    auto booting = support::HeldFlag::take(BOOTING);
    if (!booting)
        return fail(BUSY_TEXT);
    return switch_to_pending(app, *booting);
}

}
