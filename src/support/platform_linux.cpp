/*
 * Linux definitions of the platform functions: XDG lookups, CLOCK_MONOTONIC, the machine name from
 * uname, the executable path read once from /proc/self/exe, and single system calls that set
 * close-on-exec, non-blocking and exchange flags as they create or swap.
 */
#include "support/platform.hpp"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/socket.h>
#include <cstdlib>
#include <ctime>
#include <sys/utsname.h>
#include <unistd.h>

namespace platform {

std::optional<std::string> app_support_dir()
{
    // Only an absolute XDG_DATA_HOME is used; otherwise the folder comes from the home folder, and
    // without one there is none.
    if (char const* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/')
        return std::string(xdg);
    if (auto home = home_dir())
        return *home + "/.local/share";
    return std::nullopt;
}

std::string lsof_path()
{
    return "/usr/bin/lsof";
}

std::chrono::nanoseconds monotonic_now()
{
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

std::string update_platform()
{
    return "linux";
}

std::vector<std::string> updater_targets()
{
    utsname u {};
    // With machine "aarch64" the targets are "linux-aarch64-app" then "linux-aarch64"; if uname
    // fails, "x86_64" is assumed.
    std::string machine = uname(&u) == 0 ? u.machine : "x86_64";
    return { "linux-" + machine + "-app", "linux-" + machine };
}

std::optional<std::string> current_exe()
{
    static std::optional<std::string> const at_start = []() -> std::optional<std::string> {
        char buf[PATH_MAX];
        // readlink adds no terminator, so the string is built from the returned length.
        ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
        if (n <= 0)
            return std::nullopt;
        return std::string(buf, static_cast<size_t>(n));
    }();
    return at_start;
}

int cloexec_pipe(int fds[2])
{
    return ::pipe2(fds, O_CLOEXEC) == 0 ? 0 : errno;
}

int nonblocking_socket(int family)
{
    return ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
}

short spawn_closes_others()
{
    return 0;
}

int spawn_keep_open(posix_spawn_file_actions_t*, int)
{
    return 0;
}

int swap_paths(char const* a, char const* b)
{
    return ::renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE) == 0 ? 0 : errno;
}

}
