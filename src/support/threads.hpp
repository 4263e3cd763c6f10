// The launcher's own threads: starting them (the one way every module does), the pauses they
// take (replaceable by tests), and the end of the process when one cannot be started.
#pragma once

#include "support/result.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <string_view>

namespace support {

// Writes the text and a line feed to standard error and ends the process with status 101,
// without running static destructors (other threads may still be running).
[[noreturn]] void fatal(std::string_view text);

// A started thread that its starter waits for: join(), or the handle going away, waits for it
// to end.
class Thread {
public:
    Thread() = default;
    Thread(Thread&& other) noexcept;
    Thread& operator=(Thread&& other) noexcept;
    Thread(Thread const&) = delete;
    Thread& operator=(Thread const&) = delete;
    ~Thread() { join(); }

    bool joinable() const { return m_thread.has_value(); }
    void join();

private:
    friend Result<Thread> start_thread(std::function<void()> fn, size_t stack_size);
    std::optional<pthread_t> m_thread;
};

// Runs fn on a new thread that the caller waits for. stack_size 0 is the system's default
// (what std::thread gives); a thread that needs more, or less, asks for it here. Error: the
// system's reason.
Result<Thread> start_thread(std::function<void()> fn, size_t stack_size = 0);

// Runs fn on a new detached thread (unnamed, default stack size) that ends on its own. Error: the
// system's reason, for a caller that can go on without the thread.
Result<void> start_detached(std::function<void()> fn);

// start_detached for a thread the launcher cannot do without: one that cannot be created is
// fatal, "failed to spawn thread: " and the system's reason.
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
