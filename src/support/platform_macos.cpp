#include "support/platform.hpp"

#include <mach-o/dyld.h>
#include <mach/mach_time.h>

#include <climits>
#include <cstdint>
#include <cstdlib>

namespace platform {

std::optional<std::string> app_support_dir()
{
    if (auto home = home_dir())
        return *home + "/Library/Application Support";
    return std::nullopt;
}

std::string lsof_path()
{
    return "/usr/sbin/lsof";
}

// mach_absolute_time stops while the computer sleeps, as the schedules expect.
std::chrono::nanoseconds monotonic_now()
{
    static mach_timebase_info_data_t const timebase = [] {
        mach_timebase_info_data_t info {};
        mach_timebase_info(&info);
        return info;
    }();
    auto ticks = static_cast<unsigned __int128>(mach_absolute_time());
    return std::chrono::nanoseconds(static_cast<int64_t>(ticks * timebase.numer / timebase.denom));
}

std::string update_platform()
{
    return "mac";
}

std::vector<std::string> updater_targets()
{
    return { "darwin-aarch64-app", "darwin-aarch64" };
}

std::optional<std::string> current_exe()
{
    static std::optional<std::string> const at_start = []() -> std::optional<std::string> {
        char buf[PATH_MAX];
        uint32_t size = sizeof buf;
        if (_NSGetExecutablePath(buf, &size) != 0)
            return std::nullopt;
        char resolved[PATH_MAX];
        if (realpath(buf, resolved) == nullptr)
            return std::nullopt;
        return std::string(resolved);
    }();
    return at_start;
}

}
