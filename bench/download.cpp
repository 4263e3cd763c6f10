// Archive download from the local distribution server: download_bytes against the plain
// `curl -s -o /dev/null` of the same address, for 100 MB and 1 GiB archives, with and without
// a Content-Length, and against the limit: a loopback TCP receive of the same bytes into one
// reused buffer (no HTTP, nothing kept), sent by a thread of this program. Each run is a child
// process of its own, so its CPU time (user + system) and peak resident memory come from
// wait4() and belong to that run alone. Each case starts with one unmeasured run of each.
//
//   bench_download [--reps N] [--only 100MB|1GiB] [--table]
//
// Output, one line per case after a header line that begins with "#"; fields are separated by
// blanks, times are the median of the runs in milliseconds, memory is the peak resident size
// in MiB (the forked child starts at the bench program's own few MiB):
//   case ours_wall_ms ours_cpu_ms ours_peak_mb curl_wall_ms curl_cpu_ms curl_peak_mb cpu_ratio wall_ratio
//        limit_wall_ms limit_cpu_ms cpu_limit_ratio wall_limit_ratio
// A run that fails prints "error" in its place and makes the program exit with status 1.
// With --table, three rows a case instead (CPU time, wall time, peak memory against the
// archive plus 64 MiB):  case | ours | peer | ours / peer | limit | ours / limit
#include "bundle_manager/updates.hpp"
#include "common/dist_server.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Case {
    char const* name;
    char const* path;
    std::uint64_t bytes;
    bool with_length;
};

constexpr std::uint64_t MB100 = 100'000'000;
constexpr std::uint64_t GiB = 1ull << 30;

Case const CASES[] = {
    { "100MB-length", "/100mb.zip", MB100, true },
    { "100MB-chunked", "/100mb-chunked.zip", MB100, false },
    { "1GiB-length", "/1gib.zip", GiB, true },
    { "1GiB-chunked", "/1gib-chunked.zip", GiB, false },
};

struct Run {
    double wall_ms { 0 };
    double cpu_ms { 0 };
    double peak_mb { 0 };
};

// Waits for the child and reads what it used; none when it failed.
std::optional<Run> reap(pid_t pid, Clock::time_point started)
{
    int status = 0;
    rusage ru {};
    while (::wait4(pid, &status, 0, &ru) < 0) {
        if (errno != EINTR)
            return std::nullopt;
    }
    Run r;
    r.wall_ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    auto ms = [](timeval tv) { return static_cast<double>(tv.tv_sec) * 1000.0 + static_cast<double>(tv.tv_usec) / 1000.0; };
    r.cpu_ms = ms(ru.ru_utime) + ms(ru.ru_stime);
    r.peak_mb = static_cast<double>(ru.ru_maxrss) / 1024.0;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    return r;
}

std::optional<Run> ours(std::string const& url, std::uint64_t expected)
{
    std::fflush(nullptr);
    auto started = Clock::now();
    pid_t pid = ::fork();
    if (pid < 0)
        return std::nullopt;
    if (pid == 0) {
        std::uint64_t reports = 0;
        auto bytes = bundle_manager::download_bytes(url, std::nullopt, [&](bundle_manager::Progress) { ++reports; });
        bool ok = bytes && bytes->size() == expected && reports >= 2;
        if (!ok)
            std::fprintf(stderr, "download of %s: %s\n", url.c_str(), bytes ? "wrong size" : bytes.error().c_str());
        std::_Exit(ok ? 0 : 1);
    }
    return reap(pid, started);
}

std::optional<Run> curl(std::string const& url)
{
    std::vector<std::string> argv { "curl", "-s", "-f", "-o", "/dev/null", url };
    std::vector<char*> args;
    for (auto& a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    auto started = Clock::now();
    pid_t pid = -1;
    if (::posix_spawnp(&pid, "curl", nullptr, nullptr, args.data(), environ) != 0)
        return std::nullopt;
    return reap(pid, started);
}

// A loopback TCP receive of `bytes` into one reused buffer, nothing else: the least a download
// of them costs. The sender is a thread of this program, sending from one buffer as well.
std::optional<Run> loopback(std::uint64_t bytes)
{
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0
        || ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
        if (listener >= 0)
            ::close(listener);
        return std::nullopt;
    }
    // Both buffers made before the fork: the child only reads the socket.
    std::vector<char> out(1 << 20, 0x5a), in(1 << 20);
    std::thread sender([&] {
        int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0)
            return;
        for (std::uint64_t left = bytes; left > 0;) {
            ssize_t n = ::send(c, out.data(), std::min<std::uint64_t>(left, out.size()), MSG_NOSIGNAL);
            if (n <= 0)
                break;
            left -= static_cast<std::uint64_t>(n);
        }
        ::close(c);
    });
    std::fflush(nullptr);
    auto started = Clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        int s = ::socket(AF_INET, SOCK_STREAM, 0);
        if (s < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            std::_Exit(1);
        std::uint64_t got = 0;
        for (ssize_t n; (n = ::recv(s, in.data(), in.size(), 0)) > 0;)
            got += static_cast<std::uint64_t>(n);
        std::_Exit(got == bytes ? 0 : 1);
    }
    std::optional<Run> r = pid < 0 ? std::nullopt : reap(pid, started);
    ::shutdown(listener, SHUT_RDWR); // wakes a sender still waiting for a child that never came
    sender.join();
    ::close(listener);
    return r;
}

