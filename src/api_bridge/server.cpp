// The engine server process: start, health wait, stop, and the log excerpt in error texts.

#include "api_bridge/api_bridge.hpp"

#include "identity/identity.hpp"
#include "quenmark_build_settings.hpp"
#include "support/fd.hpp"
#include "support/folders.hpp"
#include "support/log.hpp"
#include "support/http.hpp"
#include "support/json_record.hpp"
#include "support/state_file.hpp"
#include "support/threads.hpp"
#include "support/url.hpp"
#include "support/utf8.hpp"

#include <atomic>
#include <condition_variable>
#include <fcntl.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <fmt/format.h>
#include <memory>
#include <span>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace api_bridge {

namespace fs = std::filesystem;

// Never destroyed: exit watchers are detached threads and may look at it while the process
// exits.
ServerSlot& SERVER = *new ServerSlot;

namespace {

// An engine still held when the process ends is killed by the child's own destructor; the
// serial moves on first, so its watcher takes that for a stop.
struct EngineAtExit {
    ~EngineAtExit()
    {
        std::optional<process::Child> child;
        std::vector<PortGuard> guards;
        {
            std::lock_guard lock(SERVER.mutex);
            ++SERVER.serial;
            child = std::exchange(SERVER.child, std::nullopt);
            guards = std::exchange(SERVER.guards, {});
        }
    }
} ENGINE_AT_EXIT;

}

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using support::log::Level;

// Ends the engine with status 0 as soon as its standard input ends or fails (the launcher
// holds the write end, so this also ends the engine when the launcher dies), then loads the
// bundle's "server.js".
constexpr char STDIN_GUARD[] = "process.stdin.on('end',()=>process.exit(0));process.stdin.on('error',()=>"
                               "process.exit(0));process.stdin.resume();require(process.argv[1]);";
static_assert(sizeof STDIN_GUARD - 1 == 138);

constexpr auto PROBE_PAUSE = 150ms;
constexpr auto PROBE_TIMEOUT = 800ms;
constexpr auto STOP_GRACE = 1500ms;
constexpr auto STOP_POLL = 50ms;
// A process descriptor reports the end a moment before the exit status can be collected.
constexpr auto WATCH_RECHECK = 5ms;
constexpr size_t HEALTH_MAX_BODY = 64 * 1024;
constexpr size_t TAIL_LINES = 12;
// The log is read in blocks, never whole: an engine may have written gigabytes before failing.
constexpr size_t TAIL_BLOCK = 1 << 20;

constexpr char LOGS_DIR[] = "logs";
constexpr char SERVER_LOG[] = "server.log";

std::atomic<int64_t> deadline_override_s { 0 };

// The exit watchers still running and the handler they report to. Never destroyed: a watcher
// may end while the process exits.
struct Watchers {
    std::mutex mutex;
    std::condition_variable ended;
    int live { 0 };
    ExitHandler handler;
};
Watchers& watchers()
{
    static Watchers* w = new Watchers;
    return *w;
}

std::chrono::seconds start_deadline()
{
    int64_t s = deadline_override_s.load();
    return s > 0 ? std::chrono::seconds(s) : START_DEADLINE;
}

// Whether the first `size` bytes of the file are well-formed UTF-8, read one block at a time.
bool utf8_file(int fd, off_t size)
{
    std::string block(TAIL_BLOCK, '\0');
    support::utf8::Stream check;
    for (off_t at = 0; at < size;) {
        auto length = static_cast<size_t>(std::min<off_t>(size - at, TAIL_BLOCK));
        auto got = support::read_all(fd, std::span(block.data(), length), at);
        if (!got)
            return false;
        if (*got == 0)
            break;  // cut short meanwhile: what is there is the log
        if (!check.feed(std::string_view(block.data(), *got)))
            return false;
        at += static_cast<off_t>(*got);
    }
    return check.finish();
}

