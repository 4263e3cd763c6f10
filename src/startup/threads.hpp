// The start-up module's own helpers, shared by its source files.
#pragma once

#include "startup/startup.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>

namespace startup {

// The module's state. Never destroyed: its detached threads may still touch it while the
// process exits (the flags need no destructor).

// The current status. The lock is held only to change or copy it, never while the event goes
// out; it may be taken while bundle_manager::BUNDLE_OP is held (progress), never the reverse.
struct StatusSlot {
    std::mutex mutex;
    LauncherStatus status;
};
extern StatusSlot& STATUS;

// Set while a boot or apply_pending_update runs; the one guard that keeps two starts of the
// engine server apart. Held through support::HeldFlag, which clears it on every way out.
extern std::atomic<bool> BOOTING;

extern CheckTimeSlot& LAST_FOREGROUND_CHECK;

// Set while a foreground-check thread runs (support::HeldFlag).
extern std::atomic<bool> CHECKING;

}

namespace startup::detail {

// support::spawn_detached, counted so that tests can wait for the module's threads.
void spawn_detached(std::function<void()> fn);

// Now on the monotonic clock that stops while the computer sleeps (or the test clock).
std::chrono::nanoseconds monotonic_now();

}
