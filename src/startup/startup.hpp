// The start-up module: the launcher status shown by the launcher page, the boot sequence that
// gets the engine running, the foreground engine check and applying a pending engine update.
#pragma once

#include "bundle_manager/store.hpp"
#include "shell/shell.hpp"
#include "support/result.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace startup {

inline constexpr char LOG_TARGET[] = "quenmark_lib::startup";

inline constexpr char STATUS_EVENT[] = "launcher://status";
inline constexpr char UPDATE_READY_EVENT[] = "quenmark://update-ready";

// No foreground check within this many whole seconds of the last one or of a successful boot.
inline constexpr std::chrono::seconds FOREGROUND_INTERVAL { 300 };

inline constexpr char BUSY_TEXT[] = "Quenmark is busy. Try again in a moment.";

// ---- launcher status

enum class Phase { Checking, Downloading, Installing, Starting, Ready, Error };

// "checking", "downloading", ...
std::string_view phase_name(Phase phase);

struct LauncherStatus {
    std::uint64_t seq { 0 };
    Phase phase { Phase::Checking };
    std::string message;
    std::optional<double> progress;
    std::optional<std::string> detail;
    bool operator==(LauncherStatus const&) const = default;
};

// The status as pages get it: seq, phase, message, progress, detail; absent values are null.
shell::Json to_json(LauncherStatus const& status);
// The same as compact JSON text, keys in that order.
std::string to_json_text(LauncherStatus const& status);

// Stores the status under the next sequence number and sends it to the pages as
// "launcher://status". Never fails; an emit that fails is dropped.
void publish(shell::App const& app, Phase phase, std::string message, std::optional<double> progress,
             std::optional<std::string> detail);

// A copy of the current status.
LauncherStatus launcher_status();

// What one step of bundle work shows on the launcher page.
struct StatusLine {
    Phase phase {};
    std::string message;
    std::optional<double> progress;
    bool operator==(StatusLine const&) const = default;
};
StatusLine progress_status(bundle_manager::Progress const& progress);

// A byte count in whole mebibytes, rounded to nearest with ties to even: "5", "2".
std::string mebibytes(std::uint64_t bytes);

// ---- boot sequence

// The monotonic time (awake time only) of the last foreground check or successful boot.
struct CheckTimeSlot {
    std::mutex mutex;
    std::optional<std::chrono::nanoseconds> time;
};

// "http://localhost:47241/": where the main window shows the engine.
std::string engine_page_url();

// Starts the boot thread unless a boot or an engine update runs.
void spawn_boot(shell::App app);

// The boot sequence: a bundle (active, seed, else a download), a pending bundle activated with
// a fall back to the first one, the engine server started, old bundles pruned and the main
// window pointed at the engine. Publishes its progress; returns why it failed.
Result<void> boot(shell::App const& app);

// For an engine that answered and later ended without being stopped: the error status with the
// text as detail, and the main window back on the launcher page, whose Retry boots again.
void engine_exited(shell::App const& app, std::string const& why);

// The way back after a new bundle failed: the trial record marked as switched, the previous
// bundle active again and the record removed. Fails, keeping the record, when the previous
// bundle cannot be made active. The order of the changes is in bundle_manager/trial.hpp.
Result<void> restore_previous(bundle_manager::BundleLock const& held, bundle_manager::Bundle const& previous);

// The boot's way back after a new bundle failed to start (or its trial was interrupted): the
// failed bundle back as pending (a failure is only logged, so the previous bundle is never
// stranded), then restore_previous, all under one hold of the bundle lock.
Result<void> return_to_previous(bundle_manager::Bundle const& failed, bundle_manager::Bundle const& previous);

// Finishes a trial that a kill, crash or quit interrupted. Stopped before its switch: the
// warning that the update was not started, the record removed, and false, so the boot tries
// the pending bundle as usual. After the switch, as the fallback after a failed start would:
// the warning, then return_to_previous, and true; the boot then starts the previous bundle
// without trying the pending one again. False without a record.
Result<bool> finish_interrupted_trial();

// The reason the warning gives for an interrupted trial.
inline constexpr char INTERRUPTED_TRIAL_TEXT[] = "the launcher stopped before the engine answered its health check";

// The shell's resource folder, or none (logged either way).
std::optional<std::filesystem::path> resource_dir(shell::App const& app);

// Payload of "quenmark://update-ready": the engine version that is now pending.
struct UpdateReady {
    std::string version;
};
// {"version": ...}
shell::Json to_json(UpdateReady const& ready);

// The ready callback: tells the pages that `version` is now pending ("quenmark://update-ready").
void announce_update_ready(shell::App const& app, std::string const& version);

// ---- foreground check and engine update

// Called when the main window gains focus: at most once per FOREGROUND_INTERVAL, and never
// while a boot or an engine update runs, asks in the background whether a newer engine exists
// and prepares it.
void check_on_foreground(shell::App const& app);

// Makes the pending bundle active, restarts the engine server on it and reloads the main
// window; goes back to the previous bundle when the new server does not start.
Result<void> apply_pending_update(shell::App app);

namespace testing {
// Replaces the monotonic clock (empty: platform::monotonic_now).
void set_clock(std::function<std::chrono::nanoseconds()> clock);
// Waits until no boot or foreground-check thread of this module runs; false on time-out.
bool wait_for_threads(std::chrono::milliseconds timeout);
// Whether a boot or an engine update runs.
bool booting();
// Whether a foreground-check thread runs.
bool checking();
// The last foreground check's time, with the lock that guards it.
CheckTimeSlot& last_foreground_check();
// Status, flags and the last check time back to their values at process start.
void reset();
}

}
