// The engine server with real node processes on the real engine port: start, health, stop,
// failures with their log tails, and clearing the port of stale listeners.

#include "fixture.hpp"

#include "common/stranger.hpp"

#include "quenmark_build_settings.hpp"
#include "support/log.hpp"
#include "support/http.hpp"

#include <gmock/gmock.h>
#include <algorithm>
#include <nlohmann/json.hpp>
#include <arpa/inet.h>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <thread>

using namespace bridge_test;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using support::log::Level;

namespace {

Result<support::http::Response> fetch(std::string const& path)
{
    support::http::Options options;
    options.no_proxy = true;
    options.total_timeout = std::chrono::seconds(10);
    auto reply = support::http::get_all(api_bridge::engine_address() + path, options);
    if (!reply)
        return fail(reply.error().description);
    return *reply;
}

std::string full_log(fs::path const& log) { return fmt::format("\n\n(full log: {})", log.string()); }

std::string reinstall_host()
{
    std::string_view url = build_settings::DIST_BASE_URL;
    url.remove_prefix(url.find("://") + 3);
    return std::string(url);
}

pid_t engine_pid()
{
    return api_bridge::testing::engine_pid().value_or(-1);
}

}

// Each test process gets the engine port to itself where the system allows it.
class PrivateNetwork : public ::testing::Environment {
public:
    void SetUp() override
    {
        if (!use_private_network())
            std::fprintf(stderr, "note: no private network namespace; the engine port is shared with this machine\n");
    }
};
::testing::Environment* const private_network = ::testing::AddGlobalTestEnvironment(new PrivateNetwork);

class EngineTest : public BridgeTest { };

// ---- Start, health, stop ---------------------------------------------------------------------

TEST_F(EngineTest, DemoEngineStartsAnswersAndStops)
{
    auto bundle = make_bundle("demo", "1.2.3");
    support::log::Capture log;
    auto started = api_bridge::start(bundle);
    ASSERT_TRUE(started) << started.error();

    auto health = fetch("/healthz");
    ASSERT_TRUE(health) << health.error();
    EXPECT_EQ(health->status, 200);
    EXPECT_EQ(nlohmann::json::parse(health->body),
              nlohmann::json::parse(R"({"data":{"app":"quenmark","bundleVersion":"1.2.3"}})"));
    auto page = fetch("/");
    ASSERT_TRUE(page) << page.error();
    EXPECT_THAT(page->body, HasSubstr("Engine version 1.2.3"));

    EXPECT_THAT(log.records(),
                ElementsAre(
                    ::testing::Field(&support::log::Record::message,
                                     fmt::format("starting Quenmark server v1.2.3: {} {} (log {})",
                                                 (prefix_bin() / "node").string(), (bundle.path / "server.js").string(),
                                                 log_path().string())),
                    ::testing::Field(&support::log::Record::message, "Quenmark server listening on http://localhost:47241")));
    for (auto const& r : log.records()) {
        EXPECT_EQ(r.level, Level::Info);
        EXPECT_EQ(r.target, "quenmark_lib::api_bridge");
    }
    pid_t pid = engine_pid();
    EXPECT_THAT(api_bridge::port_listeners(), ElementsAre(pid));

    api_bridge::stop();
    EXPECT_EQ(engine_pid(), -1);
    EXPECT_EQ(::kill(pid, 0), -1) << "the engine was reaped, so its pid is gone";
    log.clear();
    EXPECT_TRUE(api_bridge::free_port());
    EXPECT_TRUE(log.records().empty());
    api_bridge::stop();  // harmless with nothing running
}

TEST_F(EngineTest, SecondStartReplacesTheFirstWithoutTreatingItAsAStranger)
{
    ASSERT_TRUE(api_bridge::start(make_bundle("demo", "1.0.0")));
    pid_t first = engine_pid();
    support::log::Capture log;
    auto second = api_bridge::start(make_bundle("demo", "2.0.0"));
    ASSERT_TRUE(second) << second.error();
    EXPECT_NE(engine_pid(), first);
    for (auto const& r : log.records())
        EXPECT_NE(r.level, Level::Warn) << r.message;
    EXPECT_EQ(nlohmann::json::parse(fetch("/healthz")->body)["data"]["bundleVersion"], "2.0.0");
    std::string server_log = read_text(log_path());
    EXPECT_THAT(server_log, HasSubstr("v2.0.0 listening"));
    EXPECT_THAT(server_log, Not(HasSubstr("v1.0.0"))) << "the log holds only the latest start";
}

