// The self-update schedule on a test sleep: its times, one check at a time, the ready state and
// the restart, against the local distribution server's update feed.
#include "app_updater/schedule.hpp"
#include "common/dist_server.hpp"
#include "shell/headless/headless.hpp"
#include "support/log.hpp"
#include "update_service/fixtures.hpp"

#include <algorithm>
#include <condition_variable>
#include <gtest/gtest.h>
#include <iterator>
#include <set>
#include <thread>

namespace headless = shell::headless;
namespace uf = update_fixtures;
using namespace std::chrono_literals;
using support::log::Level;

namespace {

// The log target under which the app updater's records are expected.
constexpr char TARGET[] = "quenmark_lib::app_updater";

// The ids of the process's threads.
std::set<std::string> thread_ids()
{
    // On Linux, /proc/self/task has one entry per thread of the process, named by its thread id,
    // so the set is a snapshot of the threads alive now.
    std::set<std::string> ids;
    for (auto const& entry : std::filesystem::directory_iterator("/proc/self/task"))
        ids.insert(entry.path().filename().string());
    return ids;
}

// Runs the self-update schedule with a fake sleep. Each sleep is recorded and blocks until pass()
// releases it or TearDown closes it, so the test decides when every check happens.
class Schedule : public ::testing::Test {
protected:
    // One recorded sleep. records_before lets a test prove that a log record was written before
    // that sleep began.
    struct Sleep {
        long seconds;
        size_t records_before;  // log records written before the sleep began
    };

    void SetUp() override
    {
        // Resets shared shell and updater state first, so that events, the ready version and the
        // started flag left by an earlier test cannot leak in.
        headless::reset();
        app_updater::testing::reset();
        server = std::make_unique<test_common::DistServer>(tmp.path() / "dist");
        prefix = tmp.path() / "install" / "Quenmark";
        uf::make_install(prefix, "1.0.0");
        keys = uf::dev_key_pair();
        auto feed = server->url("/updater/latest.json");
        // The lambda captures this and reads prefix when the service is built.
        app_updater::testing::set_service([feed, this](update_service::Builder& b) {
            b.config["endpoints"] = { feed };
            b.install_dir = prefix;
        });
        // The fake sleep converts the delay to whole seconds, truncating so that 8,500 ms becomes
        // 8. It notifies waiters, then blocks. It answers false once closing is set, or true after
        // using up one pass, so each pass() releases one sleep.
        app_updater::testing::set_sleep([this](std::chrono::milliseconds d) {
            std::unique_lock lock(mutex);
            sleeps.push_back({ static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(d).count()),
                               log.records().size() });
            changed.notify_all();
            changed.wait(lock, [&] { return closing || passes > 0; });
            if (closing)
                return false;
            --passes;
            return true;
        });

        shell::Context context;
        context.version = "1.0.0";
        // The compiled-in endpoint uses the reserved .invalid domain, which cannot resolve. Checks
        // reach the local server only through the endpoints that set_service writes.
        context.plugins = { { "updater", { { "endpoints", { "https://dist.invalid/updater/latest.json" } }, { "pubkey", keys.pub_base64 } } } };
        auto built = shell::build(shell::Builder {}, context);
        ASSERT_TRUE(built) << built.error();
        app = *built;
    }

    // Closing is set under the lock and then signalled, so a schedule blocked in the fake sleep
    // wakes and is answered false. The hooks are cleared only after the schedule thread has ended.
    void TearDown() override
    {
        {
            std::lock_guard lock(mutex);
            closing = true;
        }
        changed.notify_all();
        EXPECT_TRUE(app_updater::testing::wait_for_schedule(60s));
        app_updater::testing::set_sleep(nullptr);
        app_updater::testing::set_service(nullptr);
        app_updater::testing::set_executable(std::nullopt);
        app_updater::testing::reset();
        headless::reset();
    }

    // One pass releases exactly one sleep, whichever is blocked next.
    void pass()
    {
        {
            std::lock_guard lock(mutex);
            ++passes;
        }
        changed.notify_all();
    }

    // Waits up to 60 s for at least n sleeps and returns a copy of all of them. On timeout it
    // records a failure and returns what was recorded so far.
    std::vector<Sleep> wait_for_sleeps(size_t n)
    {
        std::unique_lock lock(mutex);
        EXPECT_TRUE(changed.wait_for(lock, 60s, [&] { return sleeps.size() >= n; })) << "waiting for sleep " << n;
        return sleeps;
    }

