// The start-up module's own helpers, shared by its source files.
#pragma once

#include <chrono>
#include <functional>

namespace startup::detail {

// support::spawn_detached, counted so that tests can wait for the module's threads.
void spawn_detached(std::function<void()> fn);

// Now on the monotonic clock that stops while the computer sleeps (or the test clock).
std::chrono::nanoseconds monotonic_now();

}
