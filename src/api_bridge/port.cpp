// Clearing the engine port of stale listeners before every engine start.

#include "api_bridge/api_bridge.hpp"

#include "support/fd.hpp"
#include "support/log.hpp"
#include "support/platform.hpp"
#include "support/utf8.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <limits>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace api_bridge {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto PASS_DEADLINE = 3s;
constexpr auto QUERY_PAUSE = 100ms;
constexpr auto PROBE_TIMEOUT = 300ms;
// lsof normally answers in tens of milliseconds; one stuck on a dead network mount must not
// hold up the engine start for ever.
constexpr auto LSOF_LIMIT = 10s;
constexpr size_t LSOF_MAX_OUTPUT = 1 << 20;

std::mutex lsof_override_mutex;
std::optional<std::string> lsof_override;

std::string lsof_program()
{
    std::lock_guard lock(lsof_override_mutex);
    return lsof_override ? *lsof_override : platform::lsof_path();
}

// A decimal signed 32-bit integer: an optional '+' or '-', then one or more ASCII digits.
std::optional<int32_t> read_i32(std::string_view s)
{
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty())
        return std::nullopt;
    int64_t value = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
        if (value > int64_t(std::numeric_limits<int32_t>::max()) + 1)
            return std::nullopt;
    }
    if (negative)
        value = -value;
    if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max())
        return std::nullopt;
    return static_cast<int32_t>(value);
}

std::string bracket_list(std::vector<pid_t> const& pids) { return fmt::format("[{}]", fmt::join(pids, ", ")); }

// Opens a TCP connection with a time limit; true when something accepted it. Refusals,
// time-outs and every other failure count as nobody listening.
bool accepts_connections(sockaddr const* addr, socklen_t len, std::chrono::milliseconds limit)
{
    int fd = platform::nonblocking_socket(addr->sa_family);
    if (fd < 0)
        return false;
    support::Fd sock(fd);
    if (::connect(fd, addr, len) == 0)
        return true;
    if (errno != EINPROGRESS)
        return false;
    auto deadline = Clock::now() + limit;
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p { fd, POLLOUT, 0 };
        int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        int err = 0;
        socklen_t err_len = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len) < 0)
            return false;
        return err == 0;
    }
}

bool port_answers()
{
    sockaddr_in v4 {};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(PORT);
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (accepts_connections(reinterpret_cast<sockaddr const*>(&v4), sizeof v4, PROBE_TIMEOUT))
        return true;
    sockaddr_in6 v6 {};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(PORT);
    v6.sin6_addr = in6addr_loopback;
    return accepts_connections(reinterpret_cast<sockaddr const*>(&v6), sizeof v6, PROBE_TIMEOUT);
}

// One pass of asking the listeners to stop; true when the port is free of listeners.
bool clearing_pass(bool force)
{
    auto pids = port_listeners();
    if (pids.empty())
        return true;
    QLOG(support::log::Level::Warn, LOG_TARGET, "port {} is held by pid {}; stopping it (force: {})", PORT,
         bracket_list(pids), force ? "true" : "false");
    for (pid_t pid : pids)
        (void)::kill(pid, force ? SIGKILL : SIGTERM);  // a failed send changes nothing here
    auto deadline = Clock::now() + PASS_DEADLINE;
    while (true) {
        // A signalled process drops out of the tool's list as soon as its main thread has
        // exited, while its other threads may still hold the listening socket for a moment:
        // the pass waits until nothing answers on the port either, rather than let the final
        // probe catch the dying process and report the port as held.
        if (port_listeners().empty() && !port_answers())
            return true;
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(QUERY_PAUSE);
    }
}

}

// Rules for the output of `lsof -t` (one process id per line), which comes from outside:
// - lines end at a line feed; white space (Unicode's, see support::utf8::trim_white_space) around the text of
//   a line is removed;
// - a line counts only when it is a decimal signed 32-bit integer: an optional '+' or '-', then
//   ASCII digits only; empty text, any other character or a value out of range counts for
//   nothing;
// - ids that are not positive are dropped: kill() reads 0 as "my process group" and -1 as
//   "every process I may signal", and no listener can have such an id;
// - this process's own id is dropped, so the launcher never signals itself;
// - the rest are kept in order, duplicates included.
std::vector<pid_t> parse_listeners(std::string_view output, pid_t own_pid)
{
    std::vector<pid_t> pids;
    while (!output.empty()) {
        auto end = output.find('\n');
        std::string_view line = output.substr(0, end);
        output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);
        auto value = read_i32(support::utf8::trim_white_space(line));
        if (!value || *value <= 0 || *value == own_pid)
            continue;
        pids.push_back(static_cast<pid_t>(*value));
    }
    return pids;
}

std::vector<pid_t> port_listeners()
{
    process::Command command;
    command.program = lsof_program();
    command.args = { "-nP", "-t", "-sTCP:LISTEN", fmt::format("-iTCP:{}", PORT) };
    command.env = process::current_environment();
    auto captured = process::run_capture(std::move(command), LSOF_MAX_OUTPUT, LSOF_LIMIT);
    if (!captured)
        return {};
    return parse_listeners(captured->out, ::getpid());
}

Result<void> free_port()
{
    if (!clearing_pass(false))
        (void)clearing_pass(true);
    if (!port_answers())
        return {};
    return fail(fmt::format("Port {} is held by another process (pid {}) that Quenmark couldn't stop.", PORT,
                            bracket_list(port_listeners())));
}

namespace testing {
void set_lsof_path(std::optional<std::string> path)
{
    std::lock_guard lock(lsof_override_mutex);
    lsof_override = std::move(path);
}
}

}
