/*
 * Every launcher thread starts through one pthread call, so a stack size and the detached state
 * can be chosen, and a joinable one is wrapped in a Thread handle that joins on destruction or
 * move-assignment. The callable is moved to the heap and handed to the new thread, which frees it
 * once it returns; when creation fails, create frees it instead. A thread the launcher cannot do
 * without ends the process through fatal. PauseHook gives each new thread a copy of the current
 * pause, taken under its mutex.
 */
#include "support/threads.hpp"

#include "support/state_file.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <utility>

namespace support {

namespace {

// The thread's body. An exception that leaves fn ends the process, as with std::thread.
void* run(void* arg) noexcept
{
    // Taking ownership here frees the callable that create allocated once fn returns.
    std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
    (*fn)();
    return nullptr;
}

// Every thread of the launcher starts here: std::thread cannot choose a stack size, so the
// system's call is made once, with the attributes the caller needs. Error: the system's number.
int create(std::function<void()> fn, size_t stack_size, bool detached, pthread_t& thread)
{
    pthread_attr_t attr;
    if (int rc = ::pthread_attr_init(&attr); rc != 0)
        return rc;
    int rc = 0;
    if (stack_size != 0)
        rc = ::pthread_attr_setstacksize(&attr, stack_size);
    if (rc == 0 && detached)
        rc = ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // With nothrow new, an allocation failure becomes ENOMEM instead of an exception. The callable
    // is allocated even when an attribute call failed, and is then deleted below.
    auto* arg = new (std::nothrow) std::function<void()>(std::move(fn));
    if (rc == 0 && !arg)
        rc = ENOMEM;
    if (rc == 0)
        rc = ::pthread_create(&thread, &attr, run, arg);
    ::pthread_attr_destroy(&attr);
    // Only without a started thread is the callable still this function's to free; after a
    // successful pthread_create, run owns it.
    if (rc != 0)
        delete arg;
    return rc;
}

}

void fatal(std::string_view text)
{
    std::fflush(stdout);
    std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
    std::fflush(stderr);
    // _Exit does not flush stdio buffers, hence the flushes above.
    std::_Exit(101);
}

Thread::Thread(Thread&& other) noexcept
    : m_thread(std::exchange(other.m_thread, std::nullopt))
{
}

Thread& Thread::operator=(Thread&& other) noexcept
{
    if (this != &other) {
        // The thread this handle held is waited for before the other's is taken over, so no
        // running thread is left without a handle.
        join();
        m_thread = std::exchange(other.m_thread, std::nullopt);
    }
    return *this;
}

void Thread::join()
{
    if (m_thread)
        ::pthread_join(*std::exchange(m_thread, std::nullopt), nullptr);
}

Result<Thread> start_thread(std::function<void()> fn, size_t stack_size)
{
    pthread_t id {};
    if (int rc = create(std::move(fn), stack_size, false, id); rc != 0)
        return fail(os_error(rc));
    Thread thread;
    thread.m_thread = id;
    return thread;
}

Result<void> start_detached(std::function<void()> fn)
{
    pthread_t id {};
    if (int rc = create(std::move(fn), 0, true, id); rc != 0)
        return fail(os_error(rc));
    return {};
}

void spawn_detached(std::function<void()> fn)
{
    if (auto started = start_detached(std::move(fn)); !started)
        fatal("failed to spawn thread: " + started.error());
}

void PauseHook::set(Pause pause)
{
    std::lock_guard lock(m_mutex);
    m_pause = std::move(pause);
}

Pause PauseHook::for_new_thread()
{
    std::lock_guard lock(m_mutex);
    // A copy is returned, so a later set leaves a thread that already holds its pause unchanged.
    if (m_pause)
        return m_pause;
    return [](std::chrono::milliseconds delay) {
        std::this_thread::sleep_for(delay);
        return true;
    };
}

}