// The end of the first `size` bytes of the file that holds its last `lines` lines (a final line
// feed ends the last line rather than starting another), read backwards one block at a time.
// At most LOG_TAIL_MAX_BYTES are kept: past that the excerpt begins at the first whole line within
// that limit, or, for one endless line, at a character boundary inside it.
Result<std::string> read_last_lines(int fd, off_t size, size_t lines)
{
    std::vector<std::string> blocks;  // from the end backwards
    size_t kept = 0;
    size_t feeds = 0;
    off_t begin = 0;  // where the excerpt starts
    off_t end = size;
    bool found = false;
    while (end > 0 && !found && kept <= LOG_TAIL_MAX_BYTES) {
        off_t from = std::max<off_t>(0, end - static_cast<off_t>(TAIL_BLOCK));
        std::string block(static_cast<size_t>(end - from), '\0');
        auto got = support::read_all(fd, block, from);
        if (!got)
            return fail(got.error());
        if (*got < block.size())
            return fail("the log became shorter while it was read");
        for (size_t i = block.size(); i-- > 0;) {
            if (block[i] != '\n' || from + static_cast<off_t>(i) == size - 1)
                continue;  // only line feeds before the last byte start a line
            if (++feeds == lines) {
                begin = from + static_cast<off_t>(i) + 1;
                found = true;
                break;
            }
        }
        kept += block.size();
        blocks.push_back(std::move(block));
        end = from;
    }
    std::string text;
    text.reserve(kept);
    for (auto it = blocks.rbegin(); it != blocks.rend(); ++it)
        text += *it;
    // `text` holds the bytes from `end` to `size`.
    size_t skip = static_cast<size_t>(begin > end ? begin - end : 0);
    size_t limit_skip = text.size() > LOG_TAIL_MAX_BYTES ? text.size() - LOG_TAIL_MAX_BYTES : 0;
    if (limit_skip > skip) {
        skip = limit_skip;
        // Cut inside a line: start at the next whole line when one follows, else at the next
        // character.
        if (text[skip - 1] != '\n') {
            if (auto nl = text.find('\n', skip); nl != std::string::npos && nl + 1 < text.size())
                skip = nl + 1;
            else
                while (skip < text.size() && (static_cast<unsigned char>(text[skip]) & 0xC0) == 0x80)
                    ++skip;
        }
    }
    text.erase(0, skip);
    return text;
}

// The text whose last lines make the log excerpt: empty when the log is missing, is not a
// regular file, cannot be read or is not UTF-8 as a whole.
std::string read_log_end(fs::path const& path)
{
    // Non-blocking, so that a pipe put in the log's place cannot hold the launcher up.
    auto fd = process::open_file(path, O_RDONLY | O_NONBLOCK);
    if (!fd)
        return {};
    struct stat st {};
    if (::fstat(fd->get(), &st) < 0 || !S_ISREG(st.st_mode))
        return {};
    // What the file holds now is the log: a process still writing to it cannot keep this going.
    off_t size = st.st_size;
    if (!utf8_file(fd->get(), size))
        return {};
    auto text = read_last_lines(fd->get(), size, TAIL_LINES);
    return text ? std::move(*text) : std::string();
}

std::mutex after_start_mutex;
std::function<void()> after_start;

// One health probe: a fresh client, proxies off, 800 ms for the whole request. It goes to the
// address the engine listens on, whatever "localhost" resolves to first: a process on the other
// loopback family must not answer for the engine.
bool healthy(std::string const& version, std::string const& address)
{
    support::http::Options options;
    options.resolve = { fmt::format("localhost:{}:{}", PORT, address) };
    options.total_timeout = PROBE_TIMEOUT;
    options.no_proxy = true;
    // The answer must come from the server on our port, not from wherever it points.
    options.follow_redirects = false;
    auto reply = support::http::get_all(engine_address() + "/healthz", options, HEALTH_MAX_BODY);
    if (!reply || reply->status < 200 || reply->status > 299)
        return false;
    auto health = read_health(reply->body);
    return health && health->app == "quenmark" && health->bundle_version == version;
}

// Closes the engine's input, gives it 1.5 s to end, then kills it; always reaps it.
void stop_child(process::Child& child)
{
    child.close_stdin();
    auto deadline = Clock::now() + STOP_GRACE;
    while (true) {
        if (Clock::now() >= deadline) {
            child.kill_and_wait();
            return;
        }
        auto status = child.try_wait();
        if ((status && *status) || child.finished())
            return;  // ended, or reaped elsewhere: its pid is not ours to signal any more
        std::this_thread::sleep_for(STOP_POLL);
    }
}

