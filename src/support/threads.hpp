// The launcher's own short-lived threads: starting them, the pauses they take (replaceable by
// tests), and the end of the process when one cannot be started.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string_view>

namespace support {

// Writes the text and a line feed to standard error and ends the process with status 101,
// without running static destructors (other threads may still be running).
[[noreturn]] void fatal(std::string_view text);

// Runs fn on a new detached thread (unnamed, default stack size). A thread that cannot be
// created is fatal: "failed to spawn thread: " and the system's reason.
void spawn_detached(std::function<void()> fn);

// A pause of a module's thread: true to go on, false when a test ends the thread there (a real
// sleep always goes on). The one kind of time hook tests set, through each module's
// testing::set_sleep.
using Pause = std::function<bool(std::chrono::milliseconds)>;

// A module's pause, which tests replace. Keep one per module for the life of the process
// (never destroyed): a detached thread may still take it while the process exits.
class PauseHook {
public:
    // Empty restores the real sleep.
    void set(Pause pause);
    // The pause a new thread will take: the test's when one is set, else a real sleep. Taken
    // once when the thread starts, so a thread that outlives its test never pauses in the next
    // test's hook.
    Pause for_new_thread();

private:
    std::mutex m_mutex;
    Pause m_pause;
};

}