// The median of each measure over the runs; none when any run failed.
std::optional<Run> median(std::vector<std::optional<Run>> const& runs)
{
    std::vector<Run> ok;
    for (auto const& r : runs) {
        if (!r)
            return std::nullopt;
        ok.push_back(*r);
    }
    auto mid = [&](auto field) {
        std::vector<double> v;
        for (auto const& r : ok)
            v.push_back(r.*field);
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    return Run { mid(&Run::wall_ms), mid(&Run::cpu_ms), mid(&Run::peak_mb) };
}

std::string field(std::optional<Run> const& r, double Run::*which)
{
    if (!r)
        return "error";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.0f", (*r).*which);
    return buf;
}

std::string ratio(std::optional<Run> const& a, std::optional<Run> const& b, double Run::*which)
{
    if (!a || !b || (*b).*which <= 0)
        return "error";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", (*a).*which / (*b).*which);
    return buf;
}

}

int main(int argc, char** argv)
{
    int reps = 3;
    std::string only;
    bool table = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--reps" && i + 1 < argc) {
            reps = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--only" && i + 1 < argc) {
            only = argv[++i];
        } else if (a == "--table") {
            table = true;
        } else {
            std::fprintf(stderr, "usage: %s [--reps N] [--only 100MB|1GiB] [--table]\n", argv[0]);
            return 2;
        }
    }

    auto root = std::filesystem::temp_directory_path() / ("quenmark-bench-download-" + std::to_string(::getpid()));
    int failed = 0;
    {
        test_common::DistServer server(root);
        for (auto const& c : CASES)
            server.rule({ .path = c.path, .generate = c.bytes, .fill = 0x5a, .no_content_length = !c.with_length });

        if (!table)
            std::printf("# case ours_wall_ms ours_cpu_ms ours_peak_mb curl_wall_ms curl_cpu_ms curl_peak_mb cpu_ratio "
                        "wall_ratio limit_wall_ms limit_cpu_ms cpu_limit_ratio wall_limit_ratio\n");
        std::fflush(stdout);
        for (auto const& c : CASES) {
            if (!only.empty() && !std::string(c.name).starts_with(only + "-"))
                continue;
            auto url = server.url(c.path);
            std::vector<std::optional<Run>> mine, theirs, least;
            // One unmeasured run of each first: on a virtual machine whose host takes back the
            // guest's free memory, the first gigabyte taken after a quiet spell costs several
            // times what it costs later, and that bill would otherwise go to whichever case
            // comes first.
            (void)ours(url, c.bytes);
            (void)curl(url);
            (void)loopback(c.bytes);
            // Alternated, so that a change in the machine's load hits both alike.
            for (int i = 0; i < reps; ++i) {
                mine.push_back(ours(url, c.bytes));
                theirs.push_back(curl(url));
                least.push_back(loopback(c.bytes));
            }
            auto a = median(mine);
            auto b = median(theirs);
            auto l = median(least);
            failed += !a || !b || !l;
            if (table) {
                auto line = [&](char const* kind, double Run::*which, char const* unit, std::string const& limit_name,
                                std::optional<Run> const& limit) {
                    std::printf("download %s, %s | %s %s | curl %s %s | %s | %s %s %s | %s\n", c.name, kind,
                                field(a, which).c_str(), unit, field(b, which).c_str(), unit, ratio(a, b, which).c_str(),
                                limit_name.c_str(), field(limit, which).c_str(), unit, ratio(a, limit, which).c_str());
                };
                line("CPU", &Run::cpu_ms, "ms", "loopback receive", l);
                line("wall", &Run::wall_ms, "ms", "loopback receive", l);
                // The archive is kept in memory; a few MiB above it are the client's own.
                double const archive_mb = static_cast<double>(c.bytes) / (1024 * 1024);
                line("peak memory", &Run::peak_mb, "MiB", "archive " + field(Run { 0, 0, archive_mb }, &Run::peak_mb) + " MiB + 64 MiB =",
                     Run { 0, 0, archive_mb + 64 });
            } else {
                std::printf("%s %s %s %s %s %s %s %s %s %s %s %s %s\n", c.name, field(a, &Run::wall_ms).c_str(),
                            field(a, &Run::cpu_ms).c_str(), field(a, &Run::peak_mb).c_str(), field(b, &Run::wall_ms).c_str(),
                            field(b, &Run::cpu_ms).c_str(), field(b, &Run::peak_mb).c_str(), ratio(a, b, &Run::cpu_ms).c_str(),
                            ratio(a, b, &Run::wall_ms).c_str(), field(l, &Run::wall_ms).c_str(), field(l, &Run::cpu_ms).c_str(),
                            ratio(a, l, &Run::cpu_ms).c_str(), ratio(a, l, &Run::wall_ms).c_str());
            }
            std::fflush(stdout);
        }
    }
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    return failed ? 1 : 0;
}
