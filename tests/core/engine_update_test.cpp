// After the boot: the foreground engine check with its 300-second rule (on a test clock), and
// applying a pending engine update from an engine page, with its rollback.
#include "core/fixture.hpp"

#include "api_bridge/api_bridge.hpp"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <future>
#include <mutex>
#include <sys/wait.h>

using namespace core_test;
using namespace std::chrono_literals;
using support::log::Level;
using startup::Phase;

namespace {

class EngineUpdate : public LauncherTest {
protected:
    void SetUp() override
    {
        LauncherTest::SetUp();
        startup::testing::set_clock([this] {
            // The time lock is held only to compare or store: the clock is read before it.
            bool free = std::async(std::launch::async, [] {
                            std::unique_lock lock(startup::testing::last_foreground_check().mutex, std::try_to_lock);
                            return lock.owns_lock();
                        }).get();
            if (!free)
                clock_read_under_time_lock = true;
            return now.load();
        });
    }

    void TearDown() override
    {
        EXPECT_FALSE(clock_read_under_time_lock) << "the clock was read while the time lock was held";
        LauncherTest::TearDown();
    }

    // Boots on an active bundle 1.0.0 and waits until the post-boot work is over.
    void boot_on_1_0_0()
    {
        make_active(install_bundle("1.0.0"));
        launch();
        ASSERT_TRUE(wait_for_phase(Phase::Ready));
        ASSERT_TRUE(wait_for_quiet());
        ASSERT_EQ(running_engine_version(), "1.0.0");
    }

    std::optional<std::chrono::nanoseconds> last_check()
    {
        std::lock_guard lock(startup::testing::last_foreground_check().mutex);
        return startup::testing::last_foreground_check().time;
    }

    void focus()
    {
        ASSERT_TRUE(headless::blur_window("main"));
        ASSERT_TRUE(headless::focus_window("main"));
    }

    size_t update_checks() { return server->requests_for("/update-check").size(); }

    std::atomic<std::chrono::nanoseconds> now { std::chrono::hours(1000) };
    std::atomic<bool> clock_read_under_time_lock { false };
};

}

TEST_F(EngineUpdate, ForegroundCheckWaitsThreeHundredWholeSecondsAfterTheBoot)
{
    boot_on_1_0_0();
    auto booted_at = last_check();
    ASSERT_EQ(booted_at, now.load()) << "a successful boot records the time";
    server->rule({ .path = "/update-check", .body = R"({"update": false, "version": null})" });

    now = *booted_at + 299'900ms;  // 299 whole seconds
    focus();
    EXPECT_EQ(last_check(), booted_at);
    EXPECT_FALSE(startup::testing::checking());
    ASSERT_TRUE(wait_for_quiet());
    EXPECT_EQ(update_checks(), 0u);

    now = *booted_at + 300s;
    focus();
    EXPECT_EQ(last_check(), now.load());
    ASSERT_TRUE(wait_for_quiet());
    ASSERT_EQ(update_checks(), 1u);
    auto query = server->requests_for("/update-check")[0].query;
    EXPECT_EQ(query, "version=1.0.0&platform=linux&app=1.0.0");
    EXPECT_FALSE(startup::testing::checking());

    // A focus loss does nothing; another gain within 300 s of the last attempt does nothing.
    ASSERT_TRUE(headless::blur_window("main"));
    now = *booted_at + 500s;
    ASSERT_TRUE(headless::focus_window("main"));
    ASSERT_TRUE(wait_for_quiet());
    EXPECT_EQ(update_checks(), 1u);
    EXPECT_EQ(last_check(), *booted_at + 300s);
}