    // A feed offering `version`, its package signed with the development key.
    void offer(std::string const& version)
    {
        std::string package = uf::make_tar_gz(uf::launcher_entries(version));
        uf::write_file(tmp.path() / "q.tar.gz", package);
        server->put_file("packages/q.tar.gz", package);
        // Signs the package file together with a trusted comment that names the same version the
        // feed announces, with "v" added.
        auto signature = uf::base64(uf::sign(keys, tmp.path() / "q.tar.gz", "timestamp:1\tfile:q.tar.gz\tversion:" + version));
        server->put_file("updater/latest.json", nlohmann::json { { "version", "v" + version },
                                                                 { "url", server->url("/packages/q.tar.gz") },
                                                                 { "signature", signature } }
                                                    .dump());
    }

    // The number of times the feed was requested since the server started or last forgot its
    // requests.
    size_t feed_requests() { return server->requests_for("/updater/latest.json").size(); }

    // Members are destroyed in reverse order, so the app goes first and the temporary folder last,
    // after the server that serves from it.
    uf::TempDir tmp;
    std::unique_ptr<test_common::DistServer> server;
    std::filesystem::path prefix;
    uf::KeyPair keys;
    support::log::Capture log;
    std::optional<shell::App> app;

    // The mutex guards sleeps, passes and closing. `changed` wakes both the fake sleep and the
    // test's waits.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Sleep> sleeps;
    int passes { 0 };
    bool closing { false };
};

}

// The feed answers 500. The first sleep is 8 s; after each check, failed or not, the next sleep is
// 86,400 s. The failure is logged before that next sleep starts.
TEST_F(Schedule, FirstCheckAfterEightSecondsThenADayAfterEachCheckHasEnded)
{
    // A 500 from the feed makes every check fail.
    server->rule({ .path = "/updater/latest.json", .status = 500, .body = "down" });
    app_updater::spawn_schedule(*app);
    auto s = wait_for_sleeps(1);
    EXPECT_EQ(s[0].seconds, 8);
    EXPECT_EQ(feed_requests(), 0u) << "nothing is checked before the first sleep ends";

    pass();
    s = wait_for_sleeps(2);
    EXPECT_EQ(s[1].seconds, 86'400);
    EXPECT_EQ(feed_requests(), 1u);
    // The day is counted from the end of the check: its failure was logged before the sleep.
    auto records = log.records();
    auto failed = std::find_if(records.begin(), records.end(), [](auto const& r) {
        return r.level == Level::Warn && r.target == TARGET && r.message.starts_with("launcher update failed: update check: ");
    });
    ASSERT_NE(failed, records.end());
    // The failure's index in the log is below the count taken when the second sleep began, so it
    // was logged before that sleep started.
    EXPECT_LT(size_t(failed - records.begin()), s[1].records_before);

    pass();
    s = wait_for_sleeps(3);
    EXPECT_EQ(s[2].seconds, 86'400);
    // Two requests after two passes: the failed check was retried after the full day's sleep, not
    // sooner.
    EXPECT_EQ(feed_requests(), 2u) << "a failed check is tried again the next day";
    EXPECT_FALSE(app_updater::testing::checking());
}

// A second spawn must start no thread and no second sleeping schedule.
TEST_F(Schedule, OnlyTheFirstSpawnStartsASchedule)
{
    // A sanitizer starts a thread of its own along with the first new one; that happens here.
    std::thread([] {}).join();
    // The snapshot is taken after the throwaway thread above, so any helper thread it caused is
    // already counted.
    auto before = thread_ids();
    app_updater::spawn_schedule(*app);
    app_updater::spawn_schedule(*app);
    // A spawned thread exists once its spawn has returned, and stays in the first sleep.
    auto after = thread_ids();
    std::vector<std::string> started;
    // Both sets are ordered, so the difference is the list of thread ids that appeared across the
    // two spawns.
    std::ranges::set_difference(after, before, std::back_inserter(started));
    EXPECT_EQ(started.size(), 1u) << "threads started by the two spawns";
    wait_for_sleeps(1);
    // With the lock held, the count cannot change under the check. One sleep means only one
    // schedule is running.
    std::lock_guard lock(mutex);
    EXPECT_EQ(sleeps.size(), 1u);
    EXPECT_TRUE(app_updater::testing::started());
}

// A feed offering the running version 1.0.0 changes nothing: no ready version, no event, and the
// install stays at 1.0.0.
TEST_F(Schedule, UpToDateLauncherIsLoggedAndNothingWaits)
{
    offer("1.0.0");
    app_updater::spawn_schedule(*app);
    wait_for_sleeps(1);
    pass();
    wait_for_sleeps(2);
    EXPECT_TRUE(log.contains(Level::Info, TARGET, "launcher is up to date"));
    EXPECT_EQ(app_updater::ready_version(), std::nullopt);
    EXPECT_TRUE(headless::events(app_updater::APP_UPDATE_READY_EVENT).empty());
    EXPECT_EQ(uf::installed_version(prefix), "1.0.0");
}

// After 1.0.1 is installed, a newer 1.0.2 on the feed is never fetched, by the schedule or by
// check_now, and the ready version stays 1.0.1.
TEST_F(Schedule, InstalledUpdateWaitsAndStopsFurtherChecks)
{
    offer("1.0.1");
    app_updater::spawn_schedule(*app);
    wait_for_sleeps(1);
    EXPECT_EQ(app_updater::ready_version(), std::nullopt);
    pass();
    wait_for_sleeps(2);
    EXPECT_EQ(app_updater::ready_version(), "1.0.1");
    EXPECT_EQ(uf::installed_version(prefix), "1.0.1");
    auto events = headless::events(app_updater::APP_UPDATE_READY_EVENT);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload, nlohmann::json({ { "version", "1.0.1" } }));
    EXPECT_EQ(events[0].payload.size(), 1u);

    // The feed now offers 1.0.2 and the request log is cleared, so any later check would show as a
    // request.
    offer("1.0.2");
    server->forget_requests();
    pass();
    wait_for_sleeps(3);
    // A direct check after an install in this process also requests nothing.
    app_updater::check_now(*app);
    EXPECT_EQ(feed_requests(), 0u) << "no check after an installation in this process";
    EXPECT_EQ(app_updater::ready_version(), "1.0.1");
}

// While hold_check keeps a check in progress, check_now returns without contacting the feed.
TEST_F(Schedule, CheckIsSkippedWhileAnotherRuns)
{
    auto running = app_updater::testing::hold_check();
    ASSERT_TRUE(running);
    app_updater::check_now(*app);
    EXPECT_EQ(feed_requests(), 0u);
}

// With no installed update waiting, restart answers this exact error and starts nothing.
TEST_F(Schedule, RestartNeedsAWaitingUpdate)
{
    auto answer = app_updater::restart_to_update(*app);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "No app update is waiting.");
    EXPECT_EQ(headless::restarted_to(), std::nullopt);
}

