#include "support/threads.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>

namespace support {

void fatal(std::string_view text)
{
    std::fflush(stdout);
    std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
    std::fflush(stderr);
    std::_Exit(101);
}

void spawn_detached(std::function<void()> fn)
{
    try {
        std::thread(std::move(fn)).detach();
    } catch (std::system_error const& e) {
        fatal(std::string("failed to spawn thread: ") + e.what());
    }
}

void PauseHook::set(Pause pause)
{
    std::lock_guard lock(m_mutex);
    m_pause = std::move(pause);
}

Pause PauseHook::for_new_thread()
{
    std::lock_guard lock(m_mutex);
    if (m_pause)
        return m_pause;
    return [](std::chrono::milliseconds delay) {
        std::this_thread::sleep_for(delay);
        return true;
    };
}

}
