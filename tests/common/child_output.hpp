// Tests that need what only a child process may do (a mount namespace, a failing system call,
// an address-space limit) run that part in a forked child and read back what it wrote.
#pragma once

#include <csignal>
#include <optional>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace test_child {

// What the child wrote, or why there is nothing: the setup was refused here (nullopt), or the
// child died or exited with another status ("child failed").
template<typename Setup, typename Body>
std::optional<std::string> output_of(Setup setup, Body body)
{
    int out[2];
    if (::pipe(out) != 0)
        return "pipe failed";
    pid_t pid = ::fork();
    if (pid < 0)
        return "fork failed";
    if (pid == 0) {
        ::close(out[0]);
        if (!setup())
            ::_exit(2);
        std::string text = body();
        (void)!::write(out[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(out[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 2)
        return std::nullopt;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "child failed";
    return text;
}

// A small, empty memory file system at `where`, in a mount namespace of the child's own.
inline bool mount_small_disk(char const* where, char const* size)
{
    return ::unshare(CLONE_NEWNS) == 0 && ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0
        && ::mount("tmpfs", where, "tmpfs", 0, (std::string("size=") + size).c_str()) == 0;
}

}