// Restart starts the executable set for it, and refuses one that cannot run before stopping
// anything.
TEST_F(Schedule, RestartExecsTheInstalledExecutableNotTheRunningOnesLink)
{
    offer("1.0.1");
    app_updater::spawn_schedule(*app);
    wait_for_sleeps(1);
    pass();
    wait_for_sleeps(2);
    ASSERT_EQ(app_updater::ready_version(), "1.0.1");

    // An executable that cannot run is refused before anything is stopped.
    app_updater::testing::set_executable(prefix / "bin" / "missing");
    auto refused = app_updater::restart_to_update(*app);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("restart " + (prefix / "bin" / "missing").string() + ": ")) << refused.error();
    EXPECT_EQ(headless::restarted_to(), std::nullopt);

    app_updater::testing::set_executable(prefix / "bin" / "Quenmark");
    EXPECT_TRUE(app_updater::restart_to_update(*app));
    EXPECT_EQ(headless::restarted_to(), prefix / "bin" / "Quenmark");
}

// launch_executable names the same file as /proc/self/exe and returns the same value on a second
// call.
TEST(LaunchExecutable, IsFixedAtTheFirstCall)
{
    auto first = app_updater::launch_executable();
    ASSERT_TRUE(first);
    EXPECT_TRUE(std::filesystem::equivalent(*first, "/proc/self/exe"));
    EXPECT_EQ(app_updater::launch_executable(), first);
}

// The serialized payload is exactly one object with a "version" key.
TEST(AppUpdateReady, PayloadIsAnObjectWithTheVersionAlone)
{
    EXPECT_EQ(app_updater::to_json(app_updater::AppUpdateReady { "1.0.1" }).dump(), R"({"version":"1.0.1"})");
}
