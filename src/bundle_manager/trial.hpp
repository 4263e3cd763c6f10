// The trial of a freshly activated bundle: the window between making the pending bundle active
// and its engine answering the health check. The record "trial.json" in the data folder names
// the bundle on trial and the one that was active before it, so that a launcher killed,
// crashed or quit in that window goes back to the previous bundle on its next start, exactly
// as the fallback after a failed start would, instead of starting the untried one forever.
//
// Every step below is one atomic change of one file (written through a temporary file and a
// rename, or removed), so a kill between any two of them leaves a state that the next start
// resolves to a working bundle. Each path can be driven on its own from a small program that
// points the data folder elsewhere with bundle_manager::testing::set_app_data_dir:
//
//   activation   bundle_manager::activate_pending(): "trial.json" written (previous = the active
//                bundle, trial = the pending one; only when there is an active bundle), then
//                "active.json" naming the pending bundle, then "pending.json" removed.
//   passed       bundle_manager::end_trial(): "trial.json" removed, once the new engine answers
//                and before anything is pruned.
//   failed       startup::return_to_previous(failed, previous): "pending.json" naming the failed
//                bundle (a failure only logged; ignored altogether by apply_pending_update),
//                "trial.json" rewritten with `switched` set, "active.json" naming the previous
//                one, then "trial.json" removed. When "active.json" cannot be written the record
//                stays.
//   next start   startup::finish_interrupted_trial(), before the bundle to launch is chosen:
//                a record without `switched` while "active.json" still names its previous
//                bundle and "pending.json" its trial bundle is an activation that stopped
//                before its switch; nothing ran, so the record is removed and this start
//                activates the pending bundle as usual. Any other record that reads gets the
//                same changes as "failed". A missing or unreadable record means no trial.
//
// Pruning leaves the folders that a trial record names.
#pragma once

#include "bundle_manager/store.hpp"
#include "support/result.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace bundle_manager {

inline constexpr char TRIAL_FILE[] = "trial.json";

struct Trial {
    Bundle previous;  // active before the switch; the one to go back to
    Bundle trial;     // made active, not yet answering
    // Set before the way back makes the previous bundle active again: the record then still
    // says that the trial bundle ran, once "active.json" names the previous bundle again.
    bool switched { false };
    bool operator==(Trial const&) const = default;
};

// "trial.json" in the data folder.
Result<std::filesystem::path> trial_record_file();

// The record as written: a JSON object with the members `previous` and `trial`, each holding
// `version` and `path` like a pointer file, and `switched` (true) only when it is set;
// two-space indented, ended by a line feed.
std::string serialise_trial(Trial const& trial);

// Reads the record: an object with `previous`, `trial` and an optional boolean `switched` (or
// an array of them in that order), the first two read under the pointer files' rules. Folders
// are not checked here.
Result<Trial> parse_trial(std::string_view bytes);

// Writes "trial.json" (creating the data folder first).
Result<void> write_trial(BundleLock const& held, Trial const& trial);

// Removes "trial.json"; a missing file is fine, another failure is logged.
void remove_trial(BundleLock const& held);

// The record on disk, or none when it is missing or does not read. Takes no lock.
std::optional<Trial> read_trial();

// The new engine answered: the record goes. Takes BUNDLE_OP for the removal.
void end_trial();

// The way back begins: the record, when there is one, is rewritten with `switched` set.
Result<void> mark_trial_switched(BundleLock const& held);

// An activation that stopped before its switch: the record, not `switched`, while
// "active.json" still names its previous bundle and "pending.json" its trial bundle (same
// version and path text). Removes that record and returns it; none, changing nothing, for any
// other state. Takes BUNDLE_OP.
std::optional<Trial> withdraw_unswitched_trial();

namespace testing {
// Called after every change of a state file of this module ("active.json written",
// "pending.json removed", "trial.json written", ...), on the thread that made it. Tests stop
// the process there to see what a kill at that moment leaves. Empty: none.
void set_after_change(std::function<void(std::string_view change)> hook);
}

}
