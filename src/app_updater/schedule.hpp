// The self-update schedule and ready state: one check 8 s after the first successful boot, then
// one 86,400 s after the end of each check; the installed version waits for a restart, which a
// page asks for.
#pragma once

#include "shell/shell.hpp"
#include "support/busy_flag.hpp"
#include "support/threads.hpp"
#include "support/result.hpp"
#include "update_service/service.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace app_updater {

inline constexpr char APP_UPDATE_READY_EVENT[] = "quenmark://app-update-ready";
inline constexpr std::chrono::seconds FIRST_CHECK_DELAY { 8 };
inline constexpr std::chrono::seconds CHECK_INTERVAL { 86'400 };
inline constexpr char NO_UPDATE_WAITING[] = "No app update is waiting.";

// Payload of "quenmark://app-update-ready": the installed launcher version.
struct AppUpdateReady {
    std::string version;
};
// {"version": ...}
shell::Json to_json(AppUpdateReady const& ready);

// The launcher version installed by this process, waiting for a restart. Held only to copy or
// replace the value.
struct ReadySlot {
    std::mutex mutex;
    std::optional<std::string> version;
};

// Starts the schedule thread; only the first call in a process does anything.
void spawn_schedule(shell::App app);

// One check, unless an installed update already waits or a check runs. Blocks until the
// update service has finished.
void check_now(shell::App const& app);

// The version waiting for a restart, if any.
std::optional<std::string> ready_version();

// Stops the engine server and restarts into the installed launcher. Returns only on failure:
// "No app update is waiting." when nothing is installed, else why the restart failed; a
// restart that fails after the engine was stopped starts the active engine again.
Result<void> restart_to_update(shell::App app);

// At start, before anything else reads the install folder: fixes the executable path for the
// process (launch_executable) and finishes an installation that a kill interrupted.
void prepare_at_start();

// Logs, once per process, a warning when the build trusts the development keys.
void warn_about_development_keys();

// The launcher's executable path as it was when this process started. An installation
// replaces the file at that path; the running process's own link to its executable then names
// a deleted file. The first call fixes the value, so start-up calls it before anything can
// install an update. None when the system cannot tell.
std::optional<std::filesystem::path> launch_executable();

namespace testing {
// Replaces the schedule's sleeps (empty: a real sleep), for a schedule started afterwards.
// Returning false ends the schedule thread, so a test does not leave it behind.
void set_sleep(support::Pause sleep);
// Adjusts the update service's settings before each check (install folder, targets, time limit).
void set_service(std::function<void(update_service::Builder&)> adjust);
// Stands in for launch_executable (none: the real one).
void set_executable(std::optional<std::filesystem::path> path);
// Waits until the schedule thread has ended; false on time-out.
bool wait_for_schedule(std::chrono::milliseconds timeout);
// Whether a schedule thread was started in this process.
bool started();
// Whether a check runs.
bool checking();
// Marks a check as running for as long as the result is held, as a running check does; none
// when one runs already.
std::optional<support::HeldFlag> hold_check();
// The version waiting for a restart, with the lock that guards it.
ReadySlot& ready_slot();
// STARTED, CHECKING and READY back to their values at process start. Only when no schedule
// thread runs.
void reset();
}

}
