/*
 * Drives the launcher's self-update for the whole process. One detached thread, started by
 * spawn_schedule, calls check_now after a first delay and then after each interval; check_now runs
 * a single blocking check and stores an installed version in READY before emitting the ready
 * event. CHECKING keeps checks from overlapping, and a waiting version or PACKAGE_MANAGED makes
 * later checks return at once. restart_to_update needs that ready version, and prepare_at_start
 * must run first so that launch_executable fixes the path before any installation replaces the
 * file.
 */
#include "app_updater/schedule.hpp"

#include "api_bridge/api_bridge.hpp"
#include "app_updater/app_updater.hpp"
#include "bundle_manager/store.hpp"
#include "quenmark_build_settings.hpp"
#include "support/busy_flag.hpp"
#include "support/log.hpp"
#include "support/platform.hpp"
#include "support/state_file.hpp"
#include "support/threads.hpp"
#include "update_service/install.hpp"

#include <condition_variable>
#include <cstdio>
#include <exception>
#include <fmt/format.h>
#include <thread>
#include <unistd.h>

namespace app_updater {

using support::log::Level;

namespace {

// Never destroyed, like every static of this module: the detached schedule thread may still
// check while the process exits (the flags need no destructor).

// Set when the schedule thread starts; never cleared.
std::atomic<bool> STARTED { false };
// Set while a check runs (support::HeldFlag).
std::atomic<bool> CHECKING { false };
ReadySlot& READY = *new ReadySlot;

// Set once a check has found that the install folder is not the launcher's own: that was
// logged, and no later check in this process does anything.
std::atomic<bool> PACKAGE_MANAGED { false };

// State shared between the schedule thread and the testing hooks: mutex guards adjust_service,
// executable and schedule_running, and schedule_ended wakes wait_for_schedule when
// schedule_running turns false.
struct Hooks {
    support::PauseHook pause;
    std::mutex mutex;
    std::function<void(update_service::Builder&)> adjust_service;
    std::optional<std::filesystem::path> executable;
    bool schedule_running { false };
    std::condition_variable schedule_ended;
};
// Created on the first call (a function-local static is initialised once, even across threads)
// and, like the flags, never destroyed.
Hooks& hooks()
{
    static Hooks& h = *new Hooks;
    return h;
}

// A pause that returns false ends the thread, so if the first pause returns false no check runs.
// Each interval is counted from the end of the previous check, because check_now blocks until it
// is done.
void schedule_thread(shell::App const& app, support::Pause const& pause)
{
    if (pause(FIRST_CHECK_DELAY)) {
        do {
            check_now(app);
        } while (pause(CHECK_INTERVAL));
    }
    std::lock_guard lock(hooks().mutex);
    hooks().schedule_running = false;
    hooks().schedule_ended.notify_all();
}

// The hook is copied under the lock and called outside it, so a concurrent set_service cannot
// change it mid-call.
update_service::Builder service_for(shell::App const& app)
{
    auto service = update_service::builder(app.plugin_config("updater"), app.package_version());
    std::function<void(update_service::Builder&)> adjust;
    {
        std::lock_guard lock(hooks().mutex);
        adjust = hooks().adjust_service;
    }
    if (adjust)
        adjust(service);
    return service;
}

}

void spawn_schedule(shell::App app)
{
    if (STARTED.exchange(true, std::memory_order_acq_rel))
        return;
    {
        std::lock_guard lock(hooks().mutex);
        // Marked running before the thread starts, so a wait_for_schedule called right after
        // spawning waits for the thread instead of returning at once.
        hooks().schedule_running = true;
    }
    // The pause is taken at spawn time, which is why set_sleep only affects schedules started
    // afterwards.
    if (auto started = support::start_detached(
            [app = std::move(app), pause = hooks().pause.for_new_thread()] { schedule_thread(app, pause); });
        !started) {
        // Without the schedule the launcher still works; it only stops updating itself.
        QLOG(Level::Error, LOG_TARGET, "could not start the update schedule: {}", started.error());
        std::lock_guard lock(hooks().mutex);
        hooks().schedule_running = false;
        hooks().schedule_ended.notify_all();
    }
}

void check_now(shell::App const& app)
{
    if (ready_version() || PACKAGE_MANAGED.load(std::memory_order_acquire))
        return;
    // No flag means another check holds CHECKING; this call then does nothing rather than wait.
    auto checking = support::HeldFlag::take(CHECKING);
    if (!checking)
        return;
    // Nothing may escape to the schedule thread, where it would end the launcher.
    CheckOutcome outcome = std::nullopt;
    try {
        // Blocks until the worker ends; the catch covers exceptions from building the service
        // settings and from the future itself.
        outcome = check_and_install(service_for(app)).get();
    } catch (std::exception const& e) {
        outcome = fail(fmt::format("updater: the check failed unexpectedly: {}", e.what()));
    }
    if (!outcome) {
        // Remembered so that every later check_now returns before it takes CHECKING.
        if (outcome.error().kind == update_service::Failure::Kind::PackageManaged)
            PACKAGE_MANAGED.store(true, std::memory_order_release);
        QLOG(Level::Warn, LOG_TARGET, "launcher update failed: {}", outcome.error().text);
    } else if (!*outcome) {
        QLOG(Level::Info, LOG_TARGET, "launcher is up to date");
    } else {
        std::string const& version = **outcome;
        QLOG(Level::Info, LOG_TARGET, "launcher v{} installed; waiting for restart", version);
        {
            // Stored before the event goes out, so a page that answers the event by asking for a
            // restart finds the version waiting.
            std::lock_guard lock(READY.mutex);
            READY.version = version;
        }
        (void)app.emit(APP_UPDATE_READY_EVENT, to_json(AppUpdateReady { version }));
    }
}

shell::Json to_json(AppUpdateReady const& ready)
{
    shell::Json j = shell::Json::object();
    j["version"] = ready.version;
    return j;
}

std::optional<std::string> ready_version()
{
    std::lock_guard lock(READY.mutex);
    return READY.version;
}

std::optional<std::filesystem::path> launch_executable()
{
    {
        std::lock_guard lock(hooks().mutex);
        if (hooks().executable)
            return hooks().executable;
    }
    // Initialised once, on the first call that gets past the override; the path stays the one seen
    // then, even after an installation replaces the file.
    static std::optional<std::filesystem::path> const at_start = []() -> std::optional<std::filesystem::path> {
        if (auto exe = platform::current_exe())
            return std::filesystem::path(*exe);
        return std::nullopt;
    }();
    return at_start;
}

Result<void> restart_to_update(shell::App app)
{
    if (!ready_version())
        return fail(NO_UPDATE_WAITING);
    auto executable = launch_executable();
    if (!executable)
        return fail("restart: the launcher's executable path is unknown");
    // Refuse before the engine is stopped: a restart that cannot happen must leave the engine
    // running.
    if (::access(executable->c_str(), X_OK) != 0)
        return fail(fmt::format("restart {}: {}", executable->string(), support::os_error(errno)));
    api_bridge::stop();
    auto restarted = app.restart(*executable);
    if (restarted)
        return restarted;
    // The launcher goes on as it was: with its engine.
    QLOG(Level::Error, LOG_TARGET, "restart into the installed launcher failed: {}; starting the engine again",
         restarted.error());
    // The engine comes back from the active bundle pointer. A failure here is only logged, and the
    // caller gets the restart's own error.
    if (auto bundle = bundle_manager::installed_bundle()) {
        if (auto started = api_bridge::start(*bundle); !started)
            QLOG(Level::Error, LOG_TARGET, "engine start after the failed restart: {}", started.error());
    } else {
        QLOG(Level::Error, LOG_TARGET, "engine start after the failed restart: no active engine bundle");
    }
    return restarted;
}

void prepare_at_start()
{
    auto executable = launch_executable();
    if (!executable)
        return;
    // True when an interrupted installation was completed, false when none was found; an error is
    // only logged, so start-up goes on.
    auto finished = update_service::install::finish_interrupted(*executable);
    if (!finished)
        QLOG(Level::Error, LOG_TARGET, "finishing an interrupted launcher update: {}", finished.error());
    else if (*finished)
        QLOG(Level::Info, LOG_TARGET, "finished an interrupted launcher update");
}

void warn_about_development_keys()
{
    static std::atomic<bool> warned { false };
    if (build_settings::TRUSTS_DEV_KEYS && !warned.exchange(true))
        QLOG(Level::Warn, LOG_TARGET,
             "this build trusts the public development keys (QUENMARK_DEV_KEYS=ON): engines and launcher updates "
             "signed by anyone holding tools/dev-keys are accepted; never ship it");
}

namespace testing {

void set_sleep(support::Pause sleep)
{
    hooks().pause.set(std::move(sleep));
}

void set_service(std::function<void(update_service::Builder&)> adjust)
{
    std::lock_guard lock(hooks().mutex);
    hooks().adjust_service = std::move(adjust);
}

void set_executable(std::optional<std::filesystem::path> path)
{
    std::lock_guard lock(hooks().mutex);
    hooks().executable = std::move(path);
}

bool started()
{
    return STARTED.load();
}

bool checking()
{
    return CHECKING.load();
}

std::optional<support::HeldFlag> hold_check()
{
    return support::HeldFlag::take(CHECKING);
}

ReadySlot& ready_slot()
{
    return READY;
}

bool wait_for_schedule(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(hooks().mutex);
    // The predicate covers a schedule that ended before the wait began, as well as spurious
    // wake-ups.
    return hooks().schedule_ended.wait_for(lock, timeout, [] { return !hooks().schedule_running; });
}

void reset()
{
    // Only the flags and READY are reset; the hooks' executable, service adjustment, pause and
    // schedule_running stay as they are.
    STARTED.store(false);
    CHECKING.store(false);
    PACKAGE_MANAGED.store(false);
    std::lock_guard lock(READY.mutex);
    READY.version.reset();
}

}

}
