/*
 * macOS definitions of the platform functions, each a system call or, for pipes and sockets, the
 * plain call followed by fcntl to set the flags. The timebase and the executable path are each
 * read once into function-local statics.
 */
#include "support/platform.hpp"

#include <mach-o/dyld.h>
#include <mach/mach_time.h>

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>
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
    // Widening to 128 bits keeps ticks times numer from overflowing before the division; with a
    // ratio of 125/3, 24 ticks give 24 * 125 / 3 = 1000 ns.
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
        // Fails when the path does not fit the buffer; realpath then resolves symbolic links and
        // relative parts.
        if (_NSGetExecutablePath(buf, &size) != 0)
            return std::nullopt;
        char resolved[PATH_MAX];
        if (realpath(buf, resolved) == nullptr)
            return std::nullopt;
        return std::string(resolved);
    }();
    return at_start;
}

int cloexec_pipe(int fds[2])
{
    if (::pipe(fds) != 0)
        return errno;
    for (int i = 0; i < 2; ++i) {
        // If either end cannot be marked, both ends are closed and the errno saved before closing
        // is returned.
        if (::fcntl(fds[i], F_SETFD, FD_CLOEXEC) != 0) {
            int err = errno;
            ::close(fds[0]);
            ::close(fds[1]);
            return err;
        }
    }
    return 0;
}

int nonblocking_socket(int family)
{
    int fd = ::socket(family, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    // Close-on-exec is set first, then O_NONBLOCK is added to the current status flags; errno is
    // restored after close so the caller sees the fcntl error.
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) < 0 || ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) < 0) {
        int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

short spawn_closes_others()
{
    return POSIX_SPAWN_CLOEXEC_DEFAULT;
}

int spawn_keep_open(posix_spawn_file_actions_t* actions, int fd)
{
    return posix_spawn_file_actions_addinherit_np(actions, fd);
}

int swap_paths(char const* a, char const* b)
{
    return ::renamex_np(a, b, RENAME_SWAP) == 0 ? 0 : errno;
}

}