TEST_F(EngineTest, EngineGetsItsCommandLineEnvironmentAndNothingElse)
{
    auto bundle = make_bundle("env-report", "3.1.4");
    ScopedEnv path("PATH", "/usr/bin:/bin");
    ScopedEnv a("__CFBundleIdentifier", "co.tovek.quenmark.desktop");
    ScopedEnv b("XPC_SERVICE_NAME", "application.co.tovek");
    ScopedEnv c("__CF_USER_TEXT_ENCODING", "0x1F5:0:0");
    ScopedEnv port("PORT", "1");
    ScopedEnv node_env("NODE_ENV", "development");
    // Launcher state that must not reach the engine: a blocked signal, an ignored signal and a
    // descriptor opened without close-on-exec.
    sigset_t block, old_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);
    struct sigaction ignore {}, old_usr2 {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGUSR2, &ignore, &old_usr2);
    fs::path marker = root() / "launcher-only-marker";
    write_text(marker, "x");
    int leaked = ::open(marker.c_str(), O_RDONLY);

    auto started = api_bridge::start(bundle);

    ::close(leaked);
    ::sigaction(SIGUSR2, &old_usr2, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ASSERT_TRUE(started) << started.error();

    auto report = nlohmann::json::parse(read_text(bundle.path / "report.json"));
    EXPECT_EQ(report["execArgv"], nlohmann::json::array({ "--eval",
                                                          "process.stdin.on('end',()=>process.exit(0));process.stdin."
                                                          "on('error',()=>process.exit(0));process.stdin.resume();"
                                                          "require(process.argv[1]);" }));
    EXPECT_EQ(report["argv"][1], (bundle.path / "server.js").string());
    EXPECT_EQ(report["argv"].size(), 2u);
    EXPECT_EQ(report["cwd"], bundle.path.string());
    auto const& env = report["env"];
    EXPECT_EQ(env["PATH"], prefix_bin().string() + ":/usr/bin:/bin");
    EXPECT_EQ(env["HOSTNAME"], "localhost");
    EXPECT_EQ(env["PORT"], "47241");
    EXPECT_EQ(env["NODE_ENV"], "production");
    EXPECT_EQ(env["QUENMARK_BUNDLE_VERSION"], "3.1.4");
    EXPECT_FALSE(env.contains("__CFBundleIdentifier"));
    EXPECT_FALSE(env.contains("XPC_SERVICE_NAME"));
    EXPECT_FALSE(env.contains("__CF_USER_TEXT_ENCODING"));
    if (char const* home = std::getenv("HOME")) {
        EXPECT_EQ(env["HOME"], home) << "the rest of the launcher's environment is passed on";
    }

    EXPECT_EQ(std::stoull(report["sigBlk"].get<std::string>(), nullptr, 16), 0u) << "signal mask cleared";
    uint64_t ignored = std::stoull(report["sigIgn"].get<std::string>(), nullptr, 16);
    EXPECT_EQ(ignored & (uint64_t(1) << (SIGUSR2 - 1)), 0u) << "dispositions reset to default";
    for (auto const& [fd, target] : report["fds"].items()) {
        EXPECT_NE(target, marker.string()) << "descriptor " << fd << " leaked into the engine";
        if (fd != "1" && fd != "2") {
            EXPECT_THAT(target.get<std::string>(), Not(HasSubstr("server.log"))) << "a launcher handle leaked: " << fd;
        }
    }
    EXPECT_THAT(report["fds"]["1"].get<std::string>(), HasSubstr("server.log"));
    EXPECT_THAT(report["fds"]["2"].get<std::string>(), HasSubstr("server.log"));
}

