// The first run of the real launcher, for reference: a user with nothing yet (fresh HOME, XDG
// folders and runtime folder) starts Quenmark from an install layout (bin/Quenmark, bin/node,
// resources/seed-bundle), so it installs the seed bundle and starts the engine; timed from the
// launcher's start until the engine answers GET /healthz on port 47241 with a 2xx status.
// Beside it, plain `node server.js` of the same engine, timed the same way. Peak memory is each
// process's own high-water mark when the engine answers (the launcher without its engine and
// web processes).
// Then the window as a person sees it, first start (empty home) and second start (the same home
// again), from exec: the window mapped, the launcher page painted, the engine page requested
// (its server notes the time of GET /) and the engine page painted (read off the screen), and
// the memory of every process of the program once it idles; beside it the same steps of a
// minimal GTK 3 + WebKitGTK 4.1 program (bench/minimal_webview.cpp) that starts the same engine
// and shows its page. Needs a display (run under xvfb-run) and the engine port: run it in a
// private network namespace. Prints table rows: case | ours | peer | ratio | memory. With
// QM_BENCH_DEBUG set it also prints, on standard error, the colours it saw and where each
// process's memory is (its totals and largest mappings).
#include "common/environment.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr std::uint16_t ENGINE_PORT = 47241;
constexpr auto ANSWER_LIMIT = 90s;  // a first run on a loaded machine, seed installation included
constexpr auto STOP_GRACE = 10s;    // the launcher saves its geometry and stops its engine
constexpr char CASE[] = "first run to engine answering";

volatile std::sig_atomic_t INTERRUPTED = 0;

template<typename T>
using Result = std::expected<T, std::string>;

// A folder of its own on disk (the seed installation flushes to disk, as in a real home).
class TempDir {
public:
    static Result<TempDir> create()
    {
        std::string pattern = "/var/tmp/quenmark-bench-first-run-XXXXXX";
        if (!::mkdtemp(pattern.data()))
            return std::unexpected(std::string("mkdtemp: ") + std::strerror(errno));
        return TempDir(pattern);
    }
    TempDir(TempDir&& other) noexcept : m_path(std::exchange(other.m_path, {})) { }
    TempDir(TempDir const&) = delete;
    TempDir& operator=(TempDir const&) = delete;
    ~TempDir()
    {
        std::error_code ec;
        if (!m_path.empty())
            fs::remove_all(m_path, ec);
    }
    fs::path const& path() const { return m_path; }

private:
    explicit TempDir(fs::path path) : m_path(std::move(path)) { }
    fs::path m_path;
};

// The file's bytes, or what could be read: files under /proc fail to read once their process
// has gone, which must not end the benchmark.
std::string slurp(fs::path const& path)
{
    std::string out;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return out;
}

std::string tail(std::string text, size_t lines)
{
    size_t at = text.size();
    while (at > 0 && lines > 0) {
        at = text.rfind('\n', at - 1);
        if (at == std::string::npos) {
            at = 0;
            break;
        }
        --lines;
    }
    return text.substr(at);
}