std::string env_name(std::string_view entry) { return std::string(entry.substr(0, entry.find('='))); }

// "Quenmark server exited<when> (<status>).", an empty line and the log excerpt.
std::string exit_text(std::string_view when, std::string const& status, fs::path const& log_path)
{
    return fmt::format("Quenmark server exited{} ({}).\n\n{}", when, status, log_tail(log_path));
}

// Waits for the end of the engine stored under `serial`. One that a stop took out of the slot
// (or a later start replaced) was meant to end and is that stop's to reap; one still held when
// it ends was not, and is reaped and reported here.
void watch_engine(process::ExitWatch const& watch, std::uint64_t serial, std::string const& version,
                  fs::path const& log_path)
{
    watch.wait();
    std::optional<process::Child> ended;
    std::vector<PortGuard> released;  // the addresses held for it go with it
    std::string status;
    while (!ended) {
        {
            std::lock_guard lock(SERVER.mutex);
            if (SERVER.serial != serial || !SERVER.child)
                return;
            auto exited = SERVER.child->try_wait();
            if (!exited || *exited) {
                status = exited ? (*exited)->text() : "exit status unknown: " + exited.error();
                ended = std::exchange(SERVER.child, std::nullopt);
                released = std::exchange(SERVER.guards, {});
            }
        }
        if (!ended)
            std::this_thread::sleep_for(WATCH_RECHECK);
    }
    QLOG(Level::Warn, LOG_TARGET, "Quenmark server v{} (pid {}) exited unexpectedly ({})", version, ended->pid(), status);
    std::string why = exit_text("", status, log_path);
    ExitHandler handler;
    {
        auto& w = watchers();
        std::lock_guard lock(w.mutex);
        handler = w.handler;
    }
    if (handler)
        handler(why);
}

// Starts the watcher of the engine stored under `serial`, unless a stop has taken it already.
void watch_from_now(std::uint64_t serial, std::string version, fs::path log_path)
{
    std::optional<Result<process::ExitWatch>> watch;
    {
        std::lock_guard lock(SERVER.mutex);
        if (SERVER.serial == serial && SERVER.child)
            watch = SERVER.child->watch_exit();
    }
    if (!watch)
        return;
    if (!*watch) {
        QLOG(Level::Warn, LOG_TARGET, "cannot watch the Quenmark server for its end: {}", watch->error());
        return;
    }
    auto& w = watchers();
    {
        std::lock_guard lock(w.mutex);
        ++w.live;
    }
    auto held = std::make_shared<process::ExitWatch>(std::move(**watch));
    support::spawn_detached([held, serial, version = std::move(version), log_path = std::move(log_path)] {
        watch_engine(*held, serial, version, log_path);
        auto& w = watchers();
        std::lock_guard lock(w.mutex);
        --w.live;
        w.ended.notify_all();
    });
}

}

std::string dist_host()
{
    auto parts = support::url::read(build_settings::DIST_BASE_URL);
    return parts && parts->host ? *parts->host : std::string();
}

std::vector<std::string> engine_environment(std::vector<std::string> base, std::string_view program,
                                            std::string_view version)
{
    static constexpr std::string_view removed[] = { "__CFBundleIdentifier", "XPC_SERVICE_NAME",
                                                    "__CF_USER_TEXT_ENCODING" };
    static constexpr std::string_view replaced[] = { "PATH", "HOSTNAME", "PORT", "NODE_ENV", "QUENMARK_BUNDLE_VERSION" };
    std::string own_path;
    for (auto const& entry : base)
        if (entry.starts_with("PATH="))
            own_path = entry.substr(5);
    if (!support::utf8::valid(own_path))
        own_path.clear();

    std::vector<std::string> env;
    for (auto& entry : base) {
        std::string name = env_name(entry);
        bool drop = false;
        for (auto r : removed)
            drop = drop || name == r;
        for (auto r : replaced)
            drop = drop || name == r;
        if (!drop)
            env.push_back(std::move(entry));
    }
    std::string folder = fs::path(program).parent_path().string();
    env.push_back("PATH=" + (folder.empty() ? own_path : folder + ":" + own_path));
    env.push_back("HOSTNAME=localhost");
    env.push_back(fmt::format("PORT={}", PORT));
    env.push_back("NODE_ENV=production");
    env.push_back("QUENMARK_BUNDLE_VERSION=" + std::string(version));
    return env;
}

