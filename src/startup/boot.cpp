#include "startup/startup.hpp"

#include "api_bridge/api_bridge.hpp"
#include "app_updater/schedule.hpp"
#include "bundle_manager/trial.hpp"
#include "bundle_manager/updates.hpp"
#include "config/url.hpp"
#include "support/log.hpp"
#include "startup/threads.hpp"
#include "support/busy_flag.hpp"
#include "support/platform.hpp"
#include "support/threads.hpp"
#include "windows/windows.hpp"

#include <condition_variable>
#include <fmt/format.h>

namespace startup {

using support::log::Level;

std::atomic<bool> BOOTING { false };
CheckTimeSlot& LAST_FOREGROUND_CHECK = *new CheckTimeSlot;

namespace {

// Threads of this module that have not ended yet, for tests that must not leave one behind.
// Never destroyed: a boot thread may still end while the process exits.
struct LiveThreads {
    std::mutex mutex;
    std::condition_variable ended;
    int count { 0 };
};
LiveThreads& live_threads()
{
    static LiveThreads* live = new LiveThreads;
    return *live;
}

struct TestClock {
    std::mutex mutex;
    std::function<std::chrono::nanoseconds()> clock;
};
TestClock& test_clock()
{
    static TestClock* c = new TestClock;
    return *c;
}

}

namespace detail {

void spawn_detached(std::function<void()> fn)
{
    {
        auto& live = live_threads();
        std::lock_guard lock(live.mutex);
        ++live.count;
    }
    support::spawn_detached([fn = std::move(fn)] {
        fn();
        auto& live = live_threads();
        std::lock_guard lock(live.mutex);
        --live.count;
        live.ended.notify_all();
    });
}

std::chrono::nanoseconds monotonic_now()
{
    {
        auto& c = test_clock();
        std::lock_guard lock(c.mutex);
        if (c.clock)
            return c.clock();
    }
    return platform::monotonic_now();
}

}

std::string engine_page_url()
{
    return api_bridge::engine_address() + "/";
}

std::optional<std::filesystem::path> resource_dir(shell::App const& app)
{
    auto dir = app.resource_dir();
    if (!dir) {
        QLOG(Level::Warn, LOG_TARGET, "resource dir unavailable: {}", dir.error());
        return std::nullopt;
    }
    QLOG(Level::Info, LOG_TARGET, "resource dir: {}", dir->string());
    return *dir;
}

shell::Json to_json(UpdateReady const& ready)
{
    shell::Json j = shell::Json::object();
    j["version"] = ready.version;
    return j;
}

void announce_update_ready(shell::App const& app, std::string const& version)
{
    (void)app.emit(UPDATE_READY_EVENT, to_json(UpdateReady { version }));
}

namespace {

constexpr char START_FAILED[] = "Quenmark couldn't start";

void publish_starting(shell::App const& app, std::string const& version)
{
    publish(app, Phase::Starting, fmt::format("Starting Quenmark {}\u2026", version), std::nullopt, std::nullopt);
}

void warn_staying_on_previous(bundle_manager::Bundle const& failed, bundle_manager::Bundle const& previous,
                              std::string_view error)
{
    QLOG(Level::Warn, LOG_TARGET, "downloaded bundle v{} failed to start, staying on v{}: {}", failed.version,
         previous.version, error);
}

// Starts the pending bundle P in place of B; when P's server fails, P goes back to pending and
// B is made active and started again. The running bundle, or why none runs.
Result<bundle_manager::Bundle> start_pending_or_previous(shell::App const& app, bundle_manager::Bundle const& pending,
                                                         bundle_manager::Bundle const& previous)
{
    publish_starting(app, pending.version);
    auto started = api_bridge::start(pending);
    if (started) {
        bundle_manager::end_trial();
        return pending;
    }
    warn_staying_on_previous(pending, previous, started.error());
    if (auto restored = return_to_previous(pending, previous); !restored)
        return fail(restored.error());
    if (auto restarted = api_bridge::start(previous); !restarted)
        return fail(restarted.error());
    return previous;
}

void post_boot(shell::App const& app)
{
    app_updater::spawn_schedule(app);
    {
        auto now = detail::monotonic_now();
        std::lock_guard lock(LAST_FOREGROUND_CHECK.mutex);
        LAST_FOREGROUND_CHECK.time = now;
    }
    std::string app_version = app.package_version();
    auto resources = resource_dir(app);
    auto prepared = bundle_manager::prepare_update(app_version, resources,
                                                   [&app](std::string const& version) { announce_update_ready(app, version); });
    if (!prepared)
        QLOG(Level::Warn, LOG_TARGET, "background update failed: {}", prepared.error());
}

// BOOTING is held for the boot alone: the post-boot work runs without it. Held here, not by the
// thread's function, so that it is clear before the thread counts as ended.
void boot_thread(shell::App const& app, support::HeldFlag booting)
{
    auto booted = boot(app);
    if (!booted) {
        QLOG(Level::Error, LOG_TARGET, "startup failed: {}", booted.error());
        publish(app, Phase::Error, START_FAILED, std::nullopt, booted.error());
        return;
    }
    booting.release();
    post_boot(app);
}

}

void engine_exited(shell::App const& app, std::string const& why)
{
    // The status first: the launcher page asks for it as it loads.
    publish(app, Phase::Error, START_FAILED, std::nullopt, why);
    if (auto shown = windows::navigate_to_launcher_page(app); !shown)
        QLOG(Level::Warn, LOG_TARGET, "cannot show the launcher page: {}", shown.error());
}

Result<void> restore_previous(bundle_manager::BundleLock const& held, bundle_manager::Bundle const& previous)
{
    // Without the mark, a kill after the next write would leave the disk of an activation that
    // never switched, and the next start would try the failed bundle again as if it had never
    // run. A mark that cannot be written costs only that, so the way back goes on.
    (void)bundle_manager::mark_trial_switched(held);
    if (auto restored = bundle_manager::write_active(held, previous.version, previous.path); !restored)
        return fail(restored.error());
    bundle_manager::remove_trial(held);
    return {};
}

Result<void> return_to_previous(bundle_manager::Bundle const& failed, bundle_manager::Bundle const& previous)
{
    // One hold of the lock for the whole way back: a background installation waiting for it
    // finds the previous bundle active and the failed one pending, never a state in between.
    bundle_manager::BundleLock held;
    // Failing to keep the broken bundle pending must not strand the previous one without a
    // pointer: it is made active all the same.
    if (auto kept = bundle_manager::write_pending(held, failed.version, failed.path); !kept)
        QLOG(Level::Warn, LOG_TARGET, "could not keep bundle v{} pending: {}", failed.version, kept.error());
    return restore_previous(held, previous);
}

Result<bool> finish_interrupted_trial()
{
    // Stopped before the switch: the new bundle never ran and is still pending, so this start
    // tries it as if its activation had not begun.
    if (auto unswitched = bundle_manager::withdraw_unswitched_trial()) {
        QLOG(Level::Warn, LOG_TARGET, "an interrupted update to v{} was not started; trying it now",
             unswitched->trial.version);
        return false;
    }
    auto trial = bundle_manager::read_trial();
    if (!trial)
        return false;
    warn_staying_on_previous(trial->trial, trial->previous, INTERRUPTED_TRIAL_TEXT);
    if (auto restored = return_to_previous(trial->trial, trial->previous); !restored)
        return fail(restored.error());
    return true;
}

void spawn_boot(shell::App app)
{
    auto taken = support::HeldFlag::take(BOOTING);
    if (!taken)
        return;
    // Shared only to reach the thread, whose function must be copyable.
    auto booting = std::make_shared<support::HeldFlag>(std::move(*taken));
    detail::spawn_detached([app = std::move(app), booting] { boot_thread(app, std::move(*booting)); });
}

Result<void> boot(shell::App const& app)
{
    std::string app_version = app.package_version();
    auto resources = resource_dir(app);
    publish(app, Phase::Starting, "Starting Quenmark\u2026", std::nullopt, std::nullopt);

    // Before anything is chosen: a bundle left on trial by a kill is not the one to launch.
    auto interrupted = finish_interrupted_trial();
    if (!interrupted)
        return fail(interrupted.error());

    auto on_progress = [&app](bundle_manager::Progress progress) {
        auto line = progress_status(progress);
        publish(app, line.phase, std::move(line.message), line.progress, std::nullopt);
    };
    auto first = bundle_manager::startup_bundle(resources, on_progress);
    if (!first) {
        QLOG(Level::Warn, LOG_TARGET, "no local bundle ({}); downloading before launch", first.error());
        first = bundle_manager::ensure_bundle(app_version, on_progress);
        if (!first)
            return fail(first.error());
    }

    // The boot that finished an interrupted trial starts the previous bundle, as the fallback
    // would have; the pending one is tried again at the next start or refresh.
    std::optional<bundle_manager::Bundle> pending;
    if (!*interrupted) {
        if (auto activated = bundle_manager::activate_pending())
            pending = std::move(*activated);
    }
    bundle_manager::Bundle running;
    if (pending) {
        auto started = start_pending_or_previous(app, *pending, *first);
        if (!started)
            return fail(started.error());
        running = std::move(*started);
    } else {
        // Nothing pending is the ordinary case, and a pending bundle that cannot be activated
        // is left for the next attempt: neither is worth a log record.
        publish_starting(app, first->version);
        if (auto started = api_bridge::start(*first); !started)
            return fail(started.error());
        running = *first;
    }

    bundle_manager::prune_inactive(running);

    std::string address = engine_page_url();
    auto url = config::parse_url(address);
    if (!url)
        return fail(fmt::format("invalid server URL: {}", url.error()));
    // The window trusts whatever answers there: only our engine may.
    if (auto ours = api_bridge::check_engine_port(); !ours)
        return fail(ours.error());
    publish(app, Phase::Ready, "Opening Quenmark\u2026", std::nullopt, std::nullopt);
    return windows::navigate_main_window(app, url->text);
}

namespace testing {

void set_clock(std::function<std::chrono::nanoseconds()> clock)
{
    auto& c = test_clock();
    std::lock_guard lock(c.mutex);
    c.clock = std::move(clock);
}

bool booting()
{
    return BOOTING.load();
}

bool checking()
{
    return CHECKING.load();
}

CheckTimeSlot& last_foreground_check()
{
    return LAST_FOREGROUND_CHECK;
}

bool wait_for_threads(std::chrono::milliseconds timeout)
{
    auto& live = live_threads();
    std::unique_lock lock(live.mutex);
    return live.ended.wait_for(lock, timeout, [&] { return live.count == 0; });
}

void reset()
{
    {
        std::lock_guard lock(STATUS.mutex);
        STATUS.status = LauncherStatus {};
    }
    {
        std::lock_guard lock(LAST_FOREGROUND_CHECK.mutex);
        LAST_FOREGROUND_CHECK.time.reset();
    }
    BOOTING.store(false);
    CHECKING.store(false);
}

}

}