// The stdin guard: the end of the engine's input ends it with status 0 (waited for without a
// time limit here, so the check does not depend on how fast the machine is).
TEST_F(EngineTest, ClosingTheInputEndsTheEngineWithStatusZero)
{
    auto bundle = make_bundle("demo", "1");
    auto command = api_bridge::engine_command((prefix_bin() / "node").string(), bundle);
    auto input = api_bridge::process::make_pipe();
    auto out = api_bridge::process::open_file(root() / "out.log", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_TRUE(input && out);
    command.stdin_fd = input->read.get();
    command.stdout_fd = out->get();
    command.stderr_fd = out->get();
    auto child = api_bridge::process::spawn(command);
    ASSERT_TRUE(child) << child.error();
    input->read.reset();
    // Only once it is listening (it has loaded server.js), so the guard is what ends it.
    while (read_text(root() / "out.log").find("listening") == std::string::npos) {
        ASSERT_FALSE(child->try_wait().value()) << read_text(root() / "out.log");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    input->write.reset();
    child->wait();
    ASSERT_TRUE(child->status());
    EXPECT_EQ(child->status()->text(), "exit status: 0");
    EXPECT_THAT(read_text(root() / "out.log"), HasSubstr("exiting with code 0"));
}

TEST_F(EngineTest, EngineThatIgnoresItsClosedInputIsKilled)
{
    ASSERT_TRUE(api_bridge::start(make_bundle("ignores-stdin", "1")));
    pid_t pid = engine_pid();
    api_bridge::stop();
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_THAT(read_text(log_path()), Not(HasSubstr("exiting"))) << "it ended only by SIGKILL";
    EXPECT_TRUE(api_bridge::port_listeners().empty());
}

// The engine gets its grace period: one that needs half a second to shut down after its input
// ends is waited for, not killed.
TEST_F(EngineTest, EngineThatTakesItsTimeToEndIsNotKilled)
{
    ASSERT_TRUE(api_bridge::start(make_bundle("slow-exit", "1")));
    pid_t pid = engine_pid();
    api_bridge::stop();
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_THAT(read_text(log_path()), HasSubstr("slow-exit finished its shutdown"));
}

TEST_F(EngineTest, StopWhileStartingLeavesNothingRunning)
{
    api_bridge::testing::set_start_deadline(std::chrono::seconds(2));
    auto bundle = make_bundle("never-answers", "1");
    std::thread stopper([] {
        while (engine_pid() < 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        api_bridge::stop();
    });
    auto result = api_bridge::start(bundle);
    stopper.join();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("Quenmark server did not respond within 2s.")) << result.error();
    EXPECT_EQ(engine_pid(), -1);
}

// ---- An engine that ends after it answered ---------------------------------------------------

namespace {

// Collects what the exit watchers report while it lives.
class ExitReports {
public:
    ExitReports()
    {
        api_bridge::on_unexpected_exit([this](std::string const& why) {
            std::lock_guard lock(m_mutex);
            m_texts.push_back(why);
            m_changed.notify_all();
        });
    }
    ~ExitReports()
    {
        api_bridge::on_unexpected_exit(nullptr);
        EXPECT_TRUE(api_bridge::testing::wait_for_watchers(std::chrono::seconds(30)));
    }
    ExitReports(ExitReports const&) = delete;
    ExitReports& operator=(ExitReports const&) = delete;

    bool wait_for_one()
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(60), [&] { return !m_texts.empty(); });
    }
    std::vector<std::string> texts()
    {
        std::lock_guard lock(m_mutex);
        return m_texts;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_texts;
};

// No such process, not even a zombie waiting to be reaped.
bool no_such_process(pid_t pid) { return !fs::exists("/proc/" + std::to_string(pid)); }

// The demo engine, which also leaves with status 3 when it receives SIGUSR2.
bundle_manager::Bundle leaving_engine(bundle_manager::Bundle bundle)
{
    fs::rename(bundle.path / "server.js", bundle.path / "demo.js");
    write_text(bundle.path / "server.js",
               "process.on('SIGUSR2', () => { console.log('leaving with status 3'); process.exit(3); });\n"
               "require('./demo.js');\n");
    return bundle;
}

}

TEST_F(EngineTest, EngineThatEndsAfterItAnsweredIsReapedLoggedAndReported)
{
    struct Case {
        char const* name;
        int signal;
        char const* status;
        char const* tail;
    };
    Case const cases[] = {
        { "killed", SIGKILL, "signal: 9 (SIGKILL)", "Quenmark demo engine v1.0.0 listening on http://localhost:47241" },
        { "leaves by itself", SIGUSR2, "exit status: 3",
          "Quenmark demo engine v1.0.0 listening on http://localhost:47241\n"
          "leaving with status 3\n"
          "Quenmark demo engine v1.0.0 exiting with code 3" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto bundle = leaving_engine(make_bundle("demo", "1.0.0"));
        ExitReports reports;
        support::log::Capture log;
        ASSERT_TRUE(api_bridge::start(bundle));
        // Only once the engine has printed its line, so the excerpt is the same every time.
        pid_t pid = engine_pid();
        while (read_text(log_path()).find("listening") == std::string::npos)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_EQ(::kill(pid, c.signal), 0);

        ASSERT_TRUE(reports.wait_for_one()) << "the end was not reported";
        EXPECT_EQ(reports.texts(),
                  std::vector<std::string> { fmt::format("Quenmark server exited ({}).\n\n{}{}", c.status, c.tail, full_log(log_path())) });
        EXPECT_TRUE(no_such_process(pid)) << "the engine was not reaped";
        EXPECT_EQ(engine_pid(), -1) << "a dead engine is no longer held";
        auto warning = fmt::format("Quenmark server v1.0.0 (pid {}) exited unexpectedly ({})", pid, c.status);
        EXPECT_TRUE(log.contains(Level::Warn, "quenmark_lib::api_bridge", warning));
        EXPECT_EQ(log.count(Level::Warn, warning), 1u);
        api_bridge::stop();  // nothing left to stop
        EXPECT_TRUE(no_children_left());
    }
}

// Stops the launcher asks for are never taken for an engine that ended by itself, whoever
// reaps it and however it ends (its input closed, or killed after the grace period).
TEST_F(EngineTest, StoppedEnginesAreNotReportedAsEnded)
{
    struct Case {
        char const* name;
        char const* engine;
        std::function<void(bundle_manager::Bundle const&)> stop;
    };
    Case const cases[] = {
        { "stop", "demo", [](auto const&) { api_bridge::stop(); } },
        { "stop of an engine that must be killed", "ignores-stdin", [](auto const&) { api_bridge::stop(); } },
        { "another start", "demo",
          [](auto const& bundle) {
              ASSERT_TRUE(api_bridge::start(bundle));
              api_bridge::stop();
          } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto bundle = make_bundle(c.engine, "1");
        ExitReports reports;
        support::log::Capture log;
        ASSERT_TRUE(api_bridge::start(bundle));
        pid_t pid = engine_pid();
        c.stop(bundle);
        EXPECT_TRUE(no_such_process(pid));
        ASSERT_TRUE(api_bridge::testing::wait_for_watchers(std::chrono::seconds(30))) << "a watcher outlived its engine";
        EXPECT_TRUE(reports.texts().empty());
        for (auto const& r : log.records())
            EXPECT_NE(r.level, Level::Warn) << r.message;
    }
    // An engine that ends before it answers is the start's own failure, reported by it alone.
    ExitReports reports;
    EXPECT_FALSE(api_bridge::start(make_bundle("exit-at-once", "1")));
    ASSERT_TRUE(api_bridge::testing::wait_for_watchers(std::chrono::seconds(30)));
    EXPECT_TRUE(reports.texts().empty());
}

// ---- Engine failures -------------------------------------------------------------------------

TEST_F(EngineTest, EngineThatExitsAtOnceReportsStatusAndTail)
{
    auto result = api_bridge::start(make_bundle("exit-at-once", "1"));
    ASSERT_FALSE(result);
    std::string lines;
    for (int i = 4; i <= 15; ++i)
        lines += fmt::format("{}line {}", i > 4 ? "\n" : "", i);
    EXPECT_EQ(result.error(), "Quenmark server exited during startup (exit status: 3).\n\n" + lines + full_log(log_path()));
    EXPECT_EQ(engine_pid(), -1);
}

TEST_F(EngineTest, EngineFailuresCarryTheirLogTail)
{
    struct Case {
        char const* engine;
        std::string expected;
    };
    std::string flood;
    for (int i = 199'989; i <= 200'000; ++i)
        flood += fmt::format("{}flood {} {}", i > 199'989 ? "\n" : "", i, std::string(90, 'x'));
    Case const cases[] = {
        { "silent-exit", fmt::format("Quenmark server exited during startup (exit status: 1).\n\n"
                                     "(no server output; see {})",
                                     log_path().string()) },
        { "floods-log", "Quenmark server exited during startup (exit status: 2).\n\n" + flood + full_log(log_path()) },
        // A log that is not UTF-8 is no excerpt, though most of its lines would read.
        { "invalid-utf8", fmt::format("Quenmark server exited during startup (exit status: 4).\n\n"
                                      "(no server output; see {})",
                                      log_path().string()) },
    };
    for (auto const& c : cases) {
        auto result = api_bridge::start(make_bundle(c.engine, "1"));
        ASSERT_FALSE(result) << c.engine;
        EXPECT_EQ(result.error(), c.expected) << c.engine;
        EXPECT_EQ(engine_pid(), -1);
        EXPECT_TRUE(no_children_left()) << c.engine;
    }
}

// The unhealthy cases run with a short deadline; whatever the engine managed to print by then
// is the tail, so the text is compared with the log as it stands afterwards.
TEST_F(EngineTest, WrongOrMissingHealthAnswerTimesOut)
{
    struct Case {
        char const* status;
        char const* reply;
        bool healthy;
    };
    Case const cases[] = {
        { "200", R"({"data":{"app":"quenmark","bundleVersion":"5.0.0"}})", true },
        { "201", R"({"data":{"app":"quenmark","bundleVersion":"5.0.0","extra":1},"more":true})", true },
        { "200", R"([{"app":"quenmark","bundleVersion":"5.0.0"}])", true },
        { "200", R"({"data":{"app":"Quenmark","bundleVersion":"5.0.0"}})", false },
        { "200", R"({"data":{"app":"quenmark","bundleVersion":"5.0.1"}})", false },
        { "200", R"({"data":{"app":"quenmark"}})", false },
        { "200", R"({"data":{"app":"quenmark","bundleVersion":null}})", false },
        { "200", R"({"data":{"app":"quenmark","bundleVersion":"5.0.0","app":"quenmark"}})", false },
        { "200", "quenmark 5.0.0", false },
        { "500", R"({"data":{"app":"quenmark","bundleVersion":"5.0.0"}})", false },
        { "302", R"({"data":{"app":"quenmark","bundleVersion":"5.0.0"}})", false },
    };
    for (auto const& c : cases) {
        auto bundle = make_bundle("fixed-reply", "5.0.0");
        write_text(bundle.path / "reply.json", c.reply);
        write_text(bundle.path / "reply-status", c.status);
        api_bridge::testing::set_start_deadline(c.healthy ? GENEROUS_START : std::chrono::seconds(1));
        auto result = api_bridge::start(bundle);
        if (c.healthy) {
            EXPECT_TRUE(result) << c.reply << ": " << result.error();
            api_bridge::stop();
            continue;
        }
        ASSERT_FALSE(result) << c.reply;
        EXPECT_EQ(result.error(), "Quenmark server did not respond within 1s.\n\n" + api_bridge::log_tail(log_path()))
            << c.status << " " << c.reply;
        EXPECT_EQ(engine_pid(), -1);
        EXPECT_TRUE(api_bridge::port_listeners().empty()) << "the engine was stopped";
    }
}

TEST_F(EngineTest, EngineThatNeverAnswersTimesOut)
{
    api_bridge::testing::set_start_deadline(std::chrono::seconds(1));
    auto result = api_bridge::start(make_bundle("never-answers", "1"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Quenmark server did not respond within 1s.\n\n" + api_bridge::log_tail(log_path()));
    EXPECT_TRUE(api_bridge::port_listeners().empty());
}

// Each probe of a health check that hangs gives up after 800 ms: the engine sees the launcher
// close every connection it held about that long.
TEST_F(EngineTest, HangingHealthCheckIsGivenUpAfterEachProbe)
{
    api_bridge::testing::set_start_deadline(std::chrono::seconds(3));
    auto bundle = make_bundle("never-answers", "1");
    ASSERT_FALSE(api_bridge::start(bundle));
    std::vector<int> held;
    std::istringstream lines(read_text(bundle.path / "held.log"));
    for (int ms = 0; lines >> ms;)
        held.push_back(ms);
    ASSERT_FALSE(held.empty()) << "no probe reached the engine";
    for (int ms : held) {
        EXPECT_GE(ms, 600) << "a probe gave up early";
        EXPECT_LE(ms, 2500) << "a probe waited too long";
    }
}

namespace {

// A proxy that counts the connections it gets and answers each with a healthy reply for
// `version`, so that a probe sent through it would succeed.
class RecordingProxy {
public:
    explicit RecordingProxy(std::string version)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 || ::listen(m_fd, 8) < 0
            || ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len) < 0)
            throw std::runtime_error("proxy cannot listen");
        m_port = ntohs(a.sin_port);
        std::string body = fmt::format(R"({{"data":{{"app":"quenmark","bundleVersion":"{}"}}}})", version);
        std::string reply = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                                        body.size(), body);
        m_thread = std::thread([this, reply] {
            while (!m_stop) {
                pollfd p { m_fd, POLLIN, 0 };
                if (::poll(&p, 1, 50) <= 0)
                    continue;
                int conn = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (conn < 0)
                    continue;
                ++m_connections;
                char buf[4096];
                (void)::recv(conn, buf, sizeof buf, 0);
                (void)::send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
                ::close(conn);
            }
        });
    }
    ~RecordingProxy()
    {
        m_stop = true;
        m_thread.join();
        ::close(m_fd);
    }
    RecordingProxy(RecordingProxy const&) = delete;
    RecordingProxy& operator=(RecordingProxy const&) = delete;

    std::string url() const { return fmt::format("http://127.0.0.1:{}", m_port); }
    int connections() const { return m_connections; }

private:
    int m_fd { -1 };
    uint16_t m_port { 0 };
    std::atomic<bool> m_stop { false };
    std::atomic<int> m_connections { 0 };
    std::thread m_thread;
};

}

TEST_F(EngineTest, HealthCheckNeverGoesThroughAProxy)
{
    auto bundle = make_bundle("demo", "1");
    RecordingProxy proxy("1");
    ScopedEnv a("http_proxy", proxy.url());
    ScopedEnv b("HTTP_PROXY", proxy.url());
    ScopedEnv c("ALL_PROXY", proxy.url());
    ScopedEnv d("all_proxy", proxy.url());
    ScopedEnv e("no_proxy", std::nullopt);
    ScopedEnv f("NO_PROXY", std::nullopt);
    auto started = api_bridge::start(bundle);
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(proxy.connections(), 0);
}

// ---- Launcher-side failures ------------------------------------------------------------------

TEST_F(EngineTest, LogFolderOrFileThatCannotBeCreated)
{
    auto bundle = make_bundle("demo", "1");
    write_text(data_dir() / "logs", "a file where the folder belongs");
    EXPECT_EQ(api_bridge::start(bundle).error(), "create logs dir: File exists");
    fs::remove(data_dir() / "logs");
    fs::create_directories(log_path());
    EXPECT_EQ(api_bridge::start(bundle).error(), "create server log: Is a directory");
    EXPECT_EQ(engine_pid(), -1);
}

TEST_F(EngineTest, MissingOrBrokenRuntime)
{
    auto bundle = make_bundle("demo", "1");
    std::string const reinstall = ". Reinstall Quenmark from https://" + reinstall_host() + ".";

    // Nothing shipped and no node on PATH.
    fs::create_directories(root() / "bare/bin");
    fs::create_directories(root() / "empty-path");
    api_bridge::testing::set_current_exe(root() / "bare/bin/Quenmark");
    {
        ScopedEnv path("PATH", (root() / "empty-path").string());
        support::log::Capture log;
        EXPECT_EQ(api_bridge::start(bundle).error(),
                  "Couldn't run the bundled Node.js runtime (node): No such file or directory" + reinstall);
        EXPECT_EQ(log.count(Level::Warn, "bundled Node.js runtime not found; falling back to `node` on PATH"), 1u);
    }
    // Shipped, but not a program.
    write_text(root() / "bare/bin/node", "not a program");
    fs::permissions(root() / "bare/bin/node", fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(api_bridge::start(bundle).error(),
              fmt::format("Couldn't run the bundled Node.js runtime ({}): Permission denied", (root() / "bare/bin/node").string())
                  + reinstall);
    // A missing bundle folder is caught at start too (the child cannot enter it).
    api_bridge::testing::set_current_exe(prefix_bin() / "Quenmark");
    bundle_manager::Bundle gone { "9", data_dir() / "bundles" / "v9" };
    EXPECT_TRUE(api_bridge::start(gone).error().starts_with("Couldn't run the bundled Node.js runtime ("));
    EXPECT_EQ(engine_pid(), -1);
}

TEST_F(EngineTest, FallbackNodeOnPathRunsTheEngine)
{
    fs::create_directories(root() / "bare/bin");
    api_bridge::testing::set_current_exe(root() / "bare/bin/Quenmark");
    ScopedEnv path("PATH", prefix_bin().string() + ":/usr/bin:/bin");
    auto started = api_bridge::start(make_bundle("env-report", "1"));
    ASSERT_TRUE(started) << started.error();
    auto report = nlohmann::json::parse(read_text(data_dir() / "bundles/v1/report.json"));
    EXPECT_EQ(report["env"]["PATH"], prefix_bin().string() + ":/usr/bin:/bin") << "unchanged for a bare name";
}

// ---- Port clearing ---------------------------------------------------------------------------

TEST_F(EngineTest, FreePortWithNothingListening)
{
    support::log::Capture log;
    EXPECT_TRUE(api_bridge::free_port());
    EXPECT_TRUE(log.records().empty());
}

TEST_F(EngineTest, StaleListenerThatExitsOnSigterm)
{
    for (char const* address : { "127.0.0.1", "::1" }) {
        SigtermCounter own_sigterms;
        PortHolder holder(address, PortHolder::OnSigterm::Exit);
        support::log::Capture log;
        EXPECT_TRUE(api_bridge::free_port()) << address;
        auto end = holder.wait_end();
        EXPECT_TRUE(end.signaled() && end.signal() == SIGTERM) << end.text();
        EXPECT_EQ(log.count(Level::Warn, fmt::format("port 47241 is held by pid [{}]; stopping it (force: false)", holder.pid())), 1u);
        EXPECT_EQ(log.records().size(), 1u);
        EXPECT_EQ(own_sigterms.count(), 0);
    }
}

TEST_F(EngineTest, StaleListenerThatIgnoresSigtermIsKilledInTheSecondPass)
{
    PortHolder holder("127.0.0.1", PortHolder::OnSigterm::Ignore);
    support::log::Capture log;
    EXPECT_TRUE(api_bridge::free_port());
    auto end = holder.wait_end();
    EXPECT_TRUE(end.signaled() && end.signal() == SIGKILL) << end.text();
    auto pids = fmt::format("[{}]", holder.pid());
    EXPECT_EQ(log.count(Level::Warn, "port 47241 is held by pid " + pids + "; stopping it (force: false)"), 1u);
    EXPECT_EQ(log.count(Level::Warn, "port 47241 is held by pid " + pids + "; stopping it (force: true)"), 1u);
}

// The tool stops listing a process once its main thread has exited, although another thread
// may still hold the listening socket; the port counts as free only once nothing answers on it.
// The helper's last thread lets one connection in and then ends the process, so the check does
// not depend on how long the dying process takes.
TEST_F(EngineTest, ListenerThatOutlivesItsMainThreadIsWaitedFor)
{
    PortHolder holder("127.0.0.1", PortHolder::OnSigterm::Linger);
    support::log::Capture log;
    auto freed = api_bridge::free_port();
    EXPECT_TRUE(freed) << freed.error();
    EXPECT_EQ(holder.wait_end().text(), "exit status: 0") << "it ended after a connection reached it";
    EXPECT_EQ(log.count(Level::Warn, fmt::format("port 47241 is held by pid [{}]; stopping it (force: false)", holder.pid())),
              1u);
    EXPECT_EQ(log.records().size(), 1u) << "no second, forceful pass";
}

TEST_F(EngineTest, StartClearsAStaleEngineFirst)
{
    PortHolder holder("127.0.0.1", PortHolder::OnSigterm::Exit);
    auto started = api_bridge::start(make_bundle("demo", "1"));
    ASSERT_TRUE(started) << started.error();
    EXPECT_TRUE(holder.wait_end().signaled());
}

// The launcher's own listening socket is never signalled: its id is dropped from the list,
// so the probe finds the port still answering and reports an empty list. The second case
// has only [::1] answering, which only the second connection attempt finds.
TEST_F(EngineTest, LauncherNeverSignalsItself)
{
    for (int family : { AF_INET, AF_INET6 }) {
        SigtermCounter own_sigterms;
        OwnListener own(family);
        support::log::Capture log;
        auto result = api_bridge::free_port();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "Port 47241 is held by another process (pid []) that Quenmark couldn't stop.");
        EXPECT_TRUE(log.records().empty()) << "no listener besides ourselves, so no warning";
        EXPECT_EQ(own_sigterms.count(), 0);
        auto blocked = api_bridge::start(make_bundle("demo", "1"));
        EXPECT_EQ(blocked.error(), result.error()) << "the engine is not started";
        EXPECT_EQ(engine_pid(), -1);
    }
}

namespace {

// One line of the clearing's event record: a run of the listener tool (with the time it ran and
// whether it listed the holder), a warning of the launcher, or the holder receiving SIGTERM.
struct Event {
    enum Kind { Query, Warn, ForcedWarn, Term } kind;
    int64_t us { 0 };
    bool listed { false };
};

std::vector<Event> read_events(fs::path const& file)
{
    std::vector<Event> events;
    std::istringstream in(read_text(file));
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string word;
        words >> word;
        if (word == "lsof") {
            Event e { Event::Query };
            std::string listed;
            words >> e.us >> listed;
            e.listed = listed != "-";
            events.push_back(e);
        } else if (word == "TERM") {
            Event e { Event::Term };
            words >> e.us;
            events.push_back(e);
        } else if (line.find("(force: false)") != std::string::npos) {
            events.push_back({ Event::Warn });
        } else if (line.find("(force: true)") != std::string::npos) {
            events.push_back({ Event::ForcedWarn });
        }
    }
    return events;
}

}

// The clearing in time: the tool, the warning, SIGTERM at once, queries every 100 ms for 3 s
// counted from the signal, then the tool again, the forced warning and SIGKILL, then queries
// until the holder is gone. A fake tool lists a shell that stands in for the stale engine;
// tool runs, the launcher's log records and the holder's SIGTERM all land in one file.
TEST_F(EngineTest, PortClearingSignalsAndWaitsInOrder)
{
    struct Case {
        char const* on_term;  // the holder's SIGTERM trap, after it records the signal
        bool forced;          // whether a second, forceful pass is expected
    };
    Case const cases[] = {
        { "", true },
        { "exit 0", false },
    };
    for (auto const& c : cases) {
        fs::path events = root() / "events";
        fs::path pid_file = root() / "holder-pid";
        fs::path ready = root() / "holder-ready";
        fs::remove(events);
        fs::remove(ready);

        fs::path fake = root() / "fake-lsof";
        // Builtins only, so that a run of the tool takes a few milliseconds.
        write_text(fake, fmt::format("#!/bin/bash\n"
                                     "now=${{EPOCHREALTIME//[.,]/}}\n"
                                     "read -r pid < '{0}'\n"
                                     "state=Z\n"
                                     "[ -e /proc/$pid/stat ] && read -r _ _ state _ < /proc/$pid/stat\n"
                                     "if [ \"$state\" != Z ]; then\n"
                                     "  echo \"lsof $now $pid\" >> '{1}'; echo $pid\n"
                                     "else\n"
                                     "  echo \"lsof $now -\" >> '{1}'\n"
                                     "fi\n",
                                     pid_file.string(), events.string()));
        fs::permissions(fake, fs::perms::owner_all);
        api_bridge::testing::set_lsof_path(fake.string());

        // The holder ends by itself should this test process die.
        api_bridge::process::Command command;
        command.program = "/bin/bash";
        command.args = { "-c", fmt::format("trap 'echo TERM ${{EPOCHREALTIME//[.,]/}} >> {}; {}' TERM; touch {}; "
                                           "while kill -0 $PPID; do sleep 0.01; done",
                                           events.string(), c.on_term, ready.string()) };
        command.env = api_bridge::process::current_environment();
        auto holder = api_bridge::process::spawn(command);
        ASSERT_TRUE(holder) << holder.error();
        write_text(pid_file, std::to_string(holder->pid()));
        for (int i = 0; i < 2000 && !fs::exists(ready); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(fs::exists(ready));

        support::log::configure({ .to_stdout = true, .file_path = events.string(), .max_level = Level::Info });
        auto freed = api_bridge::free_port();
        support::log::configure({});
        holder->kill_and_wait();  // a no-op on a holder that the clearing ended
        ASSERT_TRUE(freed) << freed.error();
        ASSERT_TRUE(holder->status());
        EXPECT_EQ(holder->status()->text(), c.forced ? "signal: 9 (SIGKILL)" : "exit status: 0");

        auto all = read_events(events);
        std::vector<Event> order;  // everything but the SIGTERM, whose moment is checked by time
        std::vector<Event> terms;
        for (auto const& e : all)
            (e.kind == Event::Term ? terms : order).push_back(e);
        std::string shown;
        for (auto const& e : all)
            shown += fmt::format("{}:{}:{} ", static_cast<int>(e.kind), e.us, e.listed);
        SCOPED_TRACE(shown);

        ASSERT_GE(order.size(), 3u);
        EXPECT_EQ(order[0].kind, Event::Query);
        EXPECT_TRUE(order[0].listed);
        EXPECT_EQ(order[1].kind, Event::Warn) << "the warning follows the first query at once";
        ASSERT_EQ(terms.size(), 1u);
        EXPECT_LT(terms[0].us - order[0].us, 1'000'000) << "SIGTERM comes right after the first query";
        EXPECT_EQ(order.back().kind, Event::Query);
        EXPECT_FALSE(order.back().listed) << "the clearing ends on a query that no longer lists the holder";

        auto forced = std::find_if(order.begin(), order.end(), [](Event const& e) { return e.kind == Event::ForcedWarn; });
        EXPECT_EQ(forced != order.end(), c.forced);
        // Between the two warnings (or after the only one): nothing but queries.
        auto first_pass_end = c.forced ? forced : order.end();
        for (auto it = order.begin() + 2; it != first_pass_end; ++it)
            EXPECT_EQ(it->kind, Event::Query);
        if (!c.forced)
            continue;
        for (auto it = forced + 1; it != order.end(); ++it)
            EXPECT_EQ(it->kind, Event::Query);
        // The first pass's waiting queries, 100 ms apart at least; the last query before the
        // forced warning is the second pass's own, taken once the 3 s have passed.
        std::vector<Event> waiting(order.begin() + 2, forced);
        ASSERT_GE(waiting.size(), 2u);
        for (size_t i = 1; i + 1 < waiting.size(); ++i)
            EXPECT_GE(waiting[i].us - waiting[i - 1].us, 100'000) << "queries of the wait " << i;
        int64_t waited = waiting.back().us - order[0].us;
        EXPECT_GE(waited, 3'000'000) << "the first pass waited its 3 s";
        EXPECT_LT(waited, 6'000'000);
        EXPECT_TRUE(waiting.back().listed);
    }
}

// A listener that the tool cannot see still ends in the error text, with an empty list.
TEST_F(EngineTest, ListenerTheToolCannotSee)
{
    api_bridge::testing::set_lsof_path((root() / "no-lsof").string());
    PortHolder holder("127.0.0.1", PortHolder::OnSigterm::Exit);
    EXPECT_EQ(api_bridge::free_port().error(), "Port 47241 is held by another process (pid []) that Quenmark couldn't stop.");
}

// ---- Another user on the engine port -----------------------------------------------------------
// "localhost" names two addresses; the engine listens on one of them. Another user's server on
// the other one must never get the launcher's requests, nor the window's.

namespace {

// A healthy engine that listens on the host in ./listen-host (default: HOSTNAME; an IPv6 address
// for IPv6 alone unless there is ./dual-stack), after the delay in ./listen-delay-ms, or, with
// ./in-child, from a child process it forks.
constexpr char FAMILY_ENGINE[] = R"(const fs = require('fs');
const read = (n, f) => { try { return fs.readFileSync(n, 'utf8').trim(); } catch { return f; } };
const host = read('listen-host', process.env.HOSTNAME);
function serve() {
  require('http').createServer((req, res) => {
    if (req.url === '/healthz') {
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ data: { app: 'quenmark', bundleVersion: process.env.QUENMARK_BUNDLE_VERSION } }));
      return;
    }
    res.writeHead(200);
    res.end('engine page');
  }).listen({ port: Number(process.env.PORT), host, ipv6Only: host.includes(':') && !fs.existsSync('dual-stack') },
             () => console.log('listening on ' + host));
}
if (fs.existsSync('in-child') && !process.env.ENGINE_WORKER) {
  const child = require('child_process').fork(__filename, [], { env: { ...process.env, ENGINE_WORKER: '1' } });
  process.on('exit', () => child.kill('SIGKILL'));
} else {
  if (process.env.ENGINE_WORKER) process.on('disconnect', () => process.exit(0));
  setTimeout(serve, Number(read('listen-delay-ms', '0')));
}
)";