process::Command engine_command(std::string const& program, bundle_manager::Bundle const& bundle)
{
    process::Command command;
    command.program = program;
    // Bundle folders are absolute already; the non-throwing form keeps a vanished working folder
    // from turning into an exception here.
    std::error_code ec;
    fs::path server_js = fs::absolute(bundle.path / bundle_manager::SERVER_JS, ec);
    if (ec)
        server_js = bundle.path / bundle_manager::SERVER_JS;
    command.args = { "--eval", STDIN_GUARD, server_js.string() };
    command.cwd = bundle.path;
    command.env = engine_environment(process::current_environment(), program, bundle.version);
    return command;
}

// Rules for the health reply body, which comes from the engine:
// - one JSON value with nothing but white space after it, read by the shared record reader
//   (duplicate keys anywhere fail, nesting is depth-limited);
// - the envelope is an object with the key `data` (required, an object), or an array whose
//   first value is that object; other keys are ignored;
// - `data` holds `app` (required, a string) and `bundleVersion` (optional, a string; null is
//   absent), or is an array of those in that order; other keys are ignored.
Result<Health> read_health(std::string_view body)
{
    static constexpr support::json_record::Field envelope_fields[] = {
        { "data", support::json_record::Type::Any },  // read below as a Health record
    };
    static constexpr support::json_record::Record envelope { "HealthEnvelope", envelope_fields, 1 };
    static constexpr support::json_record::Field health_fields[] = {
        { "app", support::json_record::Type::String },
        { "bundleVersion", support::json_record::Type::String, support::json_record::Presence::Optional },
    };
    static constexpr support::json_record::Record health { "Health", health_fields, 1 };

    auto outer = support::json_record::read(body, envelope);
    if (!outer)
        return fail(outer.error());
    auto inner = support::json_record::read_value((*outer)[0], health);
    if (!inner)
        return fail(inner.error());
    Health out;
    out.app = (*inner)[0].get<std::string>();
    if ((*inner)[1].is_string())
        out.bundle_version = (*inner)[1].get<std::string>();
    return out;
}

std::string log_tail(fs::path const& path)
{
    std::string text = read_log_end(path);
    std::vector<std::string_view> lines;
    std::string_view rest = text;
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        if (nl != std::string_view::npos && line.ends_with('\r'))
            line.remove_suffix(1);  // a carriage return is dropped only before a line feed
        lines.push_back(line);
        rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    }
    size_t first = lines.size() > TAIL_LINES ? lines.size() - TAIL_LINES : 0;
    std::string tail;
    for (size_t i = first; i < lines.size(); ++i) {
        if (i > first)
            tail += '\n';
        tail += lines[i];
    }
    if (!support::utf8::trim_white_space(tail).empty())
        return fmt::format("{}\n\n(full log: {})", tail, path.string());
    return fmt::format("(no server output; see {})", path.string());
}