std::optional<fs::path> find_on_path(std::string const& name)
{
    char const* path = std::getenv("PATH");
    std::string dirs = path ? path : "";
    for (size_t start = 0; start <= dirs.size();) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        fs::path candidate = fs::path(dirs.substr(start, end - start)) / name;
        if (end > start && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return std::nullopt;
}

// The high-water mark of the process's resident memory, in MB.
double peak_mb(pid_t pid)
{
    std::string status = slurp("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("\nVmHWM:");
    return at == std::string::npos ? 0 : std::atof(status.c_str() + at + 7) / 1024.0;
}

enum class Port { Closed, Open, Healthy };

// Connects to the engine port; when something listens, sends GET /healthz and waits up to
// 800 ms for the status line. Healthy means a 2xx answer, as the engine gives it (another
// server's 404 does not count).
Port probe_at(sockaddr const* address, socklen_t length, int family)
{
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return Port::Closed;
    timeval limit { 0, 800'000 };
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    Port port = Port::Closed;
    if (::connect(fd, address, length) == 0) {
        port = Port::Open;
        constexpr char request[] = "GET /healthz HTTP/1.1\r\nHost: localhost:47241\r\nConnection: close\r\n\r\n";
        char head[10] {};  // "HTTP/1.1 2"
        size_t got = 0;
        if (::send(fd, request, sizeof request - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof request - 1)) {
            while (got < sizeof head) {
                ssize_t n = ::recv(fd, head + got, sizeof head - got, 0);
                if (n <= 0)
                    break;
                got += static_cast<size_t>(n);
            }
        }
        if (got == sizeof head && std::memcmp(head, "HTTP/1.", 7) == 0 && head[8] == ' ' && head[9] == '2')
            port = Port::Healthy;
    }
    ::close(fd);
    return port;
}

// The engine is started with HOSTNAME=localhost, which is 127.0.0.1 or ::1 depending on the
// machine's hosts file: the better of the two.
Port probe_engine_port()
{
    sockaddr_in v4 {};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(ENGINE_PORT);
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Port port = probe_at(reinterpret_cast<sockaddr const*>(&v4), sizeof v4, AF_INET);
    if (port == Port::Healthy)
        return port;
    sockaddr_in6 v6 {};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(ENGINE_PORT);
    v6.sin6_addr = in6addr_loopback;
    return std::max(port, probe_at(reinterpret_cast<sockaddr const*>(&v6), sizeof v6, AF_INET6));
}

bool interruptible_sleep(std::chrono::milliseconds d)
{
    std::this_thread::sleep_for(d);
    return !INTERRUPTED;
}

// Every process that ended up as our child (this program is a subreaper, so the launcher's
// engine and web processes come here once the launcher has gone) is killed and reaped.
void kill_leftovers()
{
    for (auto until = Clock::now() + 5s; Clock::now() < until;) {
        bool any = false;
        std::error_code ec;
        for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
            std::string name = it->path().filename();
            if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
                continue;
            std::string stat = slurp(it->path() / "stat");
            size_t close = stat.rfind(')');
            if (close == std::string::npos)
                continue;
            // After ") ": state, then the parent's id.
            pid_t parent = std::atoi(stat.c_str() + std::min(stat.size(), close + 4));
            if (parent != ::getpid())
                continue;
            any = true;
            pid_t pid = std::atoi(name.c_str());
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (!any)
            return;
    }
}

// A program run in a process group of its own, output to a log file. Stopped with SIGTERM,
// then SIGKILL for the whole group after a grace period; whatever it left is killed as well.
class Child {
public:
    static Result<Child> spawn(fs::path const& program, std::vector<std::string> args, std::vector<std::string> env,
                               fs::path const& cwd, fs::path const& log)
    {
        std::vector<std::string> argv_text { program.native() };
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char*> argv, envp;
        for (auto& a : argv_text)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (out < 0)
            return std::unexpected("open " + log.native() + ": " + std::strerror(errno));
        pid_t pid = ::fork();
        if (pid == 0) {
            ::setpgid(0, 0);
            ::dup2(out, 1);
            ::dup2(out, 2);
            int in = ::open("/dev/null", O_RDONLY);
            ::dup2(in, 0);
            if (::chdir(cwd.c_str()) != 0)
                ::_exit(126);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        int error = errno;
        ::close(out);
        if (pid < 0)
            return std::unexpected(std::string("fork: ") + std::strerror(error));
        ::setpgid(pid, pid);
        return Child(pid);
    }
    Child(Child&& other) noexcept : m_pid(std::exchange(other.m_pid, -1)), m_ended(std::move(other.m_ended)) { }
    Child(Child const&) = delete;
    Child& operator=(Child const&) = delete;
    ~Child() { stop(); }

    pid_t pid() const { return m_pid; }

    // How the program ended, once it has. It stays unreaped until stop(), so its process
    // group id cannot be taken by another process before the group is killed.
    std::optional<std::string> ended()
    {
        if (!m_ended && m_pid > 0) {
            siginfo_t info {};
            if (::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == m_pid)
                m_ended = info.si_code == CLD_EXITED ? "exited with code " + std::to_string(info.si_status)
                                                     : std::string("ended by signal ") + ::strsignal(info.si_status);
        }
        return m_ended;
    }

    void stop()
    {
        if (m_pid <= 0)
            return;
        if (!ended()) {
            ::kill(m_pid, SIGTERM);
            for (auto until = Clock::now() + STOP_GRACE; !ended() && Clock::now() < until;)
                std::this_thread::sleep_for(10ms);
        }
        ::kill(-m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
        kill_leftovers();
    }

private:
    explicit Child(pid_t pid) : m_pid(pid) { }
    pid_t m_pid { -1 };
    std::optional<std::string> m_ended;
};

struct Sample {
    double ms { 0 };
    double peak_mb { 0 };
};

// Polls the engine port from `start` until it answers, the child ends or the limit passes.
Result<Sample> until_answer(Child& child, Clock::time_point start)
{
    while (true) {
        if (probe_engine_port() == Port::Healthy) {
            Sample s;
            s.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            s.peak_mb = peak_mb(child.pid());
            return s;
        }
        if (auto how = child.ended())
            return std::unexpected("it " + *how + " before the engine answered");
        if (Clock::now() - start > ANSWER_LIMIT)
            return std::unexpected("the engine did not answer within " + std::to_string(ANSWER_LIMIT.count()) + " s");
        if (!interruptible_sleep(2ms))
            return std::unexpected("interrupted");
    }
}

// Nothing may listen on the engine port before a run, or the run would time someone else.
Result<void> port_free()
{
    for (auto until = Clock::now() + 15s; probe_engine_port() != Port::Closed;) {
        if (Clock::now() > until || !interruptible_sleep(50ms))
            return std::unexpected("something else listens on port 47241");
    }
    return {};
}

// Starts the program once nothing answers on the engine port, times it from its start until
// the engine answers, and stops it.
Result<Sample> time_until_answer(fs::path const& program, std::vector<std::string> args, std::vector<std::string> env,
                                 fs::path const& cwd, fs::path const& log)
{
    if (auto free = port_free(); !free)
        return std::unexpected(free.error());
    auto start = Clock::now();
    auto child = Child::spawn(program, std::move(args), std::move(env), cwd, log);
    if (!child)
        return std::unexpected(child.error());
    auto answered = until_answer(*child, start);
    child->stop();
    return answered;
}

// The install layout: bin/Quenmark, bin/node beside it, resources/seed-bundle. The program is
// linked or copied, not symlinked: it finds its resources from its own resolved path.
Result<fs::path> make_layout(fs::path const& root, fs::path const& node)
{
    std::error_code ec;
    fs::path const prefix = root / "install";
    fs::create_directories(prefix / "bin", ec);
    if (!ec)
        fs::create_directories(prefix / "resources" / "seed-bundle", ec);
    if (ec)
        return std::unexpected("create " + prefix.native() + ": " + ec.message());
    fs::path const program = prefix / "bin" / "Quenmark";
    fs::create_hard_link(QUENMARK_LAUNCHER, program, ec);
    if (ec && !fs::copy_file(QUENMARK_LAUNCHER, program, ec))
        return std::unexpected(std::string("copy " QUENMARK_LAUNCHER ": ") + ec.message());
    fs::path const runtime = fs::canonical(node, ec);
    if (!ec)
        fs::create_symlink(runtime, prefix / "bin" / "node", ec);
    if (ec)
        return std::unexpected("link node: " + ec.message());
    for (char const* file : { "bundle.zip", "version" }) {
        if (!fs::copy_file(fs::path(QUENMARK_SEED_DIR) / file, prefix / "resources" / "seed-bundle" / file, ec))
            return std::unexpected(std::string("copy the seed bundle's ") + file + " from " QUENMARK_SEED_DIR ": " + ec.message());
    }
    return program;
}

// A user's folders in `home` and its runtime folder, made if missing, and the environment of a
// program run as that user with no session bus (no tray host or settings portal to wait for, and
// nothing shared), plus `more`.
Result<std::vector<std::string>> user_environment(fs::path const& home, fs::path const& runtime,
                                                  std::map<std::string, std::optional<std::string>> more = {})
{
    std::error_code ec;
    fs::create_directories(home, ec);
    if (!ec)
        fs::create_directories(runtime, ec);
    if (!ec)
        fs::permissions(runtime, fs::perms::owner_all, ec);  // the single-instance guard wants it private
    if (ec)
        return std::unexpected("create " + home.native() + ": " + ec.message());
    std::map<std::string, std::optional<std::string>> changes {
        { "HOME", home.native() },
        { "XDG_DATA_HOME", (home / ".local/share").native() },
        { "XDG_CONFIG_HOME", (home / ".config").native() },
        { "XDG_CACHE_HOME", (home / ".cache").native() },
        { "XDG_STATE_HOME", (home / ".local/state").native() },
        { "XDG_RUNTIME_DIR", runtime.native() },
        { "DBUS_SESSION_BUS_ADDRESS", std::nullopt },
        { "WAYLAND_DISPLAY", std::nullopt },
    };
    for (auto& [key, value] : more)
        changes[key] = value;
    return test_env::environment(changes);
}

// One first run: a fresh user folder, the launcher until its engine answers, then stopped.
Result<Sample> first_run(fs::path const& root, fs::path const& program, int rep)
{
    fs::path const dir = root / ("run-" + std::to_string(rep));
    fs::path const home = dir / "home", runtime = dir / "runtime", log = dir / "launcher.log";
    auto env = user_environment(home, runtime);
    if (!env)
        return std::unexpected(env.error());
    auto sample = time_until_answer(program, {}, *env, home, log);
    if (!sample)
        sample = std::unexpected("the launcher: " + sample.error() + "\n" + tail(slurp(log), 15));
    std::error_code ec;
    fs::remove_all(dir, ec);
    return sample;
}

// Plain node on the same engine, with the environment the launcher gives it.
Result<Sample> plain_node(fs::path const& root, fs::path const& node, std::string const& version)
{
    fs::path const log = root / "node.log";
    auto env = test_env::environment({
        { "HOSTNAME", "localhost" },
        { "PORT", std::to_string(ENGINE_PORT) },
        { "NODE_ENV", "production" },
        { "QUENMARK_BUNDLE_VERSION", version },
    });
    fs::path const engine = fs::path(QUENMARK_SOURCE_DIR) / "tools" / "engines" / "demo";
    auto sample = time_until_answer(node, { (engine / "server.js").native() }, env, engine, log);
    if (!sample)
        sample = std::unexpected("plain node: " + sample.error() + "\n" + tail(slurp(log), 15));
    std::error_code ec;
    fs::remove(log, ec);
    return sample;
}

// ---------------------------------------------------------------------------------------------
// The window as a person sees it.

constexpr auto PAINT_LIMIT = 60s;
constexpr auto IDLE_BEFORE_MEMORY = 2s;  // the page has settled, the start-up threads are done
// The body colours of the two pages in the light scheme (no settings portal under Xvfb): the
// launcher page (launcher/index.html) and the demo engine's page (tools/engines/demo).
constexpr std::uint32_t LAUNCHER_PAGE = 0xfafafa;
constexpr std::uint32_t ENGINE_PAGE = 0xf6f7f9;

// Notes the monotonic time of every GET / in the file QM_BENCH_REQUESTS, as nanoseconds on the
// clock this program reads (CLOCK_MONOTONIC); loaded into node with --require.
constexpr char REQUEST_HOOK[] = R"(const http = require('http');
const fs = require('fs');
const out = process.env.QM_BENCH_REQUESTS;
const emit = http.Server.prototype.emit;
http.Server.prototype.emit = function (event, request, ...rest) {
  if (out && event === 'request' && request.url === '/')
    fs.appendFileSync(out, process.hrtime.bigint() + '\n');
  return emit.call(this, event, request, ...rest);
};
)";

// The X server of DISPLAY, read the way a person would see it: which top-level windows are
// mapped, and the colour of a point on the screen.
class Screen {
public:
    static Result<Screen> open()
    {
        ::XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });  // a window may go while it is read
        Display* display = ::XOpenDisplay(nullptr);
        if (!display)
            return std::unexpected("cannot open the display");
        return Screen(display);
    }
    Screen(Screen&& other) noexcept : m_display(std::exchange(other.m_display, nullptr)) { }
    Screen(Screen const&) = delete;
    Screen& operator=(Screen const&) = delete;
    ~Screen()
    {
        if (m_display)
            ::XCloseDisplay(m_display);
    }

    // A viewable top-level window titled "Quenmark" (both programs set that title), or 0.
    Window find_window()
    {
        Window root = DefaultRootWindow(m_display), parent = 0, *children = nullptr;
        unsigned count = 0;
        Window found = 0;
        if (!::XQueryTree(m_display, root, &root, &parent, &children, &count))
            return 0;
        for (unsigned i = 0; i < count && !found; ++i) {
            XWindowAttributes attributes {};
            if (!::XGetWindowAttributes(m_display, children[i], &attributes) || attributes.map_state != IsViewable)
                continue;
            char* name = nullptr;
            if (::XFetchName(m_display, children[i], &name) && name) {
                if (std::strcmp(name, "Quenmark") == 0)
                    found = children[i];
                ::XFree(name);
            }
        }
        if (children)
            ::XFree(children);
        return found;
    }

    // The colour (0xRRGGBB) shown 20 pixels in from the window's bottom-left corner, where both
    // pages show their body; none when the window is gone.
    std::optional<std::uint32_t> corner(Window window)
    {
        XWindowAttributes attributes {};
        if (!::XGetWindowAttributes(m_display, window, &attributes) || attributes.map_state != IsViewable)
            return std::nullopt;
        Window root = DefaultRootWindow(m_display), child = 0;
        int x = 0, y = 0;
        if (!::XTranslateCoordinates(m_display, window, root, 20, attributes.height - 20, &x, &y, &child))
            return std::nullopt;
        XImage* image = ::XGetImage(m_display, root, x, y, 1, 1, AllPlanes, ZPixmap);
        if (!image)
            return std::nullopt;
        std::uint32_t pixel = static_cast<std::uint32_t>(XGetPixel(image, 0, 0)) & 0xffffff;
        XDestroyImage(image);
        return pixel;
    }

private:
    explicit Screen(Display* display) : m_display(display) { }
    Display* m_display { nullptr };
};

// Milliseconds from `start` to each step, as far as it was seen.
struct Timeline {
    std::optional<double> mapped, launcher_painted, engine_requested, engine_painted;
    bool first_frame_launcher_page { false };  // the first colour seen on the mapped window
    bool first_frame_page { false };           // ... is one of the two pages
    double pss_mb { 0 }, rss_mb { 0 };          // every process of the program, once idle
    std::string processes;                      // their names and PSS in MB
};

double since(Clock::time_point start, Clock::time_point at)
{
    return std::chrono::duration<double, std::milli>(at - start).count();
}

// The first GET / the engine noted, on this program's clock.
std::optional<double> first_request(fs::path const& requests, Clock::time_point start)
{
    std::string text = slurp(requests);
    if (text.find('\n') == std::string::npos)
        return std::nullopt;
    Clock::time_point at { std::chrono::nanoseconds(std::strtoll(text.c_str(), nullptr, 10)) };
    return since(start, at);
}

// The program and all its descendants (engine, web processes), by their parent links.
std::vector<pid_t> process_tree(pid_t top)
{
    std::map<pid_t, pid_t> parents;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename();
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        std::string stat = slurp(it->path() / "stat");
        size_t close = stat.rfind(')');
        if (close != std::string::npos)
            parents[std::atoi(name.c_str())] = std::atoi(stat.c_str() + std::min(stat.size(), close + 4));
    }
    std::vector<pid_t> tree { top };
    for (size_t i = 0; i < tree.size(); ++i)
        for (auto const& [pid, parent] : parents)
            if (parent == tree[i])
                tree.push_back(pid);
    return tree;
}

// A field of an smaps or smaps_rollup text ("\nPss:"), in MB; 0 when missing.
double field_mb(std::string const& text, char const* key, size_t from = 0)
{
    size_t at = text.find(key, from);
    return at == std::string::npos ? 0 : std::atof(text.c_str() + at + std::strlen(key)) / 1024.0;
}

// With QM_BENCH_DEBUG: where a process's memory is, its totals and its largest mappings by
// proportional size, so two programs can be compared mapping by mapping.
void print_breakdown(pid_t pid)
{
    std::string const dir = "/proc/" + std::to_string(pid);
    std::string comm = slurp(dir + "/comm"), rollup = slurp(dir + "/smaps_rollup");
    comm.erase(comm.find_last_not_of('\n') + 1);
    std::fprintf(stderr, "  %d %s: PSS %.1f MB (anon %.1f, file %.1f, shmem %.1f), RSS %.1f MB\n", pid, comm.c_str(),
                 field_mb(rollup, "\nPss:"), field_mb(rollup, "\nPss_Anon:"), field_mb(rollup, "\nPss_File:"),
                 field_mb(rollup, "\nPss_Shmem:"), field_mb(rollup, "\nRss:"));
    // smaps: a header line per mapping ("start-end perms offset dev inode [path]"), then fields.
    std::string smaps = slurp(dir + "/smaps");
    std::map<std::string, double> by_name;
    for (size_t at = 0; at < smaps.size();) {
        size_t end = smaps.find('\n', at);
        if (end == std::string::npos)
            end = smaps.size();
        std::string line = smaps.substr(at, end - at);
        size_t dash = line.find('-'), space = line.find(' ');
        if (dash != std::string::npos && space != std::string::npos && dash < space && line.find(':') > space) {
            // The path starts after the fifth field; an anonymous mapping has none.
            size_t field = space;
            for (int i = 0; i < 4 && field != std::string::npos; ++i)
                field = line.find_first_not_of(' ', line.find(' ', field + 1));
            std::string name = field == std::string::npos ? "[anon]" : line.substr(field);
            by_name[name] += field_mb(smaps, "\nPss:", end);
        }
        at = end + 1;
    }
    std::vector<std::pair<double, std::string>> largest;
    for (auto const& [name, mb] : by_name)
        largest.emplace_back(mb, name);
    std::sort(largest.rbegin(), largest.rend());
    for (size_t i = 0; i < largest.size() && i < 30 && largest[i].first >= 0.2; ++i)
        std::fprintf(stderr, "    %7.1f MB %s\n", largest[i].first, largest[i].second.c_str());
}

// Proportional and resident memory of the whole tree, in MB, and each process's name and
// proportional size (the names show that every process of the program was counted).
struct TreeMemory {
    double pss_mb { 0 }, rss_mb { 0 };
    std::string processes;
};

TreeMemory tree_memory(pid_t top)
{
    TreeMemory out;
    for (pid_t pid : process_tree(top)) {
        if (std::getenv("QM_BENCH_DEBUG"))
            print_breakdown(pid);
        std::string const dir = "/proc/" + std::to_string(pid);
        std::string rollup = slurp(dir + "/smaps_rollup"), comm = slurp(dir + "/comm");
        comm.erase(comm.find_last_not_of('\n') + 1);
        double pss = field_mb(rollup, "\nPss:");
        out.pss_mb += pss;
        out.rss_mb += field_mb(rollup, "\nRss:");
        char part[64];
        std::snprintf(part, sizeof part, "%s%s %.0f", out.processes.empty() ? "" : " + ", comm.c_str(), pss);
        out.processes += part;
    }
    return out;
}

// Watches the screen from `start` until the engine page is painted, then lets the program idle
// and takes the memory of all its processes.
Result<Timeline> watch(Screen& screen, Child& child, Clock::time_point start, fs::path const& requests)
{
    Timeline t;
    Window window = 0;
    bool first_frame = true;
    std::optional<std::uint32_t> last_colour;
    while (!t.engine_painted) {
        auto now = Clock::now();
        if (!window && (window = screen.find_window()))
            t.mapped = since(start, now);
        if (window) {
            auto colour = screen.corner(window);
            if (colour && colour != last_colour && std::getenv("QM_BENCH_DEBUG"))
                std::fprintf(stderr, "%8.0f ms: colour %06x\n", since(start, now), *colour);
            last_colour = colour;
            if (colour && first_frame) {
                t.first_frame_launcher_page = *colour == LAUNCHER_PAGE;
                t.first_frame_page = *colour == LAUNCHER_PAGE || *colour == ENGINE_PAGE;
                first_frame = false;
            }
            if (colour == LAUNCHER_PAGE && !t.launcher_painted)
                t.launcher_painted = since(start, now);
            if (colour == ENGINE_PAGE)
                t.engine_painted = since(start, now);
        }
        if (!t.engine_requested)
            t.engine_requested = first_request(requests, start);
        if (t.engine_painted)
            break;
        if (auto how = child.ended())
            return std::unexpected("it " + *how + " before the engine page was painted");
        if (now - start > PAINT_LIMIT)
            return std::unexpected("the engine page was not painted within " + std::to_string(PAINT_LIMIT.count()) + " s");
        if (!interruptible_sleep(2ms))
            return std::unexpected("interrupted");
    }
    if (!t.engine_requested)
        t.engine_requested = first_request(requests, start);
    if (!interruptible_sleep(std::chrono::duration_cast<std::chrono::milliseconds>(IDLE_BEFORE_MEMORY)))
        return std::unexpected("interrupted");
    auto memory = tree_memory(child.pid());
    t.pss_mb = memory.pss_mb;
    t.rss_mb = memory.rss_mb;
    t.processes = std::move(memory.processes);
    return t;
}

// One start of a program with the screen watched; `home` is kept for the next start.
Result<Timeline> timed_start(Screen& screen, fs::path const& program, std::vector<std::string> args,
                             std::vector<std::string> env, fs::path const& home, fs::path const& log,
                             fs::path const& requests)
{
    if (auto free = port_free(); !free)
        return std::unexpected(free.error());
    std::error_code ec;
    fs::remove(requests, ec);
    auto start = Clock::now();
    auto child = Child::spawn(program, std::move(args), std::move(env), home, log);
    if (!child)
        return std::unexpected(child.error());
    if (std::getenv("QM_BENCH_DEBUG"))
        std::fprintf(stderr, "%s:\n", program.c_str());
    auto timeline = watch(screen, *child, start, requests);
    child->stop();
    if (!timeline)
        return std::unexpected(timeline.error() + "\n" + tail(slurp(log), 15));
    return timeline;
}

double median(std::vector<double> v);
std::string fmt_ms(double ms) { return std::to_string(static_cast<long>(ms + 0.5)) + " ms"; }

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// All reps, interleaved with plain node so both see the same load; the table row, or why the
// launcher's runs failed.
// What every measurement starts from: node, a folder of its own holding the install layout, and
// the seed engine's version.
struct Setup {
    fs::path node;
    TempDir root;
    fs::path program;
    std::string version;
};

Result<Setup> set_up()
{
    auto node = find_on_path("node");
    if (!node)
        return std::unexpected("node not found on PATH");
    auto root = TempDir::create();
    if (!root)
        return std::unexpected(root.error());
    auto program = make_layout(root->path(), *node);
    if (!program)
        return std::unexpected(program.error());
    std::string version = slurp(fs::path(QUENMARK_SEED_DIR) / "version");
    version.erase(version.find_last_not_of(" \r\n\t") + 1);
    return Setup { *node, std::move(*root), *program, version };
}

Result<std::string> measure(int reps)
{
    if (!std::getenv("DISPLAY") || !*std::getenv("DISPLAY"))
        return std::unexpected("no display (run it under xvfb-run)");
    auto setup = set_up();
    if (!setup)
        return std::unexpected(setup.error());
    auto const& [node, root, program, version] = *setup;

    std::vector<double> ours_ms, node_ms;
    double ours_peak = 0, node_peak = 0;
    std::optional<std::string> node_failed;
    for (int rep = 0; rep < reps; ++rep) {
        if (INTERRUPTED)
            return std::unexpected("interrupted");
        auto ours = first_run(root.path(), program, rep);
        if (!ours)
            return std::unexpected(ours.error());
        ours_ms.push_back(ours->ms);
        ours_peak = std::max(ours_peak, ours->peak_mb);
        if (!node_failed) {
            auto peer = plain_node(root.path(), node, version);
            if (peer) {
                node_ms.push_back(peer->ms);
                node_peak = std::max(node_peak, peer->peak_mb);
            } else {
                node_failed = peer.error();
            }
        }
    }
    char row[256];
    double ours = median(ours_ms);
    if (node_failed) {
        std::fprintf(stderr, "first run: %s\n", node_failed->c_str());
        std::snprintf(row, sizeof row, "%s | %.0f ms | plain node failed | - | %.0f MB", CASE, ours, ours_peak);
    } else {
        double peer = median(node_ms);
        std::snprintf(row, sizeof row, "%s | %.0f ms | plain node %.0f ms | %.2f | %.0f MB / %.0f MB", CASE, ours, peer,
                      ours / peer, ours_peak, node_peak);
    }
    return row;
}


struct Steps {
    std::vector<double> mapped, launcher_painted, launcher_after_map, first_page_after_map, engine_requested, engine_painted, pss, rss;
    std::vector<std::string> processes;
    int first_frame_launcher { 0 }, first_frame_page { 0 }, starts { 0 };
    void add(Timeline const& t)
    {
        ++starts;
        if (t.mapped)
            mapped.push_back(*t.mapped);
        if (t.launcher_painted) {
            launcher_painted.push_back(*t.launcher_painted);
            if (t.mapped)
                launcher_after_map.push_back(*t.launcher_painted - *t.mapped);
        }
        // How long the mapped window showed no page at all: until the first of the two pages.
        if (t.mapped && t.engine_painted)
            first_page_after_map.push_back(std::min(t.launcher_painted.value_or(*t.engine_painted), *t.engine_painted) - *t.mapped);
        if (t.engine_requested)
            engine_requested.push_back(*t.engine_requested);
        if (t.engine_painted)
            engine_painted.push_back(*t.engine_painted);
        pss.push_back(t.pss_mb);
        rss.push_back(t.rss_mb);
        processes.push_back(t.processes);
        first_frame_launcher += t.first_frame_launcher_page;
        first_frame_page += t.first_frame_page;
    }
};

std::string value_ms(std::vector<double> const& v) { return v.empty() ? "not seen" : fmt_ms(median(v)); }

void print_step(char const* which, char const* step, std::vector<double> const& ours, std::vector<double> const& peer,
                std::string const& note = "-")
{
    if (ours.empty() || peer.empty()) {
        std::printf("window, %s start: %s | %s | minimal program %s | - | %s\n", which, step, value_ms(ours).c_str(),
                    value_ms(peer).c_str(), note.c_str());
        return;
    }
    double o = median(ours), p = median(peer);
    std::printf("window, %s start: %s | %.0f ms | minimal program %.0f ms | %.2f (%+.0f ms) | %s\n", which, step, o, p,
                o / p, o - p, note.c_str());
}

// First and second start of the launcher and of the minimal program, interleaved; the rows.
Result<void> measure_window(int reps)
{
    auto screen = Screen::open();
    if (!screen)
        return std::unexpected(screen.error());
    auto setup = set_up();
    if (!setup)
        return std::unexpected(setup.error());
    auto const& [node, root, program, version] = *setup;
    fs::path const hook = root.path() / "request-hook.js", requests = root.path() / "requests";
    {
        std::FILE* f = std::fopen(hook.c_str(), "w");
        if (!f || std::fputs(REQUEST_HOOK, f) < 0 || std::fclose(f) != 0)
            return std::unexpected("write " + hook.native());
    }
    fs::path const engine = fs::path(QUENMARK_SOURCE_DIR) / "tools" / "engines" / "demo" / "server.js";

    Steps ours[2], peer[2];
    for (int rep = 0; rep < reps; ++rep) {
        fs::path const dir = root.path() / ("window-" + std::to_string(rep));
        std::map<std::string, std::optional<std::string>> timed {
            { "NODE_OPTIONS", "--require " + hook.native() },
            { "QM_BENCH_REQUESTS", requests.native() },
        };
        auto ours_env = user_environment(dir / "ours", dir / "ours-runtime", timed);
        timed.insert({ { "HOSTNAME", "localhost" }, { "PORT", std::to_string(ENGINE_PORT) }, { "NODE_ENV", "production" },
                       { "QUENMARK_BUNDLE_VERSION", version } });
        auto peer_env = user_environment(dir / "peer", dir / "peer-runtime", timed);
        if (!ours_env || !peer_env)
            return std::unexpected(!ours_env ? ours_env.error() : peer_env.error());
        for (int start = 0; start < 2; ++start) {
            if (INTERRUPTED)
                return std::unexpected("interrupted");
            auto o = timed_start(*screen, program, {}, *ours_env, dir / "ours", dir / "ours.log", requests);
            if (!o)
                return std::unexpected("the launcher: " + o.error());
            auto p = timed_start(*screen, QUENMARK_MINIMAL_WEBVIEW, { node.native(), engine.native() }, *peer_env,
                                 dir / "peer", dir / "peer.log", requests);
            if (!p)
                return std::unexpected("the minimal program: " + p.error());
            // The memory of a program whose engine escaped its process tree would be compared
            // without the engine.
            for (auto const& [who, t] : { std::pair { "the launcher", &*o }, std::pair { "the minimal program", &*p } }) {
                if (t->processes.find("node ") == std::string::npos)
                    return std::unexpected(std::string(who) + ": its engine is not among its processes (" + t->processes + ")");
            }
            ours[start].add(*o);
            peer[start].add(*p);
        }
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    for (int start = 0; start < 2; ++start) {
        char const* which = start == 0 ? "first" : "second";
        print_step(which, "window mapped", ours[start].mapped, peer[start].mapped);
        // A median of the starts that showed the launcher page says nothing of those that did not.
        Steps const& s = ours[start];
        std::string launcher = s.launcher_after_map.empty() ? std::string("not seen")
                                                            : value_ms(s.launcher_after_map) + " (median of the starts that showed it)";
        std::printf("window, %s start: launcher page painted, after the window mapped | %s | - | - | shown in %zu of %d "
                    "starts, in the first frame of %d\n",
                    which, launcher.c_str(), s.launcher_after_map.size(), s.starts, s.first_frame_launcher);
        // Either page: on a fast start the engine page comes before the launcher page could.
        print_step(which, "first page painted, after the window mapped", ours[start].first_page_after_map, peer[start].first_page_after_map,
                   "a page in the first frame of " + std::to_string(s.first_frame_page) + " of " + std::to_string(s.starts) +
                       " starts");
        print_step(which, "engine page requested", ours[start].engine_requested, peer[start].engine_requested);
        print_step(which, "engine page painted", ours[start].engine_painted, peer[start].engine_painted);
    }
    std::printf("idle memory of all processes, second start | PSS %.0f MB, RSS %.0f MB | minimal program PSS %.0f MB, "
                "RSS %.0f MB | PSS %+.0f MB, RSS %+.0f MB | PSS by process, last start: ours %s; minimal %s\n",
                median(ours[1].pss), median(ours[1].rss), median(peer[1].pss), median(peer[1].rss),
                median(ours[1].pss) - median(peer[1].pss), median(ours[1].rss) - median(peer[1].rss),
                ours[1].processes.back().c_str(), peer[1].processes.back().c_str());
    return {};
}
}

int main(int argc, char** argv)
{
    int reps = 5;
    bool window = true;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--reps") == 0 && i + 1 < argc) {
            reps = std::max(1, std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--no-window") == 0) {
            window = false;
        } else {
            std::fprintf(stderr, "usage: %s [--reps N] [--no-window]\n", argv[0]);
            return 2;
        }
    }
    // Interrupted: the run at hand is stopped and the folders removed before leaving.
    struct sigaction on_signal {};
    on_signal.sa_handler = [](int) { INTERRUPTED = 1; };
    for (int sig : { SIGINT, SIGTERM, SIGHUP })
        ::sigaction(sig, &on_signal, nullptr);
    // The launcher's engine and web processes come back here if the launcher dies first.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);

    Result<std::string> row;
    try {
        row = measure(reps);
    } catch (std::exception const& e) {
        row = std::unexpected(e.what());
    }
    if (!row) {
        std::fprintf(stderr, "first run: %s\n", row.error().c_str());
        row = std::string(CASE) + " | failed | plain node | - | -";
    }
    std::printf("%s\n", row->c_str());
    if (window) {
        Result<void> timed;
        try {
            timed = measure_window(reps);
        } catch (std::exception const& e) {
            timed = std::unexpected(e.what());
        }
        if (!timed) {
            std::fprintf(stderr, "window: %s\n", timed.error().c_str());
            std::printf("window | failed | minimal program | - | -\n");
        }
    }
    return 0;
}
