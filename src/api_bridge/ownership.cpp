// Who answers on the engine port: the window and the health check must reach the engine this
// launcher started, never another process (another user's, say) listening on the other loopback
// family under the same name "localhost".

#include "api_bridge/api_bridge.hpp"

#include "support/fd.hpp"
#include "support/state_file.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <dirent.h>
#include <fmt/format.h>
#include <map>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <set>
#include <sys/socket.h>
#include <unistd.h>

namespace api_bridge {

namespace {

using namespace std::chrono_literals;

constexpr auto ACCEPT_PROBE = 300ms;
constexpr unsigned TCP_LISTEN = 0x0A;

std::array<uint8_t, 16> v6_bytes(in6_addr const& a)
{
    std::array<uint8_t, 16> out {};
    std::memcpy(out.data(), &a, 16);
    return out;
}

bool is_v4_mapped(std::array<uint8_t, 16> const& a)
{
    static constexpr uint8_t prefix[12] = { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff };
    return std::memcmp(a.data(), prefix, 12) == 0;
}

// The IPv4 part of a listener's address: its own for IPv4, the mapped one for ::ffff:a.b.c.d.
std::optional<std::array<uint8_t, 4>> v4_part(PortListener const& l)
{
    if (!l.v6)
        return std::array<uint8_t, 4> { l.address[0], l.address[1], l.address[2], l.address[3] };
    if (is_v4_mapped(l.address))
        return std::array<uint8_t, 4> { l.address[12], l.address[13], l.address[14], l.address[15] };
    return std::nullopt;
}

// Whether connections to the family's loopback address on the port reach this listener: its
// exact address or a wildcard. A dual-stack [::] is counted for IPv6 only (its IPv4 half is
// proved by a connection, see covered_by_engine).
bool covers(PortListener const& l, Loopback family)
{
    if (family == Loopback::V4) {
        auto v4 = v4_part(l);
        return v4 && (*v4 == std::array<uint8_t, 4> { 127, 0, 0, 1 } || *v4 == std::array<uint8_t, 4> { 0, 0, 0, 0 });
    }
    return l.v6 && (l.address == v6_bytes(in6addr_loopback) || l.address == v6_bytes(in6addr_any));
}

bool is_v6_any(PortListener const& l) { return l.v6 && l.address == v6_bytes(in6addr_any); }

std::string family_address(Loopback family) { return family == Loopback::V4 ? "127.0.0.1" : "[::1]"; }

std::vector<PortListener> read_listeners()
{
    std::vector<PortListener> out;
    for (auto [file, v6] : { std::pair { "/proc/net/tcp", false }, std::pair { "/proc/net/tcp6", true } }) {
        auto text = support::read_file(file);
        if (!text)
            continue;  // no IPv6 on this system: nothing listens there
        auto found = parse_proc_listeners(*text, v6);
        out.insert(out.end(), found.begin(), found.end());
    }
    return out;
}

std::optional<pid_t> read_pid(std::string_view name)
{
    pid_t pid = 0;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc() || end != name.data() + name.size() || pid <= 0)
        return std::nullopt;
    return pid;
}

std::vector<pid_t> all_pids()
{
    std::vector<pid_t> pids;
    DIR* dir = ::opendir("/proc");
    if (!dir)
        return pids;
    while (dirent* entry = ::readdir(dir))
        if (auto pid = read_pid(entry->d_name))
            pids.push_back(*pid);
    ::closedir(dir);
    return pids;
}

// The parent of a process, from /proc/<pid>/stat: "pid (comm) state ppid ...", where comm may
// hold spaces and parentheses of its own.
std::optional<pid_t> parent_of(pid_t pid)
{
    auto stat = support::read_file(fmt::format("/proc/{}/stat", pid));
    if (!stat)
        return std::nullopt;
    auto close = stat->rfind(')');
    if (close == std::string::npos || close + 4 > stat->size())
        return std::nullopt;
    std::string_view rest = std::string_view(*stat).substr(close + 4);  // past ") S "
    pid_t ppid = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), ppid);
    if (ec != std::errc())
        return std::nullopt;
    return ppid;
}

// Whether a process is ending: its main thread is a zombie, while the others may still hold its
// sockets for a moment (unreadable to us by then).
bool exiting(pid_t pid)
{
    auto stat = support::read_file(fmt::format("/proc/{}/stat", pid));
    if (!stat)
        return true;
    auto close = stat->rfind(')');
    return close == std::string::npos || close + 2 >= stat->size() || (*stat)[close + 2] == 'Z' || (*stat)[close + 2] == 'X';
}

