#include "shell/single_instance.hpp"

#include "support/fd.hpp"
#include "support/log.hpp"
#include "support/state_file.hpp"
#include "support/threads.hpp"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <fmt/format.h>
#include <mutex>
#include <optional>
#include <utility>
#include <poll.h>
#include <span>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace shell::single_instance {

namespace {

constexpr std::string_view LOG_TARGET = "shell::single_instance";
constexpr std::string_view MAGIC { "QSI1\0", 5 };
constexpr size_t MAX_HANDOVER = 1 << 20;
// How long a second launch waits for the running instance to take its hand-over, and how long
// the running instance waits for the bytes of one.
constexpr std::chrono::seconds HANDOVER_WAIT { 5 };
constexpr std::chrono::seconds READ_WAIT { 2 };
constexpr char ACK = 'k';
constexpr int CONNECT_ATTEMPTS = 3;

std::string error_text(std::string_view what, int errnum)
{
    return fmt::format("single instance: {}: {}", what, support::os_error(errnum));
}

Result<sockaddr_un> socket_address(std::filesystem::path const& path)
{
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::string const& text = path.native();
    if (text.size() >= sizeof addr.sun_path)
        return fail(fmt::format("single instance: socket path too long: {}", text));
    std::copy(text.begin(), text.end(), addr.sun_path);
    return addr;
}

Result<support::Fd> unix_socket()
{
    support::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd)
        return fail(error_text("socket", errno));
#ifdef SO_NOSIGPIPE
    int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
    return fd;
}

void set_timeouts(int fd, std::chrono::seconds wait)
{
    timeval tv { static_cast<time_t>(wait.count()), 0 };
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Reads until the peer stops writing. None when it sends too much, stalls or fails.
std::optional<std::string> receive_all(int fd, size_t limit)
{
    std::string bytes;
    char buf[4096];
    for (;;) {
        auto n = support::read_some(fd, buf);
        if (!n)
            return std::nullopt;
        if (*n == 0)
            return bytes;
        if (bytes.size() + *n > limit)
            return std::nullopt;
        bytes.append(buf, *n);
    }
}

// The lock file keeps two launches that start at the same moment from both replacing a stale
// socket; it is held only while the socket is examined, replaced or removed.
struct Lock {
    support::Fd fd;
};

Result<Lock> take_lock(std::filesystem::path const& path)
{
    support::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!fd)
        return fail(error_text(fmt::format("open {}", path.native()), errno));
    while (::flock(fd.get(), LOCK_EX) != 0) {
        if (errno != EINTR)
            return fail(error_text(fmt::format("lock {}", path.native()), errno));
    }
    return Lock { std::move(fd) };
}

enum class Attempt { HandedOver, Stale, NoSocket, Closed };

// One try to reach a running instance and give it our hand-over.
Result<Attempt> hand_over(std::filesystem::path const& path, std::string_view bytes)
{
    auto addr = socket_address(path);
    if (!addr)
        return fail(addr.error());
    auto fd = unix_socket();
    if (!fd)
        return fail(fd.error());
    set_timeouts(fd->get(), HANDOVER_WAIT);
    if (::connect(fd->get(), reinterpret_cast<sockaddr const*>(&*addr), sizeof *addr) != 0) {
        switch (errno) {
        case ECONNREFUSED: return Attempt::Stale;  // nobody listens: a launcher crashed
        case ENOENT: return Attempt::NoSocket;
        case EAGAIN: return Attempt::HandedOver;   // alive but swamped: never start a second one
        default: return fail(error_text(fmt::format("connect {}", path.native()), errno));
        }
    }
    if (!support::send_all(fd->get(), bytes))
        return Attempt::Closed;
    ::shutdown(fd->get(), SHUT_WR);
    char ack = 0;
    auto n = support::read_some(fd->get(), std::span(&ack, 1));
    if (n && *n == 1 && ack == ACK)
        return Attempt::HandedOver;
    if (!n && (errno == EAGAIN || errno == EWOULDBLOCK))
        return Attempt::HandedOver;  // alive but slow: it will get to it
    return Attempt::Closed;  // the instance is going away
}

