// Fixtures for the shell tests: a private runtime folder, a child process that never outlives
// its test, and an application running on its own main thread.
#pragma once

#include "shell/headless/headless.hpp"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace shell_test {

// Points XDG_RUNTIME_DIR at a fresh folder for the test's lifetime.
struct RuntimeDir {
    std::filesystem::path path;
    std::optional<std::string> previous;

    RuntimeDir()
    {
        char pattern[] = "/tmp/qsi-XXXXXX";
        path = ::mkdtemp(pattern);
        if (char const* old = std::getenv("XDG_RUNTIME_DIR"))
            previous = old;
        ::setenv("XDG_RUNTIME_DIR", path.c_str(), 1);
    }
    ~RuntimeDir()
    {
        if (previous)
            ::setenv("XDG_RUNTIME_DIR", previous->c_str(), 1);
        else
            ::unsetenv("XDG_RUNTIME_DIR");
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

// A child process with its standard output on a pipe. Killed and reaped when the test ends,
// whatever happened.
struct Child {
    pid_t pid { -1 };
    int out { -1 };
    std::string buffer;

    static Child spawn(std::vector<std::string> argv, std::filesystem::path const& cwd = {})
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return {};
        pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(fds[1], 1);
            if (!cwd.empty() && ::chdir(cwd.c_str()) != 0)
                ::_exit(126);
            std::vector<char*> args;
            for (auto& a : argv)
                args.push_back(a.data());
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        Child child;
        child.pid = pid;
        child.out = fds[0];
        return child;
    }

    Child() = default;
    Child(Child&& other) noexcept
        : pid(std::exchange(other.pid, -1))
        , out(std::exchange(other.out, -1))
        , buffer(std::move(other.buffer))
    {
    }
    Child& operator=(Child&&) = delete;
    ~Child()
    {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (out >= 0)
            ::close(out);
    }

    // The next line of its output, or none when it ends or says nothing for `ms`.
    std::optional<std::string> read_line(int ms = 20000)
    {
        for (;;) {
            if (auto nl = buffer.find('\n'); nl != std::string::npos) {
                std::string line = buffer.substr(0, nl);
                buffer.erase(0, nl + 1);
                return line;
            }
            pollfd p { out, POLLIN, 0 };
            if (::poll(&p, 1, ms) <= 0)
                return std::nullopt;
            char chunk[512];
            ssize_t n = ::read(out, chunk, sizeof chunk);
            if (n <= 0)
                return std::nullopt;
            buffer.append(chunk, static_cast<size_t>(n));
        }
    }

    // Waits for it to end; its exit status, or -1 when it was killed by a signal.
    int wait()
    {
        int status = 0;
        ::waitpid(pid, &status, 0);
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    void kill_hard()
    {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
    }
};

// An application built from builder and context, running on a thread of its own. The test
// drives it through shell::headless; when the test ends it is asked to exit and joined.
struct Running {
    std::optional<shell::App> app;
    std::thread main;
    int code { -1 };

    Running(shell::Builder builder, shell::Context context, shell::RunEventHandler handler = {})
    {
        auto built = shell::build(std::move(builder), std::move(context));
        if (!built) {
            ADD_FAILURE() << "build: " << built.error();
            return;
        }
        app = *built;
        main = std::thread([this, handler = std::move(handler)] { code = shell::run(*app, handler); });
        EXPECT_TRUE(shell::headless::wait_for([] { return shell::headless::running(); }));
    }
    ~Running() { stop(); }

    // Ends the loop (the run handler sees ExitRequested and Exit) and waits for it.
    int stop(int exit_code = 0)
    {
        if (main.joinable()) {
            app->exit(exit_code);
            main.join();
        }
        return code;
    }
};

inline shell::Context context(std::string identifier = "co.example.shell-test")
{
    shell::Context c;
    c.product_name = "Shell Test";
    c.identifier = std::move(identifier);
    c.version = "1.2.3";
    c.admit = [](std::string_view, std::string_view, std::string_view, shell::Origin const&) { return shell::Admission::Admitted; };
    return c;
}

// The smallest bytes that read as a PNG header of the given size.
inline std::vector<uint8_t> png(uint32_t width = 32, uint32_t height = 32)
{
    std::vector<uint8_t> bytes = { 0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R' };
    for (uint32_t v : { width, height })
        for (int shift = 24; shift >= 0; shift -= 8)
            bytes.push_back(static_cast<uint8_t>(v >> shift));
    bytes.insert(bytes.end(), { 8, 6, 0, 0, 0, 0, 0, 0, 0 });
    return bytes;
}

}