TEST_F(EngineUpdate, ForegroundCheckPreparesANewReleaseAndAnnouncesIt)
{
    boot_on_1_0_0();
    publish("2.0.0", engine_zip("demo"));
    server->rule({ .path = "/update-check", .body = R"({"update": true, "version": "2.0.0"})" });

    now = now.load() + 301s;
    focus();
    ASSERT_TRUE(wait_for_quiet());
    EXPECT_TRUE(log.contains(Level::Info, startup::LOG_TARGET, "foreground check: a new release is out; downloading"));
    EXPECT_EQ(pending_version(), "2.0.0");
    EXPECT_EQ(headless::events(startup::UPDATE_READY_EVENT),
              (std::vector<headless::EmittedEvent> { { startup::UPDATE_READY_EVENT, { { "version", "2.0.0" } }, std::nullopt } }));
    // The engine page learns it and applies it.
    auto pending = call_from_engine("pending_update");
    ASSERT_TRUE(pending && *pending);
    EXPECT_EQ(**pending, "2.0.0");
}

TEST_F(EngineUpdate, ForegroundCheckStillRunningRecordsTheAttemptButStartsNoSecondOne)
{
    boot_on_1_0_0();
    server->rule({ .path = "/update-check", .hold = true });
    auto first = now.load() + 300s;
    now = first;
    focus();
    ASSERT_TRUE(headless::wait_for([&] { return server->held("/update-check") == 1; }));
    EXPECT_TRUE(startup::testing::checking());

    now = first + 300s;
    focus();
    EXPECT_EQ(last_check(), first + 300s);
    EXPECT_EQ(server->release("/update-check"), 1);
    ASSERT_TRUE(wait_for_quiet());
    EXPECT_EQ(update_checks(), 1u);
    EXPECT_FALSE(startup::testing::checking());
}

TEST_F(EngineUpdate, FailedForegroundCheckIsOnlyAWarning)
{
    boot_on_1_0_0();
    server->rule({ .path = "/update-check", .status = 500, .body = "broken" });
    now = now.load() + 300s;
    focus();
    ASSERT_TRUE(wait_for_quiet());
    EXPECT_TRUE(log.contains(Level::Warn, startup::LOG_TARGET, "update check HTTP 500 Internal Server Error"));
    EXPECT_FALSE(startup::testing::checking());
    EXPECT_EQ(running_engine_version(), "1.0.0");
}

TEST_F(EngineUpdate, ApplyingAPendingBundleSwitchesEnginesAndReloads)
{
    boot_on_1_0_0();
    make_pending(install_bundle("2.0.0"));

    auto applied = call_from_engine("apply_pending_update");
    ASSERT_TRUE(applied && *applied) << (applied && !*applied ? applied->error() : "");
    EXPECT_EQ(**applied, nullptr);
    EXPECT_EQ(running_engine_version(), "2.0.0");
    EXPECT_EQ(active_version(), "2.0.0");
    EXPECT_EQ(pending_version(), std::nullopt);
    EXPECT_EQ(headless::window("main")->reloads, 1);
    EXPECT_FALSE(fs::exists(data_dir / "bundles" / "v1.0.0")) << "the old bundle is pruned";
    EXPECT_FALSE(startup::testing::booting());
}

TEST_F(EngineUpdate, ApplyingWithNothingPendingAnswersWhy)
{
    boot_on_1_0_0();
    auto applied = call_from_engine("apply_pending_update");
    ASSERT_TRUE(applied && !*applied);
    EXPECT_EQ(applied->error(), "No update is ready to refresh.");
    EXPECT_FALSE(startup::testing::booting());
    EXPECT_EQ(running_engine_version(), "1.0.0");
    EXPECT_EQ(headless::window("main")->reloads, 0);
}

TEST_F(EngineUpdate, ApplyingABundleThatFailsRollsBackToThePreviousOne)
{
    boot_on_1_0_0();
    make_pending(install_bundle("2.0.0", "exit-at-once"));

    auto applied = call_from_engine("apply_pending_update");
    ASSERT_TRUE(applied && !*applied);
    std::string const& answer = applied->error();
    std::string const tail = "\n\nQuenmark 1.0.0 is still running.";
    ASSERT_TRUE(answer.ends_with(tail)) << answer;
    EXPECT_FALSE(answer.substr(0, answer.size() - tail.size()).empty()) << "the start error comes first";
    EXPECT_EQ(running_engine_version(), "1.0.0");
    EXPECT_EQ(active_version(), "1.0.0");
    EXPECT_EQ(pending_version(), "2.0.0");
    EXPECT_EQ(headless::window("main")->reloads, 0);
    EXPECT_FALSE(startup::testing::booting());
}

