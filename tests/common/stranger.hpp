// A server of another user (nobody) on one address of the engine port, run with runuser, for
// the tests that show such a server never gets the launcher's requests. Needs root.
#pragma once

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace test_stranger {

// Why these tests cannot run here, or none.
inline std::optional<std::string> unavailable()
{
    if (::geteuid() != 0)
        return "needs root to run a server as another user (runuser -u nobody)";
    if (::access("/usr/sbin/runuser", X_OK) != 0 && ::access("/sbin/runuser", X_OK) != 0)
        return "needs runuser";
    return std::nullopt;
}

// The server program where nobody can run it: the build folder may sit below a folder only its
// owner can enter (root's home, say). A copy in a folder of its own below /tmp, removed at exit.
inline std::string const& stranger_program()
{
    static std::string const path = [] {
        std::string dir = "/tmp/quenmark-stranger-XXXXXX";
        if (!::mkdtemp(dir.data()) || ::chmod(dir.c_str(), 0755) != 0)
            throw std::runtime_error("cannot make a folder for the stranger program");
        std::string program = dir + "/quenmark_test_stranger";
        std::filesystem::copy_file(QUENMARK_TEST_STRANGER, program);
        std::filesystem::permissions(program, std::filesystem::perms(0755));
        static std::string const remove = dir;
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(remove, ec);
        });
        return program;
    }();
    return path;
}

struct Options {
    bool listen_when_told { false };
    bool no_reuseaddr { false };
    std::string health_version;  // empty: no health answer
};

class Stranger {
public:
    Stranger(std::string const& address, uint16_t port, Options options = {})
    {
        int in[2];
        int out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        std::vector<std::string> args = { "runuser", "-u", "nobody", "--", stranger_program(), address, std::to_string(port) };
        if (options.listen_when_told)
            args.push_back("--listen-when-told");
        if (options.no_reuseaddr)
            args.push_back("--no-reuseaddr");
        if (!options.health_version.empty()) {
            args.push_back("--health");
            args.push_back(options.health_version);
        }
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        int rc = posix_spawnp(&m_runuser, "runuser", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        m_in = in[1];
        if (rc != 0) {
            ::close(out[0]);
            throw std::runtime_error("cannot run runuser");
        }
        m_reader = std::thread([this, fd = out[0]] {
            char buf[512];
            for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
                std::lock_guard lock(m_mutex);
                m_output.append(buf, static_cast<size_t>(n));
            }
            ::close(fd);
        });
        if (!wait_for("bound\n") && !wait_for("error "))
            throw std::runtime_error("the stranger did not start: " + output());
        if (!options.listen_when_told)
            wait_for("listening\n");
    }
    ~Stranger()
    {
        auto pid = server_pid();
        if (pid)
            ::kill(*pid, SIGKILL);
        ::kill(m_runuser, SIGKILL);
        // Its socket is gone only once it has ended (its parent, not we, reaps it): the next
        // test may want the address.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (pid && !ended(*pid) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ::waitpid(m_runuser, nullptr, 0);
        ::close(m_in);
        if (m_reader.joinable())
            m_reader.join();
    }
    Stranger(Stranger const&) = delete;
    Stranger& operator=(Stranger const&) = delete;

    std::string output()
    {
        std::lock_guard lock(m_mutex);
        return m_output;
    }
    bool listening() { return output().find("listening\n") != std::string::npos; }
    // "EADDRINUSE" when it could not take the address, else empty.
    std::string error()
    {
        auto text = output();
        auto at = text.find("error ");
        return at == std::string::npos ? "" : text.substr(at + 6, text.find('\n', at) - at - 6);
    }
    // Every request it has answered, by path.
    std::vector<std::string> requests()
    {
        std::vector<std::string> out;
        auto text = output();
        for (size_t at = 0; (at = text.find("request ", at)) != std::string::npos; at += 8)
            out.push_back(text.substr(at + 8, text.find('\n', at) - at - 8));
        return out;
    }
    // Listens now (when it was told to wait) and waits until it does or fails.
    bool listen_now()
    {
        (void)!::write(m_in, "\n", 1);
        wait_for("listening\n");
        return listening();
    }
    bool wait_for(std::string const& text, double seconds = 20)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (output().find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= deadline || output().find("error ") != std::string::npos)
                return output().find(text) != std::string::npos;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

private:
    static bool ended(pid_t pid)
    {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(stat, line))
            return true;
        auto close = line.rfind(')');
        return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
    }

    std::optional<pid_t> server_pid()
    {
        auto text = output();
        if (!text.starts_with("pid "))
            return std::nullopt;
        return static_cast<pid_t>(std::stol(text.substr(4)));
    }

    pid_t m_runuser { -1 };
    int m_in { -1 };
    std::mutex m_mutex;
    std::string m_output;
    std::thread m_reader;
};

// Holding the address as a server without SO_REUSEADDR would, not listening until told: the
// engine cannot bind there, while a port check that looks for listeners finds none.
inline std::unique_ptr<Stranger> bound_without_reuse(std::string const& address, uint16_t port)
{
    return std::make_unique<Stranger>(address, port, Options { .listen_when_told = true, .no_reuseaddr = true });
}

}
