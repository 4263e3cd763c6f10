// The start-up module's own helpers, shared by its source files.
#pragma once

#include <chrono>
#include <functional>

namespace startup::detail {

// Runs fn on a new detached thread (unnamed, default stack), counted so that tests can wait
// for the module's threads. A thread that cannot be created ends the process.
void spawn_detached(std::function<void()> fn);

// Now on the monotonic clock that stops while the computer sleeps (or the test clock).
std::chrono::nanoseconds monotonic_now();

}
