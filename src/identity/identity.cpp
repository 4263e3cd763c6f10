/*
 * Gives the engine's local address and the application data folder; a test override, kept under a
 * mutex, takes precedence over the platform support folder joined with IDENTIFIER.
 */
#include "identity/identity.hpp"

#include "support/platform.hpp"

#include <fmt/format.h>

#include <mutex>

namespace identity {

namespace {
std::mutex override_mutex;
std::filesystem::path override_dir;
}

std::string engine_address() { return fmt::format("http://localhost:{}", ENGINE_PORT); }

Result<std::filesystem::path> app_data_dir()
{
    {
        std::lock_guard lock(override_mutex);
        // An empty path means no override; the lock is released before the platform lookup.
        if (!override_dir.empty())
            return override_dir;
    }
    auto base = platform::app_support_dir();
    if (!base)
        return fail("Could not resolve app data directory");
    return std::filesystem::path(*base) / IDENTIFIER;
}

namespace testing {
void set_app_data_dir(std::filesystem::path path)
{
    std::lock_guard lock(override_mutex);
    override_dir = std::move(path);
}
}

}