template<typename Condition>
bool wait_until(Condition condition, double seconds)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}

class StrangerTest : public EngineTest {
protected:
    void SetUp() override
    {
        if (auto why = test_stranger::unavailable())
            GTEST_SKIP() << *why;
        EngineTest::SetUp();
    }

    bundle_manager::Bundle family_engine(std::string const& version, std::map<std::string, std::string> const& files = {})
    {
        fs::path folder = data_dir() / "bundles" / ("v" + version);
        write_text(folder / "server.js", FAMILY_ENGINE);
        for (auto const& [name, text] : files)
            write_text(folder / name, text);
        return { version, folder };
    }
};

using test_stranger::Stranger;

// Whichever family the engine listens on, and whether the engine or a process it forked holds
// the socket: while it runs, the other address (and the wildcards over it) cannot be taken, and
// requests by name reach the engine; once it stops, the address is free again.
TEST_F(StrangerTest, TheOtherAddressIsHeldWhileTheEngineRuns)
{
    struct Case {
        char const* name;
        std::map<std::string, std::string> files;
        std::string other;
        std::string wildcard;
    };
    Case const cases[] = {
        { "engine on 127.0.0.1", { { "listen-host", "127.0.0.1" } }, "::1", "::" },
        { "engine on ::1", { { "listen-host", "::1" } }, "127.0.0.1", "0.0.0.0" },
        { "engine's child on 127.0.0.1", { { "listen-host", "127.0.0.1" }, { "in-child", "" } }, "::1", "::" },
        { "engine on [::], IPv6 only", { { "listen-host", "::" } }, "127.0.0.1", "0.0.0.0" },
        { "engine on [::] for both families", { { "listen-host", "::" }, { "dual-stack", "" } }, "127.0.0.1", "0.0.0.0" },
    };
    int version = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto started = api_bridge::start(family_engine(fmt::format("1.0.{}", version++), c.files));
        ASSERT_TRUE(started) << started.error();
        auto ours = api_bridge::check_engine_port();
        EXPECT_TRUE(ours) << ours.error();
        for (auto const& address : { c.other, c.wildcard }) {
            Stranger stranger(address, api_bridge::PORT);
            EXPECT_EQ(stranger.error(), "EADDRINUSE") << address << ": " << stranger.output();
        }
        auto page = fetch("/");
        ASSERT_TRUE(page) << page.error();
        EXPECT_EQ(page->body, "engine page");

        api_bridge::stop();
        Stranger after(c.other, api_bridge::PORT);
        EXPECT_TRUE(after.listening()) << "released with the engine: " << after.output();
    }
}

