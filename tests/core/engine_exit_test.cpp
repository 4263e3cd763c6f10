// An engine that ends after it answered, on the headless shell with real engines: the launcher
// reaps it, warns, shows the launcher page with the error and Retry, and boots again on Retry.
// The stops the launcher makes itself show nothing of the kind.
#include "core/fixture.hpp"

#include "api_bridge/api_bridge.hpp"
#include "windows/windows.hpp"

#include <csignal>
#include <fmt/format.h>
#include <functional>
#include <ostream>

using namespace core_test;
using namespace std::chrono_literals;
using support::log::Level;
using startup::Phase;

namespace {

// The bridge's engine process id, or -1 when it reports none, so that a later call can be compared
// with an earlier pid and a dead engine shows as -1.
pid_t engine_pid()
{
    return api_bridge::testing::engine_pid().value_or(-1);
}

// No such process, not even a zombie waiting to be reaped.
bool no_such_process(pid_t pid) { return !fs::exists("/proc/" + std::to_string(pid)); }

// Looks through every captured record for a Warn whose text contains "exited unexpectedly", the
// warning an engine that ended by itself produces; the same words at any other level don't count.
bool has_unexpected_exit_warning(support::log::Capture const& log)
{
    for (auto const& r : log.records())
        if (r.level == Level::Warn && r.message.find("exited unexpectedly") != std::string::npos)
            return true;
    return false;
}

// The comparison yields a bool that adds 0 or 1, so statuses with the phases ready, error and
// ready give 1.
size_t error_statuses(std::vector<shell::Json> const& statuses)
{
    size_t n = 0;
    for (auto const& s : statuses)
        n += s["phase"] == "error";
    return n;
}

// Base of both parameterized suites: it adds an engine that can be made to leave by itself, and a
// boot helper whose checks are fatal to the helper.
class EngineExit : public LauncherTest {
public:
    // For the table of stops below.
    using LauncherTest::call_from_engine;
    using LauncherTest::call_from_launcher;
    using LauncherTest::install_bundle;
    using LauncherTest::make_pending;
    using LauncherTest::quit;
    using LauncherTest::wait_for_phase;
    using LauncherTest::wait_for_quiet;

protected:
    // The demo engine, which also leaves with status 3 when it receives SIGUSR2.
    bundle_manager::Bundle install_leaving(std::string const& version)
    {
        // The demo's server.js is renamed to demo.js and replaced by a wrapper that installs the
        // SIGUSR2 handler first and then loads the demo, so the demo runs unchanged and the signal
        // gives a plain exit with status 3.
        auto bundle = install_bundle(version);
        fs::rename(bundle.path / "server.js", bundle.path / "demo.js");
        write_text(bundle.path / "server.js",
                   "process.on('SIGUSR2', () => { console.log('leaving with status 3'); process.exit(3); });\n"
                   "require('./demo.js');\n");
        return bundle;
    }

    // The boot must reach Ready with no boot or check thread left and the given version answering
    // health checks before any engine is ended.
    void boot_on(bundle_manager::Bundle const& bundle)
    {
        make_active(bundle);
        launch();
        ASSERT_TRUE(wait_for_phase(Phase::Ready));
        ASSERT_TRUE(wait_for_quiet());
        ASSERT_EQ(running_engine_version(), bundle.version);
    }

    // The error detail quotes the tail of this file and names its full path.
    fs::path server_log() const { return data_dir / "logs" / "server.log"; }
};

}

// One way the engine ends: the signal sent to it and the exit description expected in both the
// warning and the status detail.
struct EndCase {
    char const* name;
    int signal;
    char const* status;
};
// Lets gtest print a case by its name instead of the struct's raw bytes.
void PrintTo(EndCase const& c, std::ostream* out) { *out << c.name; }

class EngineEnds : public EngineExit, public ::testing::WithParamInterface<EndCase> { };