void serve(int conn, OnHandover const& on_handover)
{
    support::Fd fd(conn);
    set_timeouts(fd.get(), READ_WAIT);
    auto bytes = receive_all(fd.get(), MAX_HANDOVER);
    if (!bytes) {
        QLOG(support::log::Level::Warn, LOG_TARGET, "ignored a second launch that sent no complete hand-over");
        return;
    }
    auto handover = decode(*bytes);
    if (!handover) {
        QLOG(support::log::Level::Warn, LOG_TARGET, "ignored a second launch: {}", handover.error());
        return;
    }
    (void)support::send_all(fd.get(), std::string_view(&ACK, 1));
    fd.reset();
    if (on_handover)
        on_handover(std::move(*handover));
}

// The listener thread owns the listening socket and the reading end of the stop pipe.
void listen_loop(int listen_fd, int stop_fd, OnHandover on_handover)
{
    support::Fd listening(listen_fd);
    support::Fd stop(stop_fd);
    for (;;) {
        pollfd fds[2] = { { listening.get(), POLLIN, 0 }, { stop.get(), POLLIN, 0 } };
        int n = ::poll(fds, 2, -1);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            QLOG(support::log::Level::Warn, LOG_TARGET, "listener stopped: {}", support::os_error(errno));
            return;
        }
        if (fds[1].revents != 0)
            return;  // released
        if (fds[0].revents & (POLLERR | POLLNVAL))
            return;
        if (fds[0].revents & POLLIN) {
            int conn = ::accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC);
            if (conn >= 0)
                serve(conn, on_handover);
        }
    }
}

bool valid_identifier(std::string_view id)
{
    if (id.empty() || id == "." || id == "..")
        return false;
    for (char c : id) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
        if (!ok)
            return false;
    }
    return true;
}

}

struct Guard {
    std::filesystem::path path;
    std::filesystem::path lock_path;
    dev_t device {};
    ino_t inode {};
    std::mutex mutex;
    support::Fd stop_write;  // closing it stops the listener thread
    bool released { false };

    ~Guard() { release(*this); }
};

std::string encode(Handover const& handover)
{
    std::string bytes(MAGIC);
    bytes += handover.cwd;
    bytes += '\0';
    for (auto const& arg : handover.args) {
        bytes += arg;
        bytes += '\0';
    }
    return bytes;
}

// A hand-over, as a second launch sends it, is accepted only when:
// - it is at most 1 MiB long;
// - it begins with the four letters "QSI1" and a NUL;
// - the rest is one or more fields, each ended by a NUL (so the last byte is a NUL): the
//   working folder (possibly empty), then each argument in order.
// Anything else is refused whole; no field is read from a refused hand-over.
Result<Handover> decode(std::string_view bytes)
{
    if (bytes.size() > MAX_HANDOVER)
        return fail("hand-over too long");
    if (!bytes.starts_with(MAGIC))
        return fail("not a hand-over");
    bytes.remove_prefix(MAGIC.size());
    if (bytes.empty() || bytes.back() != '\0')
        return fail("hand-over is truncated");
    Handover handover;
    bool first = true;
    while (!bytes.empty()) {
        size_t end = bytes.find('\0');
        std::string field(bytes.substr(0, end));
        bytes.remove_prefix(end + 1);
        if (first)
            handover.cwd = std::move(field);
        else
            handover.args.push_back(std::move(field));
        first = false;
    }
    return handover;
}

Result<std::filesystem::path> runtime_dir()
{
    if (char const* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && xdg[0] == '/')
        return std::filesystem::path(xdg);
    // No runtime folder from the session: a private one under /tmp, as other desktop
    // programs do. It must be ours and closed to everybody else, or another user could
    // answer our second launches.
    std::filesystem::path dir = fmt::format("/tmp/runtime-{}", ::getuid());
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return fail(error_text(fmt::format("create {}", dir.native()), errno));
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0)
        return fail(error_text(fmt::format("stat {}", dir.native()), errno));
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
        return fail(fmt::format("single instance: {} is not a private folder", dir.native()));
    return dir;
}