TEST_F(EngineUpdate, ApplyingWithNoPreviousBundleAnswersTheStartErrorAlone)
{
    boot_on_1_0_0();
    make_pending(install_bundle("2.0.0", "exit-at-once"));
    fs::remove(data_dir / "active.json");  // the previous bundle cannot be read

    auto applied = call_from_engine("apply_pending_update");
    ASSERT_TRUE(applied && !*applied);
    EXPECT_EQ(applied->error().find("is still running."), std::string::npos) << applied->error();
    EXPECT_EQ(running_engine_version(), std::nullopt) << "no engine server runs";
    EXPECT_EQ(active_version(), "2.0.0");
    EXPECT_FALSE(startup::testing::booting());
}

// Putting the failed bundle back as pending is not needed to go back: when that write fails,
// the previous bundle is still made active and started, and the failure is ignored, not logged.
TEST_F(EngineUpdate, ApplyingABundleThatCannotBeKeptPendingStillRollsBack)
{
    boot_on_1_0_0();
    make_pending(install_pending_blocker("2.0.0"));
    log.clear();

    auto applied = call_from_engine("apply_pending_update");
    ASSERT_TRUE(applied && !*applied);
    EXPECT_TRUE(applied->error().ends_with("\n\nQuenmark 1.0.0 is still running.")) << applied->error();
    EXPECT_TRUE(fs::is_directory(data_dir / "pending.json")) << "the engine did not block the pending pointer";
    for (auto const& r : log.records()) {
        EXPECT_NE(r.target, startup::LOG_TARGET) << "the engine update logs nothing of its own: " << r.message;
        EXPECT_EQ(r.message.find("pending"), std::string::npos) << r.message;
    }
    EXPECT_EQ(active_version(), "1.0.0");
    EXPECT_EQ(running_engine_version(), "1.0.0");
    EXPECT_FALSE(fs::exists(data_dir / "trial.json")) << "the trial is over";
    EXPECT_FALSE(startup::testing::booting());
}

// The window is pointed at the engine address only while the engine we started holds it: an
// engine gone between its answer and the navigation (or the reload after an update) leaves the
// window where it is, with the reason as the error.
TEST_F(EngineUpdate, WindowIsNotSentToAnEngineThatIsGone)
{
    auto kill_engine = [] {
        pid_t pid = api_bridge::testing::engine_pid().value_or(-1);
        ::kill(pid, SIGKILL);
        // Until all of it has ended (and its sockets are closed), leaving the reaping to the
        // launcher.
        siginfo_t info {};
        ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
    };

    boot_on_1_0_0();
    make_pending(install_bundle("2.0.0"));
    api_bridge::testing::set_after_start(kill_engine);
    struct Unhook {
        ~Unhook() { api_bridge::testing::set_after_start(nullptr); }
    } unhook;
    auto applied = call_from_engine("apply_pending_update");
    ASSERT_TRUE(applied && !*applied);
    EXPECT_EQ(applied->error(), "The Quenmark server is not running.");
    EXPECT_EQ(headless::window("main")->reloads, 0);

    auto retried = call_from_launcher("launcher_retry");
    ASSERT_TRUE(retried && *retried);
    ASSERT_TRUE(wait_for_phase(startup::Phase::Error));
    // The boot's refusal, or the watcher's report of the same end, whichever came last.
    auto detail = startup::launcher_status().detail.value_or("");
    EXPECT_TRUE(detail == "The Quenmark server is not running." || detail.starts_with("Quenmark server exited"))
        << detail;
    auto navigations = headless::window("main")->navigations;
    EXPECT_EQ(std::count(navigations.begin(), navigations.end(), startup::engine_page_url()), 1)
        << "only the first boot sent the window to the engine";
}