TEST_P(EngineEnds, AfterItAnsweredTheLauncherPageShowsTheErrorAndRetryBootsAgain)
{
    auto const& c = GetParam();
    boot_on(install_leaving("1.0.0"));
    pid_t pid = engine_pid();
    ASSERT_GT(pid, 0);
    // Clearing the capture and counting the statuses here leaves only what follows the signal to
    // be checked, not the boot's own records.
    log.clear();
    size_t before = statuses().size();

    // SIGKILL should read "signal: 9 (SIGKILL)"; SIGUSR2 runs the wrapper's handler, which exits
    // with 3, giving "exit status: 3".
    ASSERT_EQ(::kill(pid, c.signal), 0);
    ASSERT_TRUE(headless::wait_for([] { return startup::launcher_status().phase == Phase::Error; }, 60s))
        << "no error status after the engine ended";
    // The window goes back to the launcher page once the status is out.
    ASSERT_TRUE(headless::wait_for([] { return headless::window("main")->page == shell::PageAddress::app("index.html"); }))
        << "the window still shows the engine's address";

    auto status = startup::launcher_status();
    EXPECT_EQ(status.message, "Quenmark couldn't start");
    EXPECT_EQ(status.progress, std::nullopt);
    // The exit description, a blank line, then the log tail; for SIGUSR2 it begins "Quenmark
    // server exited (exit status: 3).".
    EXPECT_EQ(status.detail, fmt::format("Quenmark server exited ({}).\n\n{}", c.status, api_bridge::log_tail(server_log())));
    EXPECT_NE(status.detail->find("(full log: " + server_log().string() + ")"), std::string::npos) << *status.detail;
    EXPECT_EQ(statuses().size(), before + 1) << "one status, and the pages were sent it";
    EXPECT_TRUE(log.contains(Level::Warn, api_bridge::LOG_TARGET,
                             fmt::format("Quenmark server v1.0.0 (pid {}) exited unexpectedly ({})", pid, c.status)));
    // This looks in /proc, so an engine that ended but was not reaped still fails.
    EXPECT_TRUE(no_such_process(pid)) << "the engine was left a zombie";
    EXPECT_EQ(engine_pid(), -1);
    EXPECT_TRUE(headless::running()) << "the launcher goes on";

    // The launcher page's Retry boots again and shows the engine.
    auto retried = call_from_launcher("launcher_retry");
    // The reply must have come within the call's wait and be a success.
    ASSERT_TRUE(retried && *retried);
    ASSERT_TRUE(wait_for_phase(Phase::Ready));
    ASSERT_TRUE(wait_for_quiet());
    EXPECT_EQ(running_engine_version(), "1.0.0");
    // After Ready the window shows the engine's page as an external address, served by a new
    // process.
    EXPECT_EQ(headless::window("main")->page, shell::PageAddress::external(startup::engine_page_url()));
    EXPECT_NE(engine_pid(), pid);
}

// Each instance is named after its case, so the runs are Cases/EngineEnds.<test>/Killed and
// /LeavesByItself.
INSTANTIATE_TEST_SUITE_P(Cases, EngineEnds,
                         ::testing::Values(EndCase { "Killed", SIGKILL, "signal: 9 (SIGKILL)" },
                                           EndCase { "LeavesByItself", SIGUSR2, "exit status: 3" }),
                         [](auto const& info) { return std::string(info.param.name); });

// Every stop the launcher makes itself: none is taken for an engine that ended by itself.
struct StopCase {
    char const* name;
    // Performs the stop on the fixture; an ASSERT in it ends only the lambda.
    std::function<void(EngineExit&)> act;
    // Passed to the watcher wait: 0 after Quit, 1 when a new engine replaced the first.
    int engines_left;
};
void PrintTo(StopCase const& c, std::ostream* out) { *out << c.name; }

class LauncherStops : public EngineExit, public ::testing::WithParamInterface<StopCase> { };

TEST_P(LauncherStops, ShowNoErrorAndLogNoWarning)
{
    auto const& c = GetParam();
    boot_on(install_bundle("1.0.0"));
    pid_t pid = engine_pid();
    c.act(*this);
    EXPECT_TRUE(no_such_process(pid)) << "the first engine still runs";
    // The first engine's watcher must finish before the status and log checks below, or its report
    // could arrive after them.
    ASSERT_TRUE(api_bridge::testing::wait_for_watchers(30s, c.engines_left)) << "the first engine's watcher did not end";
    EXPECT_EQ(error_statuses(statuses()), 0u);
    EXPECT_FALSE(has_unexpected_exit_warning(log));
    // After Quit no engine runs, so the window is only checked when one does.
    if (c.engines_left > 0) {
        EXPECT_EQ(headless::window("main")->page.kind, shell::PageAddress::Kind::External);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LauncherStops,
    ::testing::Values(StopCase { "Quit", [](EngineExit& t) { t.quit(); }, 0 },
                      StopCase { "PendingUpdateApplied",
                                 [](EngineExit& t) {
                                     // The pending 2.0.0 replaces the running 1.0.0 engine, a stop
                                     // the launcher makes itself.
                                     t.make_pending(t.install_bundle("2.0.0"));
                                     auto applied = t.call_from_engine("apply_pending_update");
                                     ASSERT_TRUE(applied && *applied) << (applied ? applied->error() : "");
                                     EXPECT_EQ(running_engine_version(), "2.0.0");
                                 },
                                 1 },
                      StopCase { "NewBoot",
                                 [](EngineExit& t) {
                                     // A launcher Retry while 1.0.0 runs boots again, stopping the
                                     // first engine.
                                     auto retried = t.call_from_launcher("launcher_retry");
                                     ASSERT_TRUE(retried && *retried);
                                     ASSERT_TRUE(t.wait_for_phase(Phase::Ready));
                                     ASSERT_TRUE(t.wait_for_quiet());
                                 },
                                 1 }),
    [](auto const& info) { return std::string(info.param.name); });
