// The engine server process: start, health wait, stop, and the log excerpt in error texts.

#include "api_bridge/api_bridge.hpp"
#include "api_bridge/files.hpp"

#include "quenmark_build_settings.hpp"
#include "support/log.hpp"
#include "support/http.hpp"
#include "support/json_record.hpp"
#include "support/state_file.hpp"

#include <atomic>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace api_bridge {

namespace fs = std::filesystem;

ServerSlot SERVER;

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

constexpr auto START_DEADLINE = 30s;
constexpr auto PROBE_PAUSE = 150ms;
constexpr auto PROBE_TIMEOUT = 800ms;
constexpr auto STOP_GRACE = 1500ms;
constexpr auto STOP_POLL = 50ms;
constexpr size_t HEALTH_MAX_BODY = 64 * 1024;
// Only the end of the log matters, and an engine may have written gigabytes before failing.
constexpr size_t TAIL_WINDOW = 64 * 1024;
constexpr size_t TAIL_LINES = 12;

constexpr char LOGS_DIR[] = "logs";
constexpr char SERVER_LOG[] = "server.log";

std::atomic<int64_t> deadline_override_s { 0 };

std::chrono::seconds start_deadline()
{
    int64_t s = deadline_override_s.load();
    return s > 0 ? std::chrono::seconds(s) : START_DEADLINE;
}

// Reads at most the last `window` bytes of a file; empty when it cannot be read.
std::string read_end(fs::path const& path, size_t window)
{
    auto fd = process::open_file(path, O_RDONLY);
    if (!fd)
        return {};
    struct stat st {};
    if (::fstat(fd->get(), &st) < 0 || !S_ISREG(st.st_mode))
        return {};
    off_t size = st.st_size;
    off_t from = size > static_cast<off_t>(window) ? size - static_cast<off_t>(window) : 0;
    std::string out(static_cast<size_t>(size - from), '\0');
    size_t done = 0;
    while (done < out.size()) {
        ssize_t got = ::pread(fd->get(), out.data() + done, out.size() - done, from + static_cast<off_t>(done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return {};
        if (got == 0)
            break;
        done += static_cast<size_t>(got);
    }
    out.resize(done);
    if (from > 0) {
        // The window began inside a line: drop that partial line when a whole one follows.
        if (auto nl = out.find('\n'); nl != std::string::npos && nl + 1 < out.size())
            out.erase(0, nl + 1);
    }
    return out;
}

// One health probe: a fresh client, proxies off, 800 ms for the whole request.
bool healthy(std::string const& version)
{
    support::http::Options options;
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

}

std::string engine_address() { return fmt::format("http://localhost:{}", PORT); }

std::string dist_host()
{
    std::string_view url = build_settings::DIST_BASE_URL;
    if (auto scheme = url.find("://"); scheme != std::string_view::npos)
        url.remove_prefix(scheme + 3);
    url = url.substr(0, url.find_first_of("/?#"));
    if (auto at = url.rfind('@'); at != std::string_view::npos)
        url.remove_prefix(at + 1);
    if (url.starts_with('['))
        return std::string(url.substr(0, url.find(']') + 1));
    return std::string(url.substr(0, url.find(':')));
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
    if (!files::valid_utf8(own_path))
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
    // Invalid UTF-8 is shown as U+FFFD rather than hiding everything the engine said.
    std::string text = files::lossy_utf8(read_end(path, TAIL_WINDOW));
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
    if (!files::trim_space(tail).empty())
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
    auto data = bundle_manager::app_data_dir();
    if (!data)
        return fail(data.error());
    fs::path logs = *data / LOGS_DIR;
    if (auto ok = files::make_dirs(logs, 0777); !ok)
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
    {
        std::lock_guard lock(SERVER.mutex);
        previous = std::exchange(SERVER.child, std::move(*child));
    }
    if (previous && previous->valid())
        stop_child(*previous);  // only when two starts overlapped; never left running unseen

    auto deadline_length = start_deadline();
    auto deadline = Clock::now() + deadline_length;
    while (true) {
        std::optional<process::ExitStatus> exited;
        {
            std::lock_guard lock(SERVER.mutex);
            if (SERVER.child) {
                if (auto status = SERVER.child->try_wait(); status && *status)
                    exited = **status;
            }
        }
        if (exited) {
            stop();
            return fail(fmt::format("Quenmark server exited during startup ({}).\n\n{}", exited->text(),
                                    log_tail(log_path)));
        }
        if (healthy(bundle.version)) {
            QLOG(Level::Info, LOG_TARGET, "Quenmark server listening on {}", engine_address());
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
    {
        std::lock_guard lock(SERVER.mutex);
        child = std::exchange(SERVER.child, std::nullopt);
    }
    if (child)
        stop_child(*child);
}

namespace testing {
void set_start_deadline(std::optional<std::chrono::seconds> deadline)
{
    deadline_override_s.store(deadline ? deadline->count() : 0);
}
}

}