// Another user's socket on a loopback address before the engine starts, where port clearing does
// not look: bound and not yet listening, with SO_REUSEADDR as servers set it (the engine's or the
// launcher's own socket joins it there, and it can no longer listen) or without (the start fails,
// on the address "localhost" names first, where the engine cannot listen, as on the other one); or
// listening where an ordinary user's lsof cannot see it (port clearing fails).
TEST_F(StrangerTest, AnotherUsersAddressBeforeTheStart)
{
    struct Case {
        std::string address;
        std::string shown;
    };
    Case const cases[] = { { "127.0.0.1", "127.0.0.1" }, { "::1", "[::1]" } };
    int version = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.address);
        {
            Stranger stranger(c.address, api_bridge::PORT, { .listen_when_told = true });
            auto started = api_bridge::start(family_engine(fmt::format("1.0.{}", version++)));
            ASSERT_TRUE(started) << started.error();
            EXPECT_FALSE(stranger.listen_now());
            EXPECT_EQ(stranger.error(), "EADDRINUSE") << stranger.output();
            auto ours = api_bridge::check_engine_port();
            EXPECT_TRUE(ours) << ours.error();
            api_bridge::stop();
        }
        auto stranger = test_stranger::bound_without_reuse(c.address, api_bridge::PORT);
        ASSERT_EQ(stranger->error(), "") << stranger->output();
        auto started = api_bridge::start(family_engine(fmt::format("1.0.{}", version++)));
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error(), fmt::format("Port 47241 is also taken on {} by another process, so the Quenmark window "
                                               "could reach it instead of the Quenmark server. Stop that process and try "
                                               "again.", c.shown));
        EXPECT_EQ(engine_pid(), -1);
        EXPECT_EQ(api_bridge::check_engine_port().error(), "The Quenmark server is not running.");
        EXPECT_TRUE(stranger->listen_now()) << stranger->output();
    }
    api_bridge::testing::set_lsof_path((root() / "no-lsof").string());
    Stranger stranger("::1", api_bridge::PORT);
    auto started = api_bridge::start(family_engine(fmt::format("1.0.{}", version)));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "Port 47241 is held by another process (pid []) that Quenmark couldn't stop.");
    EXPECT_EQ(engine_pid(), -1);
}