// The socket inodes a process holds open (only for processes whose descriptors we may read).
std::vector<ino_t> sockets_of(pid_t pid)
{
    std::vector<ino_t> inodes;
    std::string fd_dir = fmt::format("/proc/{}/fd", pid);
    DIR* dir = ::opendir(fd_dir.c_str());
    if (!dir)
        return inodes;
    char target[64];
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        ssize_t n = ::readlinkat(::dirfd(dir), entry->d_name, target, sizeof target - 1);
        if (n <= 0)
            continue;
        std::string_view link(target, static_cast<size_t>(n));
        if (!link.starts_with("socket:[") || !link.ends_with(']'))
            continue;
        link = link.substr(8, link.size() - 9);
        unsigned long long inode = 0;
        if (auto [end, ec] = std::from_chars(link.data(), link.data() + link.size(), inode); ec == std::errc())
            inodes.push_back(static_cast<ino_t>(inode));
    }
    ::closedir(dir);
    return inodes;
}

// The sockets of the engine and of every process descended from it (workers it may fork).
std::set<ino_t> engine_sockets(pid_t engine)
{
    std::multimap<pid_t, pid_t> children;
    for (pid_t pid : all_pids())
        if (auto parent = parent_of(pid))
            children.emplace(*parent, pid);
    std::set<ino_t> out;
    std::vector<pid_t> todo { engine };
    std::set<pid_t> seen;
    while (!todo.empty()) {
        pid_t pid = todo.back();
        todo.pop_back();
        if (!seen.insert(pid).second)
            continue;
        for (ino_t inode : sockets_of(pid))
            out.insert(inode);
        auto [from, to] = children.equal_range(pid);
        for (auto it = from; it != to; ++it)
            todo.push_back(it->second);
    }
    return out;
}

// "pid 812, user nobody", "user nobody" or "uid 1234", for a listener that is not ours.
std::string describe_owner(PortListener const& l)
{
    std::optional<pid_t> holder;
    for (pid_t pid : all_pids()) {
        auto inodes = sockets_of(pid);
        if (std::find(inodes.begin(), inodes.end(), l.inode) != inodes.end()) {
            holder = pid;
            break;
        }
    }
    std::string user = fmt::format("uid {}", l.uid);
    passwd pw {};
    passwd* found = nullptr;
    char buf[4096];
    if (::getpwuid_r(l.uid, &pw, buf, sizeof buf, &found) == 0 && found)
        user = fmt::format("user {}", found->pw_name);
    return holder ? fmt::format("pid {}, {}", *holder, user) : user;
}

std::string taken_text(Loopback family, std::string const& owner)
{
    return fmt::format("Port {} is also taken on {} by another process{}, so the Quenmark window could reach it "
                       "instead of the Quenmark server. Stop that process and try again.",
                       PORT, family_address(family), owner.empty() ? "" : " (" + owner + ")");
}

// A listener on the port that reaches the family's loopback address and is not the engine's.
std::optional<PortListener> stranger_on(Loopback family, std::vector<PortListener> const& listeners,
                                        std::set<ino_t> const& ours)
{
    for (auto const& l : listeners)
        if (covers(l, family) && !ours.contains(l.inode))
            return l;
    return std::nullopt;
}

sockaddr_storage loopback_address(Loopback family, socklen_t& len)
{
    sockaddr_storage storage {};
    if (family == Loopback::V4) {
        auto* a = reinterpret_cast<sockaddr_in*>(&storage);
        a->sin_family = AF_INET;
        a->sin_port = htons(PORT);
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(PORT);
        a->sin6_addr = in6addr_loopback;
        len = sizeof *a;
    }
    return storage;
}

// Whether something accepts a connection on the family's loopback address within the limit.
bool accepts(Loopback family)
{
    socklen_t len = 0;
    auto addr = loopback_address(family, len);
    support::Fd sock(::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!sock)
        return false;
    if (::connect(sock.get(), reinterpret_cast<sockaddr*>(&addr), len) == 0)
        return true;
    if (errno != EINPROGRESS)
        return false;
    pollfd p { sock.get(), POLLOUT, 0 };
    if (::poll(&p, 1, static_cast<int>(ACCEPT_PROBE.count())) <= 0)
        return false;
    int err = 0;
    socklen_t err_len = sizeof err;
    return ::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &err, &err_len) == 0 && err == 0;
}

