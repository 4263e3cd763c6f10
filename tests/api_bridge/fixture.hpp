// Shared pieces of the engine bridge tests: temporary folders, a launcher install layout with
// the machine's real node, engine bundles copied from tools/engines, and stale port holders.
#pragma once

#include "api_bridge/api_bridge.hpp"
#include "bundle_manager/data_dir.hpp"
#include "support/state_file.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace bridge_test {

namespace fs = std::filesystem;

inline fs::path source_dir() { return QUENMARK_SOURCE_DIR; }

// The machine's Node.js: the tests run real engines.
inline std::string node_program()
{
    for (char const* candidate : { "/usr/bin/node", "/usr/local/bin/node" })
        if (::access(candidate, X_OK) == 0)
            return candidate;
    auto found = api_bridge::process::resolve_program("node", std::getenv("PATH") ? std::getenv("PATH") : "");
    if (!found)
        throw std::runtime_error("these tests need node on PATH");
    return *found;
}

class TempDir {
public:
    TempDir()
    {
        std::string pattern = (fs::temp_directory_path() / "quenmark-bridge-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        m_path = fs::canonical(pattern);
    }
    ~TempDir()
    {
        std::error_code ec;
        fs::remove_all(m_path, ec);
    }
    TempDir(TempDir const&) = delete;
    TempDir& operator=(TempDir const&) = delete;
    fs::path const& path() const { return m_path; }

private:
    fs::path m_path;
};

inline void write_text(fs::path const& path, std::string_view text)
{
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

inline std::string read_text(fs::path const& path)
{
    auto bytes = support::read_file(path);
    return bytes ? *bytes : std::string();
}

// Sets an environment variable (or unsets it) for one scope.
class ScopedEnv {
public:
    ScopedEnv(char const* name, std::optional<std::string> value)
        : m_name(name)
    {
        if (char const* old = std::getenv(name))
            m_old = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv()
    {
        if (m_old)
            ::setenv(m_name.c_str(), m_old->c_str(), 1);
        else
            ::unsetenv(m_name.c_str());
    }
    ScopedEnv(ScopedEnv const&) = delete;
    ScopedEnv& operator=(ScopedEnv const&) = delete;

private:
    std::string m_name;
    std::optional<std::string> m_old;
};

// How long a start may take in these tests before it counts as a time-out. Far above the real
// 30 s, so that a healthy engine on a heavily loaded machine never fails a test; the time-out
// cases set their own short limit, since their outcome does not depend on it.
inline constexpr std::chrono::seconds GENEROUS_START { 120 };

// Moves this process into a network namespace of its own, with its loopback up, when the system
// allows it (Linux, with the right to create one). The engine port is then this test's alone:
// another test run on the same machine (another build tree, another ctest) can neither hold it,
// nor be signalled by our port clearing, nor signal our engines. RESOURCE_LOCK only orders the
// tests of one ctest run. Returns false (and the tests share the machine's port, as before)
// when no namespace can be made; throws when one was made but its loopback cannot be brought up.
bool use_private_network();

// True when this process has no child left, running or zombie.
inline bool no_children_left()
{
    int status = 0;
    return ::waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD;
}

// A process holding the engine port as a stale engine would; killed and reaped when the guard
// goes away, whatever happened in the test.
class PortHolder {
public:
    // Linger: on SIGTERM the main thread exits at once, which takes the process out of the
    // system tool's list, while another thread keeps the socket listening until one connection
    // has come in (IPv4 loopback only).
    enum class OnSigterm { Exit, Ignore, Linger };

    PortHolder(std::string const& address, OnSigterm on_sigterm)
    {
        auto out = api_bridge::process::make_pipe();
        if (!out)
            throw std::runtime_error(out.error());
        api_bridge::process::Command command;
        if (on_sigterm == OnSigterm::Linger) {
            if (address != "127.0.0.1")
                throw std::invalid_argument("the lingering listener holds 127.0.0.1 only");
            command.program = LINGERING_LISTENER;
            command.args = { std::to_string(api_bridge::PORT) };
        } else {
            command.program = node_program();
            command.args = { (source_dir() / "tools/port-holder/port-holder.js").string(), address,
                             std::to_string(api_bridge::PORT) };
        }
        if (on_sigterm == OnSigterm::Ignore)
            command.args.push_back("--ignore-sigterm");
        command.env = api_bridge::process::current_environment();
        command.stdout_fd = out->write.get();
        auto child = api_bridge::process::spawn(command);
        out->write.reset();
        if (!child)
            throw std::runtime_error(child.error());
        m_child = std::move(*child);
        // Readiness, not timing: wait (generously) for the line that says the port is bound.
        std::string seen;
        char buf[256];
        pollfd p { out->read.get(), POLLIN, 0 };
        while (seen.find("listening\n") == std::string::npos) {
            if (::poll(&p, 1, 20'000) <= 0)
                throw std::runtime_error("port holder did not start: " + seen);
            ssize_t n = ::read(out->read.get(), buf, sizeof buf);
            if (n <= 0)
                throw std::runtime_error("port holder ended: " + seen);
            seen.append(buf, static_cast<size_t>(n));
        }
    }

    pid_t pid() const { return m_child.pid(); }
    // Blocks until the holder has ended (whoever ended it) and says how.
    api_bridge::process::ExitStatus wait_end()
    {
        m_child.wait();
        return m_child.status().value_or(api_bridge::process::ExitStatus { -1 });
    }

private:
    api_bridge::process::Child m_child;
};

// A listening socket of this very process on the engine port.
class OwnListener {
public:
    explicit OwnListener(int family);
    ~OwnListener() { ::close(m_fd); }
    OwnListener(OwnListener const&) = delete;
    OwnListener& operator=(OwnListener const&) = delete;

private:
    int m_fd { -1 };
};

// Counts SIGTERMs delivered to this process while it lives.
class SigtermCounter {
public:
    SigtermCounter();
    ~SigtermCounter();
    int count() const;

private:
    struct sigaction m_old {};
};

// A launcher install layout in a temporary folder: <prefix>/bin/Quenmark (the running
// executable as node_for_spawn sees it) with the machine's node linked in as <prefix>/bin/node,
// and the application data folder pointed at <root>/data.
class BridgeTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Copies tools/engines/<engine> into the data folder as "bundles/v<version>".
    bundle_manager::Bundle make_bundle(std::string const& engine, std::string const& version);

    fs::path data_dir() const { return m_root.path() / "data"; }
    fs::path prefix_bin() const { return m_root.path() / "prefix" / "bin"; }
    fs::path log_path() const { return data_dir() / "logs" / "server.log"; }
    fs::path root() const { return m_root.path(); }

private:
    TempDir m_root;
};

}