// Another user starts listening on a loopback address, answering health checks as the engine
// would, after the engine was started and before it listens: on the other address the health
// check goes only to the engine's own (whichever family a client would try first); on the one
// "localhost" names first the engine cannot listen at all. Either way the start fails naming who
// holds the port.
TEST_F(StrangerTest, AnotherUsersListenerDuringTheStartFailsIt)
{
    struct Case {
        std::map<std::string, std::string> files;
        std::string other;
        std::string shown;
    };
    Case const cases[] = {
        { { { "listen-delay-ms", "1500" } }, "::1", "[::1]" },
        { { { "listen-delay-ms", "1500" } }, "127.0.0.1", "127.0.0.1" },
        { { { "listen-delay-ms", "1500" }, { "listen-host", "::1" } }, "127.0.0.1", "127.0.0.1" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.other + " beside an engine on " + (c.files.contains("listen-host") ? c.files.at("listen-host") : "localhost"));
        Stranger stranger(c.other, api_bridge::PORT, { .listen_when_told = true, .health_version = "1.0.0" });
        auto bundle = family_engine("1.0.0", c.files);
        std::optional<Result<void>> started;
        std::thread starting([&] { started = api_bridge::start(bundle); });
        bool spawned = wait_until([] { return engine_pid() > 0; }, 60);
        bool listening = spawned && stranger.listen_now();
        starting.join();
        ASSERT_TRUE(spawned);
        ASSERT_TRUE(listening) << stranger.output();
        ASSERT_FALSE(*started);
        auto pid = stranger.output().substr(4, stranger.output().find('\n') - 4);
        EXPECT_EQ(started->error(), fmt::format("Port 47241 is also taken on {} by another process (pid {}, user nobody), "
                                                "so the Quenmark window could reach it instead of the Quenmark server. "
                                                "Stop that process and try again.", c.shown, pid));
        EXPECT_THAT(stranger.requests(), ::testing::IsEmpty());
        EXPECT_EQ(engine_pid(), -1);
    }
}