Result<std::filesystem::path> socket_path(std::string_view identifier)
{
    if (!valid_identifier(identifier))
        return fail(fmt::format("single instance: unusable identifier \"{}\"", identifier));
    auto dir = runtime_dir();
    if (!dir)
        return fail(dir.error());
    return *dir / (std::string(identifier) + ".sock");
}

Handover own_handover()
{
    Handover handover;
    // macOS: _NSGetArgv. Linux: the kernel's copy of our arguments.
    if (auto cmdline = support::read_file("/proc/self/cmdline")) {
        std::string_view rest = *cmdline;
        while (!rest.empty()) {
            size_t end = rest.find('\0');
            handover.args.emplace_back(rest.substr(0, end));
            if (end == std::string_view::npos)
                break;
            rest.remove_prefix(end + 1);
        }
    }
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (!ec)
        handover.cwd = cwd.native();
    return handover;
}

Result<Acquired> acquire(std::string_view identifier, Handover const& ours, OnHandover on_handover)
{
    auto path = socket_path(identifier);
    if (!path)
        return fail(path.error());
    auto addr = socket_address(*path);
    if (!addr)
        return fail(addr.error());
    std::filesystem::path lock_path = path->parent_path() / (std::string(identifier) + ".lock");
    auto lock = take_lock(lock_path);
    if (!lock)
        return fail(lock.error());

    std::string bytes = encode(ours);
    bool free = false;
    for (int attempt = 0; attempt < CONNECT_ATTEMPTS && !free; ++attempt) {
        auto result = hand_over(*path, bytes);
        if (!result)
            return fail(result.error());
        switch (*result) {
        case Attempt::HandedOver:
            return HandedOver {};
        case Attempt::Stale:
            if (::unlink(path->c_str()) != 0 && errno != ENOENT)
                return fail(error_text(fmt::format("remove stale {}", path->native()), errno));
            QLOG(support::log::Level::Info, LOG_TARGET, "replaced the socket of an instance that is gone");
            free = true;
            break;
        case Attempt::NoSocket:
            free = true;
            break;
        case Attempt::Closed:
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            break;
        }
    }
    if (!free)
        return fail("single instance: the running instance does not take hand-overs");

    auto listening = unix_socket();
    if (!listening)
        return fail(listening.error());
    if (::bind(listening->get(), reinterpret_cast<sockaddr const*>(&*addr), sizeof *addr) != 0)
        return fail(error_text(fmt::format("bind {}", path->native()), errno));
    if (::listen(listening->get(), 16) != 0)
        return fail(error_text("listen", errno));
    struct stat st {};
    if (::stat(path->c_str(), &st) != 0)
        return fail(error_text(fmt::format("stat {}", path->native()), errno));
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
        return fail(error_text("pipe", errno));
    support::Fd stop_read(pipe_fds[0]);

    auto guard = std::make_shared<Guard>();
    guard->path = *path;
    guard->lock_path = lock_path;
    guard->device = st.st_dev;
    guard->inode = st.st_ino;
    guard->stop_write.reset(pipe_fds[1]);
    auto started = support::start_detached(
        [listen_fd = listening->get(), stop_fd = stop_read.get(), on_handover = std::move(on_handover)] {
            listen_loop(listen_fd, stop_fd, on_handover);
        });
    if (!started)
        return fail(fmt::format("single instance: start listener: {}", started.error()));
    listening->release();
    stop_read.release();
    return guard;
}

void release(Guard& guard)
{
    std::lock_guard lock(guard.mutex);
    if (guard.released)
        return;
    guard.released = true;
    guard.stop_write.reset();
    // Remove the socket file only while it is still ours: a launch that found our socket
    // closed may already have put its own in its place.
    auto file_lock = take_lock(guard.lock_path);
    struct stat st {};
    if (::lstat(guard.path.c_str(), &st) == 0 && st.st_dev == guard.device && st.st_ino == guard.inode)
        ::unlink(guard.path.c_str());
}

std::filesystem::path const& guard_path(Guard const& guard)
{
    return guard.path;
}

}