// Binds the family's loopback address on the port without listening, so that nobody else can
// bind it and connections there are refused (clients then try the other family, where the engine
// listens). SO_REUSEADDR only for the bind itself: the closed connections of an earlier server
// there (TIME_WAIT) must not keep the guard out, while a guard that kept the option would let
// another socket with it share the address and listen. Close-on-exec, so no child inherits it.
// Error: the system's error number.
std::expected<support::Fd, int> bind_guard(Loopback family)
{
    socklen_t len = 0;
    auto addr = loopback_address(family, len);
    support::Fd sock(::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!sock)
        return std::unexpected(errno);
    int one = 1;
    int zero = 0;
    if (family == Loopback::V6 && ::setsockopt(sock.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) < 0)
        return std::unexpected(errno);
    if (::setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0)
        return std::unexpected(errno);
    if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), len) < 0)
        return std::unexpected(errno);
    if (::setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &zero, sizeof zero) < 0)
        return std::unexpected(errno);
    return sock;
}

// No such address on this system: nobody can listen there, and nobody will connect.
bool no_such_address(int err) { return err == EADDRNOTAVAIL || err == EAFNOSUPPORT; }

// Whether the engine itself answers on the family's loopback address: one of its listeners
// covers it, or, for IPv4 beside an engine on [::], the address is taken and accepts
// connections while every IPv4 listener in sight is the engine's (a dual-stack socket).
bool covered_by_engine(Loopback family, std::vector<PortListener> const& listeners, std::set<ino_t> const& ours)
{
    for (auto const& l : listeners)
        if (ours.contains(l.inode) && covers(l, family))
            return true;
    if (family != Loopback::V4)
        return false;
    bool dual_stack_candidate = false;
    for (auto const& l : listeners)
        dual_stack_candidate = dual_stack_candidate || (ours.contains(l.inode) && is_v6_any(l));
    return dual_stack_candidate && !stranger_on(family, listeners, ours) && accepts(family);
}

// The loopback address the engine's listener takes: the first that "localhost" resolves to, as
// node picks it ([::1] before 127.0.0.1 with the usual "::1 localhost" line in /etc/hosts). None
// when that name does not resolve to a loopback address first.
std::optional<Loopback> localhost_first()
{
    addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo("localhost", nullptr, &hints, &found) != 0 || !found)
        return std::nullopt;
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> held(found, ::freeaddrinfo);
    if (found->ai_family == AF_INET
        && reinterpret_cast<sockaddr_in const*>(found->ai_addr)->sin_addr.s_addr == htonl(INADDR_LOOPBACK))
        return Loopback::V4;
    if (found->ai_family == AF_INET6 && IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<sockaddr_in6 const*>(found->ai_addr)->sin6_addr))
        return Loopback::V6;
    return std::nullopt;
}

// No listener reaching a loopback address on the port but the engine's.
Result<void> no_strangers(std::vector<PortListener> const& listeners, std::set<ino_t> const& ours)
{
    for (Loopback family : { Loopback::V6, Loopback::V4 })
        if (auto stranger = stranger_on(family, listeners, ours))
            return fail(taken_text(family, describe_owner(*stranger)));
    return {};
}

}

// Rules for /proc/net/tcp and /proc/net/tcp6 (the kernel's text, read for the engine port):
// - the first line is a header; every other line is split at white space;
// - the second field is "ADDRESS:PORT" in hexadecimal: IPv4 as one 32-bit word, IPv6 as four,
//   each word printed from the host's own byte order; the port as a plain number;
// - the fourth field is the state (0A: listening), the eighth the owner's uid, the tenth the
//   socket inode;
// - lines that do not read that way, other ports and other states are skipped.
std::vector<PortListener> parse_proc_listeners(std::string_view text, bool v6)
{
    std::vector<PortListener> out;
    bool header = true;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        if (std::exchange(header, false))
            continue;
        std::vector<std::string_view> fields;
        while (!line.empty()) {
            auto start = line.find_first_not_of(" \t");
            if (start == std::string_view::npos)
                break;
            line.remove_prefix(start);
            auto end = line.find_first_of(" \t");
            fields.push_back(line.substr(0, end));
            line.remove_prefix(end == std::string_view::npos ? line.size() : end);
        }
        if (fields.size() < 10)
            continue;
        auto hex = [](std::string_view s, auto& value) {
            auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, 16);
            return ec == std::errc() && end == s.data() + s.size() && !s.empty();
        };
        auto dec = [](std::string_view s, auto& value) {
            auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
            return ec == std::errc() && end == s.data() + s.size() && !s.empty();
        };
        std::string_view local = fields[1];
        auto colon = local.find(':');
        size_t words = v6 ? 4 : 1;
        if (colon != words * 8)
            continue;
        unsigned port = 0;
        unsigned state = 0;
        uint32_t uid = 0;
        unsigned long long inode = 0;
        if (!hex(local.substr(colon + 1), port) || port != PORT || !hex(fields[3], state) || state != TCP_LISTEN
            || !dec(fields[7], uid) || !dec(fields[9], inode))
            continue;
        PortListener l;
        l.v6 = v6;
        bool ok = true;
        for (size_t w = 0; w < words && ok; ++w) {
            uint32_t word = 0;
            ok = hex(local.substr(w * 8, 8), word);
            std::memcpy(l.address.data() + 4 * w, &word, 4);  // the kernel printed it in host order
        }
        if (!ok)
            continue;
        l.uid = static_cast<uid_t>(uid);
        l.inode = static_cast<ino_t>(inode);
        out.push_back(l);
    }
    return out;
}