// An engine that died after its start no longer vouches for the port.
TEST_F(StrangerTest, AnEngineThatDiedIsNotTrusted)
{
    ASSERT_TRUE(api_bridge::start(family_engine("1.0.0")));
    ASSERT_EQ(::kill(engine_pid(), SIGKILL), 0);
    EXPECT_TRUE(wait_until([] {
        auto ours = api_bridge::check_engine_port();
        return !ours && ours.error() == "The Quenmark server is not running.";
    }, 10));
}

// Connections an earlier server on the other address closed (TIME_WAIT) do not keep the launcher
// from holding it, nor let anyone else in. Last of these tests: the closed connection stays for a
// minute in this process's network, where it keeps servers without SO_REUSEADDR off [::1].
TEST_F(StrangerTest, ClosedConnectionsOnTheOtherAddressDoNotGetInTheWay)
{
    {
        int server = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(server, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        ::setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in6 a {};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(api_bridge::PORT);
        a.sin6_addr = in6addr_loopback;
        ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(::listen(server, 1), 0);
        int client = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        int accepted = ::accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(accepted, 0);
        ::close(accepted);  // the server side closes first: it is the one left in TIME_WAIT
        char c;
        EXPECT_EQ(::read(client, &c, 1), 0);
        ::close(client);
        ::close(server);
    }
    auto started = api_bridge::start(family_engine("1.0.0", { { "listen-host", "127.0.0.1" } }));
    ASSERT_TRUE(started) << started.error();
    Stranger stranger("::1", api_bridge::PORT);
    EXPECT_EQ(stranger.error(), "EADDRINUSE") << stranger.output();
}
