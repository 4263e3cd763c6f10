// A launcher killed while it tries a new engine bundle: a child launcher (core_trial_child) is
// killed right after each change of a state file during a boot or an engine update, and the
// next launcher, started on what it left, must run a working engine.
#include "core/fixture.hpp"

#include "bundle_manager/trial.hpp"

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

using namespace core_test;
using namespace std::chrono_literals;
using support::log::Level;
using startup::Phase;

namespace {

enum class Road { Boot, Apply };

// What the next start finds of the trial the kill interrupted.
enum class Found {
    Nothing,     // no record: the trial had ended
    Unswitched,  // a record from before the switch: the new bundle never ran and is tried now
    Switched,    // a record from after it: back to the previous bundle
};

struct KillCase {
    char const* name;
    Road road;
    char const* engine;          // of the new bundle 2.0.0; the previous one, 1.0.0, is the demo
    int kill_after;              // the n-th change of a state file
    char const* change;          // which change that is
    char const* running;         // the version the next launcher runs
    char const* pending;         // and the one left pending ("" for none)
    Found found;
};

// The changes, in order: the trial recorded, the switch, then either the record removed after
// the health check, or the failed bundle back as pending, the record marked as switched, the
// previous one active, the record removed.
KillCase const CASES[] = {
    { "BootRecorded", Road::Boot, "exit-at-once", 1, "trial.json written", "1.0.0", "2.0.0", Found::Unswitched },
    { "BootRecordedHealthy", Road::Boot, "demo", 1, "trial.json written", "2.0.0", "", Found::Unswitched },
    { "BootSwitched", Road::Boot, "exit-at-once", 2, "active.json written", "1.0.0", "2.0.0", Found::Switched },
    { "BootPendingCleared", Road::Boot, "exit-at-once", 3, "pending.json removed", "1.0.0", "2.0.0", Found::Switched },
    { "BootFailedKeptPending", Road::Boot, "exit-at-once", 4, "pending.json written", "1.0.0", "2.0.0", Found::Switched },
    { "BootFailedMarked", Road::Boot, "exit-at-once", 5, "trial.json written", "1.0.0", "2.0.0", Found::Switched },
    // The pointers are as before the switch again; the record's mark says that 2.0.0 ran.
    { "BootFailedRestored", Road::Boot, "exit-at-once", 6, "active.json written", "1.0.0", "2.0.0", Found::Switched },
    { "BootFailedFinished", Road::Boot, "exit-at-once", 7, "trial.json removed", "1.0.0", "2.0.0", Found::Nothing },
    { "BootWaitingForHealth", Road::Boot, "demo", 3, "pending.json removed", "1.0.0", "2.0.0", Found::Switched },
    { "BootPassed", Road::Boot, "demo", 4, "trial.json removed", "2.0.0", "", Found::Nothing },
    { "ApplyRecorded", Road::Apply, "exit-at-once", 1, "trial.json written", "1.0.0", "2.0.0", Found::Unswitched },
    { "ApplyRecordedHealthy", Road::Apply, "demo", 1, "trial.json written", "2.0.0", "", Found::Unswitched },
    { "ApplySwitched", Road::Apply, "exit-at-once", 2, "active.json written", "1.0.0", "2.0.0", Found::Switched },
    { "ApplyPendingCleared", Road::Apply, "exit-at-once", 3, "pending.json removed", "1.0.0", "2.0.0", Found::Switched },
    { "ApplyFailedKeptPending", Road::Apply, "exit-at-once", 4, "pending.json written", "1.0.0", "2.0.0", Found::Switched },
    { "ApplyFailedMarked", Road::Apply, "exit-at-once", 5, "trial.json written", "1.0.0", "2.0.0", Found::Switched },
    { "ApplyFailedRestored", Road::Apply, "exit-at-once", 6, "active.json written", "1.0.0", "2.0.0", Found::Switched },
    { "ApplyFailedFinished", Road::Apply, "exit-at-once", 7, "trial.json removed", "1.0.0", "2.0.0", Found::Nothing },
    { "ApplyWaitingForHealth", Road::Apply, "demo", 3, "pending.json removed", "1.0.0", "2.0.0", Found::Switched },
    { "ApplyPassed", Road::Apply, "demo", 4, "trial.json removed", "2.0.0", "", Found::Nothing },
};

void PrintTo(KillCase const& c, std::ostream* out)
{
    *out << c.name;
}

class KilledTrial : public LauncherTest, public ::testing::WithParamInterface<KillCase> {
protected:
    // Runs the child launcher to its kill; its answer is the change it died at.
    std::string run_child()
    {
        auto const& c = GetParam();
        auto report = tmp.path() / "killed-at";
        auto child_runtime = tmp.path() / "child-runtime";
        fs::create_directories(child_runtime);
        fs::permissions(child_runtime, fs::perms::owner_all);
        std::string n = std::to_string(c.kill_after);
        std::vector<char const*> args { CORE_TRIAL_CHILD, data_dir.c_str(), c.road == Road::Boot ? "boot" : "apply",
                                        n.c_str(), report.c_str() };
        std::string engine = (source_dir() / "tools/engines" / c.engine).string();
        if (c.road == Road::Apply) {
            args.push_back("2.0.0");
            args.push_back(engine.c_str());
        }
        args.push_back(nullptr);
        // Its own single-instance socket: a killed launcher leaves it behind.
        std::string runtime_var = "XDG_RUNTIME_DIR=" + child_runtime.string();
        std::vector<char const*> env;
        for (char** e = environ; *e; ++e) {
            if (!std::string_view(*e).starts_with("XDG_RUNTIME_DIR="))
                env.push_back(*e);
        }
        env.push_back(runtime_var.c_str());
        env.push_back(nullptr);
        pid_t pid = ::fork();
        if (pid == 0) {
            ::execve(args[0], const_cast<char**>(args.data()), const_cast<char**>(env.data()));
            ::_exit(127);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << "the child launcher was not killed (status " << status << ")";
        return read_text(report);
    }
};

}

TEST_P(KilledTrial, NextStartRunsAWorkingEngine)
{
    auto const& c = GetParam();
    auto previous = install_bundle("1.0.0");
    make_active(previous);
    // Pending before the boot, or installed by the child once it runs.
    bundle_manager::Bundle next { "2.0.0", data_dir / "bundles" / "v2.0.0" };
    if (c.road == Road::Boot)
        make_pending(install_bundle("2.0.0", c.engine));
    ASSERT_EQ(run_child(), c.change);
    EXPECT_EQ(fs::exists(data_dir / "trial.json"), c.found != Found::Nothing) << "what the kill left";

    launch();
    ASSERT_TRUE(wait_for_phase(Phase::Ready));
    ASSERT_TRUE(wait_for_quiet());
    EXPECT_EQ(running_engine_version(), c.running);
    EXPECT_EQ(active_version(), c.running);
    EXPECT_EQ(pending_version().value_or(""), c.pending);
    EXPECT_FALSE(fs::exists(data_dir / "trial.json"));
    EXPECT_EQ(log.contains(Level::Warn, startup::LOG_TARGET,
                           "downloaded bundle v2.0.0 failed to start, staying on v1.0.0: "
                           "the launcher stopped before the engine answered its health check"),
              c.found == Found::Switched);
    EXPECT_EQ(log.contains(Level::Warn, startup::LOG_TARGET, "an interrupted update to v2.0.0 was not started; trying it now"),
              c.found == Found::Unswitched);
    // Pruning kept the running bundle and the one to try again.
    auto const& running = std::string_view(c.running) == previous.version ? previous : next;
    EXPECT_TRUE(fs::exists(running.path / "server.js"));
    if (*c.pending) {
        EXPECT_TRUE(fs::exists(next.path / "server.js"));
    }
}

INSTANTIATE_TEST_SUITE_P(EachChange, KilledTrial, ::testing::ValuesIn(CASES),
                         [](::testing::TestParamInfo<KillCase> const& info) { return std::string(info.param.name); });