std::string listener_address(PortListener const& l)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (!l.v6) {
        ::inet_ntop(AF_INET, l.address.data(), text, sizeof text);
        return text;
    }
    ::inet_ntop(AF_INET6, l.address.data(), text, sizeof text);
    return fmt::format("[{}]", text);
}

std::optional<std::string> engine_listen_address(pid_t engine)
{
    auto listeners = read_listeners();
    if (listeners.empty())
        return std::nullopt;
    auto ours = engine_sockets(engine);
    for (Loopback family : { Loopback::V4, Loopback::V6 })
        for (auto const& l : listeners)
            if (ours.contains(l.inode) && covers(l, family))
                return family_address(family);
    return std::nullopt;
}

Result<std::vector<PortGuard>> guard_engine_port(pid_t engine)
{
    std::vector<PortGuard> guards;
    auto listeners = read_listeners();
    auto ours = engine_sockets(engine);
    for (Loopback family : { Loopback::V6, Loopback::V4 }) {
        bool engine_there = false;
        for (auto const& l : listeners)
            engine_there = engine_there || (ours.contains(l.inode) && covers(l, family));
        if (engine_there)
            continue;
        auto guard = bind_guard(family);
        if (guard) {
            guards.push_back({ family, std::move(*guard) });
            continue;
        }
        if (no_such_address(guard.error()) || covered_by_engine(family, listeners, ours))
            continue;
        auto stranger = stranger_on(family, listeners, ours);
        return fail(taken_text(family, stranger ? describe_owner(*stranger) : std::string()));
    }
    // The guards and the engine's own listeners now keep everyone else off both addresses; make
    // sure nobody got there first.
    if (auto clean = no_strangers(read_listeners(), engine_sockets(engine)); !clean)
        return fail(clean.error());
    return guards;
}

Result<void> check_listen_address()
{
    auto family = localhost_first();
    if (!family)
        return {};
    // The engine is gone: any socket there is another process's. One that merely shares the
    // address (bound, not listening, SO_REUSEADDR) would have let the engine listen too.
    auto probe = bind_guard(*family);
    if (probe || no_such_address(probe.error()))
        return {};
    auto stranger = stranger_on(*family, read_listeners(), {});
    return fail(taken_text(*family, stranger ? describe_owner(*stranger) : std::string()));
}

Result<void> check_engine_port()
{
    pid_t engine = -1;
    std::vector<Loopback> guarded;
    {
        std::lock_guard lock(SERVER.mutex);
        if (SERVER.child && SERVER.child->valid()) {
            auto status = SERVER.child->try_wait();
            if (!status || !*status)
                engine = SERVER.child->pid();
        }
        for (auto const& g : SERVER.guards)
            guarded.push_back(g.family);
    }
    if (engine < 0 || exiting(engine))
        return fail("The Quenmark server is not running.");
    auto listeners = read_listeners();
    auto ours = engine_sockets(engine);
    if (auto clean = no_strangers(listeners, ours); !clean)
        return fail(clean.error());
    for (Loopback family : { Loopback::V6, Loopback::V4 }) {
        if (std::find(guarded.begin(), guarded.end(), family) != guarded.end() || covered_by_engine(family, listeners, ours))
            continue;
        auto probe = bind_guard(family);
        if (!probe && no_such_address(probe.error()))
            continue;
        // Free for anyone to take (the engine stopped listening there), or held by a socket
        // that does not listen yet.
        if (probe)
            return fail(fmt::format("The Quenmark server no longer listens on {} port {}.", family_address(family), PORT));
        return fail(taken_text(family, ""));
    }
    return {};
}

}
