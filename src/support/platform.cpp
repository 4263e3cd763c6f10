#include "support/platform.hpp"

#include <climits>
#include <cstdlib>
#include <ctime>
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace platform {

std::optional<std::string> home_dir()
{
    if (char const* home = std::getenv("HOME"); home && *home)
        return std::string(home);
    if (passwd const* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir)
        return std::string(pw->pw_dir);
    return std::nullopt;
}

std::optional<std::string> app_support_dir()
{
#ifdef __APPLE__
    if (auto home = home_dir())
        return *home + "/Library/Application Support";
    return std::nullopt;
#else
    if (char const* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/')
        return std::string(xdg);
    if (auto home = home_dir())
        return *home + "/.local/share";
    return std::nullopt;
#endif
}

std::string lsof_path()
{
#ifdef __APPLE__
    return "/usr/sbin/lsof";
#else
    return "/usr/bin/lsof";
#endif
}

std::chrono::nanoseconds monotonic_now()
{
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

std::string update_platform()
{
#ifdef __APPLE__
    return "mac";
#else
    return "linux";
#endif
}

std::vector<std::string> updater_targets()
{
#ifdef __APPLE__
    return { "darwin-aarch64-app", "darwin-aarch64" };
#else
    utsname u {};
    std::string machine = uname(&u) == 0 ? u.machine : "x86_64";
    return { "linux-" + machine + "-app", "linux-" + machine };
#endif
}

std::optional<std::string> current_exe()
{
    static std::optional<std::string> const at_start = []() -> std::optional<std::string> {
        char buf[PATH_MAX];
        ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
        if (n <= 0)
            return std::nullopt;
        return std::string(buf, static_cast<size_t>(n));
    }();
    return at_start;
}

}