Result<void> start(bundle_manager::Bundle const& bundle)
{
    stop();
    if (auto ok = free_port(); !ok)
        return fail(ok.error());
    auto program = node_for_spawn();
    if (!program)
        return fail(program.error());
    auto data = identity::app_data_dir();
    if (!data)
        return fail(data.error());
    fs::path logs = *data / LOGS_DIR;
    if (auto ok = support::make_dirs(logs); !ok)
        return fail("create logs dir: " + ok.error());
    fs::path log_path = logs / SERVER_LOG;
    auto out = process::open_file(log_path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (!out)
        return fail("create server log: " + out.error());
    auto err = process::duplicate(*out);
    if (!err)
        return fail("clone server log: " + err.error());

    process::Command command = engine_command(*program, bundle);
    QLOG(Level::Info, LOG_TARGET, "starting Quenmark server v{}: {} {} (log {})", bundle.version, *program,
         command.args.back(), log_path.string());

    auto cant_run = [&](std::string const& why) {
        return fail(fmt::format("Couldn't run the bundled Node.js runtime ({}): {}. Reinstall Quenmark from https://{}.",
                                *program, why, dist_host()));
    };
    auto input = process::make_pipe();
    if (!input)
        return cant_run(input.error());
    command.stdin_fd = input->read.get();
    command.stdout_fd = out->get();
    command.stderr_fd = err->get();
    auto child = process::spawn(command);
    out->reset();
    err->reset();
    input->read.reset();
    if (!child)
        return cant_run(child.error());
    child->keep_stdin(std::move(input->write));

    std::optional<process::Child> previous;
    std::uint64_t serial = 0;
    {
        std::lock_guard lock(SERVER.mutex);
        previous = std::exchange(SERVER.child, std::move(*child));
        serial = ++SERVER.serial;
    }
    if (previous && previous->valid())
        stop_child(*previous);  // only when two starts overlapped; never left running unseen

    auto deadline_length = start_deadline();
    auto deadline = Clock::now() + deadline_length;
    while (true) {
        std::optional<process::ExitStatus> exited;
        pid_t engine = -1;
        {
            std::lock_guard lock(SERVER.mutex);
            if (SERVER.child) {
                engine = SERVER.child->pid();
                if (auto status = SERVER.child->try_wait(); status && *status)
                    exited = **status;
            }
        }
        if (exited) {
            stop();
            // Told "localhost", node fails on another process's socket with a stack trace of
            // its own: say what holds the port instead.
            if (auto free = check_listen_address(); !free)
                return fail(free.error());
            return fail(exit_text(" during startup", exited->text(), log_path));
        }
        auto address = engine > 0 ? engine_listen_address(engine) : std::nullopt;
        if (address && healthy(bundle.version, *address)) {
            auto guards = guard_engine_port(engine);
            if (!guards) {
                stop();
                return fail(guards.error());
            }
            {
                std::lock_guard lock(SERVER.mutex);
                if (SERVER.child && SERVER.child->pid() == engine)
                    SERVER.guards = std::move(*guards);
            }
            QLOG(Level::Info, LOG_TARGET, "Quenmark server listening on {}", engine_address());
#ifdef __GLIBC__
            // What the install and the start freed stays in this thread's heap arena otherwise,
            // counted against the launcher for as long as it idles beside the engine.
            ::malloc_trim(0);
#endif
            std::function<void()> hook;
            {
                std::lock_guard lock(after_start_mutex);
                hook = after_start;
            }
            if (hook)
                hook();
            watch_from_now(serial, bundle.version, log_path);
            return {};
        }
        if (Clock::now() >= deadline) {
            stop();
            return fail(fmt::format("Quenmark server did not respond within {}s.\n\n{}", deadline_length.count(),
                                    log_tail(log_path)));
        }
        std::this_thread::sleep_for(PROBE_PAUSE);
    }
}

void stop()
{
    std::optional<process::Child> child;
    std::vector<PortGuard> guards;
    {
        std::lock_guard lock(SERVER.mutex);
        child = std::exchange(SERVER.child, std::nullopt);
        guards = std::exchange(SERVER.guards, {});
    }
    if (child)
        stop_child(*child);
    // Released only once the engine is gone, so that its address stays ours to the end.
}

void on_unexpected_exit(ExitHandler handler)
{
    auto& w = watchers();
    std::lock_guard lock(w.mutex);
    w.handler = std::move(handler);
}

namespace testing {
std::optional<pid_t> engine_pid()
{
    std::lock_guard lock(SERVER.mutex);
    if (!SERVER.child)
        return std::nullopt;
    return SERVER.child->pid();
}

bool wait_for_watchers(std::chrono::milliseconds timeout, int left)
{
    auto& w = watchers();
    std::unique_lock lock(w.mutex);
    return w.ended.wait_for(lock, timeout, [&] { return w.live <= left; });
}

void set_start_deadline(std::optional<std::chrono::seconds> deadline)
{
    deadline_override_s.store(deadline ? deadline->count() : 0);
}

void set_after_start(std::function<void()> hook)
{
    std::lock_guard lock(after_start_mutex);
    after_start = std::move(hook);
}
}

}
