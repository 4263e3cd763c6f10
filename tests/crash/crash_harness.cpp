// Crash harness: runs one real disk-changing operation of the launcher in a child process, kills
// the child (SIGKILL) just before each of the operation's file-changing calls in turn, and after
// each kill judges the folder from disk alone: every pointer parses and names a complete bundle,
// the bundles that were there before are unchanged unless wholly replaced, the launcher install
// is wholly old or wholly new, and the next run (a real start, or the same operation again)
// succeeds.
//
//   crash_harness harness <scenario>        every crash point, one after the other
//   crash_harness soak <scenario> <count>   kills after a random delay instead (QM_CRASH_SOAK
//                                           in the environment does the same for `harness`)
//   crash_harness run <scenario> <folder>   the operation itself, in the child
//
// The kill points come from the preloaded shim (shim.c), which counts the calls below the
// scenario's folder once the child arms it right before the operation.
#include "scenarios.hpp"

#include "support/log.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace crash_test {

namespace {

using Clock = std::chrono::steady_clock;

std::string self_exe;

struct Child {
    pid_t pid { -1 };
    int ready_fd { -1 };  // reads one byte when the child starts its operation
};

struct Outcome {
    bool killed { false };
    int exit_code { -1 };
};

// Starts `crash_harness run <scenario> <dir>`, with the shim preloaded when `shim` is set.
Child spawn_run(Scenario const& scenario, fs::path const& dir, fs::path const& log, std::optional<long> kill_at,
                bool shim, fs::path const& report)
{
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::close(pipe_fds[0]);
        int ready = ::fcntl(pipe_fds[1], F_DUPFD, 10);
        // Log records to one file, the operation's error text alone to the other.
        int out = ::open((log.string() + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out >= 0)
            ::dup2(out, 1);
        if (err >= 0)
            ::dup2(err, 2);
        ::setenv("QM_CRASH_READY_FD", std::to_string(ready).c_str(), 1);
        if (shim) {
            ::setenv("LD_PRELOAD", CRASH_SHIM, 1);
            ::setenv("QM_CRASH_ROOT", dir.c_str(), 1);
            ::setenv("QM_CRASH_NO_SYNC", "1", 1);
            if (!report.empty())
                ::setenv("QM_CRASH_REPORT", report.c_str(), 1);
            else
                ::unsetenv("QM_CRASH_REPORT");
            if (kill_at)
                ::setenv("QM_CRASH_AT", std::to_string(*kill_at).c_str(), 1);
            else
                ::unsetenv("QM_CRASH_AT");
        } else {
            ::unsetenv("LD_PRELOAD");
        }
        ::execl(self_exe.c_str(), self_exe.c_str(), "run", scenario.name.c_str(), dir.c_str(), nullptr);
        ::_exit(127);
    }
    ::close(pipe_fds[1]);
    return { pid, pipe_fds[0] };
}

Outcome wait_child(Child& child)
{
    int status = 0;
    while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (child.ready_fd >= 0)
        ::close(child.ready_fd);
    child.ready_fd = -1;
    Outcome out;
    if (WIFSIGNALED(status)) {
        out.killed = WTERMSIG(status) == SIGKILL;
        out.exit_code = 128 + WTERMSIG(status);
    } else if (WIFEXITED(status)) {
        out.exit_code = WEXITSTATUS(status);
    }
    return out;
}

bool wait_ready(Child& child)
{
    char byte;
    ssize_t n;
    while ((n = ::read(child.ready_fd, &byte, 1)) < 0 && errno == EINTR) {
    }
    return n == 1;
}

std::string read_all(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> lines_of(std::string const& text)
{
    std::vector<std::string> out;
    std::stringstream s(text);
    for (std::string line; std::getline(s, line);)
        out.push_back(line);
    return out;
}

// The first lines of a child's error text, indented, for a failure report.
std::string error_of(fs::path const& log, size_t count = 2)
{
    auto lines = lines_of(read_all(log));
    std::string out;
    for (size_t i = 0; i < lines.size() && i < count; ++i)
        out += "      | " + lines[i] + "\n";
    return out;
}

std::string shorten(std::string text, fs::path const& dir)
{
    std::string prefix = dir.string() + "/";
    for (size_t at; (at = text.find(prefix)) != std::string::npos;)
        text.erase(at, prefix.size());
    return text;
}

struct Harness {
    Scenario const& scenario;
    fs::path root;  // holds the run folder, the reports and the child logs
    fs::path dir;
    Context ctx;

    explicit Harness(Scenario const& s)
        : scenario(s)
    {
        fs::path base = fs::temp_directory_path();
        if (char const* t = std::getenv("QM_CRASH_TMPDIR"))
            base = t;
        std::string pattern = (base / ("qm-crash-" + s.name + "-XXXXXX")).string();
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        root = fs::canonical(pattern);
        dir = root / "run";
        ctx = Context::at(dir);
    }

    ~Harness()
    {
        if (!std::getenv("QM_CRASH_KEEP")) {
            std::error_code ec;
            fs::remove_all(root, ec);
        }
    }

    void fresh()
    {
        std::error_code ec;
        fs::remove_all(dir, ec);
        fs::create_directories(dir);
        use_context(ctx);
        scenario.prepare(ctx);
    }

    // Everything wrong with the disk after a killed run: the state the kill left, then the next
    // run (which, for the engine starts, is the next start itself and is skipped once the disk
    // is wrong already).
    std::vector<std::string> judge(Outcome const& killed)
    {
        std::vector<std::string> findings;
        if (!killed.killed && killed.exit_code != 0)
            findings.push_back(fmt::format("the operation failed (exit {}) before the kill:\n{}", killed.exit_code,
                                           error_of(root / "kill.log")));
        use_context(ctx);
        std::string state = scenario.describe(ctx);
        scenario.check_crashed(ctx, findings);
        if (findings.empty() || !scenario.engines) {
            auto more = rerun();
            findings.insert(findings.end(), more.begin(), more.end());
        }
        if (!findings.empty())
            findings.insert(findings.begin(), "left: " + state);
        return findings;
    }

    // The operation again without a kill, then the state it must leave.
    std::vector<std::string> rerun()
    {
        std::vector<std::string> findings;
        fs::path log = root / "rerun.log";
        Child child = spawn_run(scenario, dir, log, std::nullopt, true, {});
        Outcome out = wait_child(child);
        use_context(ctx);
        if (out.exit_code != 0) {
            findings.push_back(fmt::format("the next run failed (exit {}):\n{}", out.exit_code, error_of(log)));
            return findings;
        }
        scenario.check_done(ctx, findings);
        for (auto& f : findings)
            f = "after the next run: " + f;
        return findings;
    }
};

struct Failure {
    long point;
    std::string call;
    std::vector<std::string> findings;
};

int print_summary(Scenario const& scenario, long points, std::vector<Failure> const& failures, double seconds,
                  fs::path const& dir, std::string_view what)
{
    for (auto const& f : failures) {
        std::printf("  %s %ld %s%s\n", std::string(what).c_str(), f.point, what == "kill" ? "" : "before ",
                    shorten(f.call, dir).c_str());
        for (auto const& finding : f.findings)
            std::printf("    - %s\n", shorten(finding, dir).c_str());
    }
    std::printf("%s: %ld %s, %zu leave an unusable state, %.1f s\n", scenario.name.c_str(), points,
                std::string(what == "kill" ? "random kills" : "crash points").c_str(), failures.size(), seconds);
    std::fflush(stdout);
    return failures.empty() ? 0 : 1;
}

int harness(Scenario const& scenario)
{
    auto started = Clock::now();
    Harness h(scenario);

    // Counting run: no kill; the operation must succeed and list its calls.
    h.fresh();
    fs::path report = h.root / "count.report";
    fs::path log = h.root / "count.log";
    Child child = spawn_run(scenario, h.dir, log, std::nullopt, true, report);
    Outcome out = wait_child(child);
    if (out.exit_code != 0) {
        std::printf("%s: the operation fails without a kill (exit %d):\n%s", scenario.name.c_str(), out.exit_code,
                    error_of(log, 20).c_str());
        return 1;
    }
    std::vector<std::string> calls;
    std::set<long> failed;
    long total = -1;
    for (auto const& line : lines_of(read_all(report))) {
        if (line.starts_with("call "))
            calls.push_back(line.substr(line.find(' ', 5) + 1));
        else if (line.starts_with("result ") && line.ends_with(" failed"))
            failed.insert(std::stol(line.substr(7)));
        else if (line.starts_with("total "))
            total = std::stol(line.substr(6));
    }
    // A kill before a call that changes nothing a kill can see (a flush: the page cache outlives
    // the process; a failed call) leaves the same disk as a kill before the next call, so that
    // point is covered already. QM_CRASH_ALL=1 kills before every call all the same.
    auto same_as_next = [&](long k) {
        if (std::getenv("QM_CRASH_ALL") || k > static_cast<long>(calls.size()))
            return false;
        std::string_view name = calls[static_cast<size_t>(k - 1)];
        name = name.substr(0, name.find(' '));
        return failed.contains(k) || name == "fsync" || name == "fdatasync" || name == "syncfs";
    };
    {
        use_context(h.ctx);
        std::vector<std::string> findings;
        scenario.check_done(h.ctx, findings);
        if (total <= 0 || !findings.empty()) {
            std::printf("%s: the uninterrupted operation is wrong (%ld calls seen)\n", scenario.name.c_str(), total);
            for (auto const& f : findings)
                std::printf("  - %s\n", shorten(f, h.dir).c_str());
            return 1;
        }
    }
    if (std::getenv("QM_CRASH_LIST")) {
        for (size_t i = 0; i < calls.size(); ++i)
            std::printf("  %zu %s%s\n", i + 1, shorten(calls[i], h.dir).c_str(),
                        failed.contains(static_cast<long>(i + 1)) ? " (failed)" : "");
    }

    // QM_CRASH_POINTS=A-B (or A) narrows the run to those crash points, to look at one closely.
    long first = 1, last = total;
    if (char const* points = std::getenv("QM_CRASH_POINTS")) {
        std::string p = points;
        first = std::max(1L, std::atol(p.c_str()));
        auto dash = p.find('-');
        last = std::min(total, dash == std::string::npos ? first : std::atol(p.c_str() + dash + 1));
    }
    std::vector<Failure> failures;
    long points = 0;
    for (long k = first; k <= last; ++k) {
        if (same_as_next(k))
            continue;
        ++points;
        h.fresh();
        fs::path kill_report = h.root / "kill.report";
        std::error_code ec;
        fs::remove(kill_report, ec);
        Child c = spawn_run(scenario, h.dir, h.root / "kill.log", k, true, kill_report);
        Outcome o = wait_child(c);
        std::string call = k <= static_cast<long>(calls.size()) ? calls[static_cast<size_t>(k - 1)] : "?";
        for (auto const& line : lines_of(read_all(kill_report)))
            if (line.starts_with("kill "))
                call = line.substr(line.find(' ', 5) + 1);
        if (auto findings = h.judge(o); !findings.empty())
            failures.push_back({ k, call, std::move(findings) });
    }
    double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    std::printf("%s: %ld file-changing calls; the kills before flushes and failed calls are the "
                "kills before the next call\n",
                scenario.name.c_str(), total);
    return print_summary(scenario, points, failures, seconds, h.dir, "point");
}

int soak(Scenario const& scenario, long count)
{
    auto started = Clock::now();
    Harness h(scenario);
    std::mt19937_64 rng(std::random_device {}());

    // How long the operation takes, from the child's start of it to its end; the kills fall
    // uniformly in that span.
    h.fresh();
    Child timing = spawn_run(scenario, h.dir, h.root / "count.log", std::nullopt, true, {});
    if (!wait_ready(timing)) {
        std::printf("%s: the operation never started\n", scenario.name.c_str());
        return 1;
    }
    auto op_start = Clock::now();
    bool ended = wait_ready(timing);
    auto op_length = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - op_start);
    if (wait_child(timing).exit_code != 0 || !ended) {
        std::printf("%s: the operation fails without a kill:\n%s", scenario.name.c_str(),
                    error_of(h.root / "count.log", 20).c_str());
        return 1;
    }
    std::uniform_int_distribution<long> delay(0, std::max<long>(1, op_length.count()));

    std::vector<Failure> failures;
    long completed = 0;
    for (long i = 1; i <= count; ++i) {
        h.fresh();
        Child c = spawn_run(scenario, h.dir, h.root / "kill.log", std::nullopt, true, {});
        long after = 0;
        if (wait_ready(c)) {
            after = delay(rng);
            std::this_thread::sleep_for(std::chrono::microseconds(after));
            ::kill(c.pid, SIGKILL);
        }
        Outcome o = wait_child(c);
        if (!o.killed)
            ++completed;
        if (auto findings = h.judge(o); !findings.empty())
            failures.push_back({ i, fmt::format("{} us into the operation", after), std::move(findings) });
    }
    double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    std::printf("%s: %ld of %ld runs ended before the kill\n", scenario.name.c_str(), completed, count);
    return print_summary(scenario, count, failures, seconds, h.dir, "kill");
}

int usage()
{
    std::fprintf(stderr, "usage: crash_harness harness|soak <scenario> [count] | run <scenario> <folder>\nscenarios:");
    for (auto const& s : scenarios())
        std::fprintf(stderr, " %s", s.name.c_str());
    std::fprintf(stderr, "\n");
    return 2;
}

}

}

int main(int argc, char** argv)
{
    using namespace crash_test;
    if (argc < 3)
        return usage();
    std::string mode = argv[1];
    Scenario const* scenario = find_scenario(argv[2]);
    if (!scenario)
        return usage();
    char resolved[4096];
    ssize_t n = ::readlink("/proc/self/exe", resolved, sizeof resolved - 1);
    if (n <= 0)
        return 2;
    resolved[n] = '\0';
    self_exe = resolved;
    try {
        if (mode == "run" && argc == 4)
            return run_in_child(*scenario, argv[3]);
        // The checks' own log records would bury the summary.
        support::log::configure({ .to_stdout = false });
        if (mode == "harness") {
            if (char const* soak_count = std::getenv("QM_CRASH_SOAK"); soak_count && std::atol(soak_count) > 0)
                return soak(*scenario, std::atol(soak_count));
            return harness(*scenario);
        }
        if (mode == "soak" && argc == 4)
            return soak(*scenario, std::atol(argv[3]));
    } catch (std::exception const& e) {
        std::fprintf(stderr, "crash_harness: %s\n", e.what());
        return 2;
    }
    return usage();
}
