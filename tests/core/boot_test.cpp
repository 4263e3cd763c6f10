// The boot sequence as a user meets it: scripted runs of the whole launcher on the headless
// shell with real bundles, the real demo engine on the engine port and the local distribution
// server.
#include "core/fixture.hpp"

#include "api_bridge/api_bridge.hpp"
#include "windows/windows.hpp"

using namespace core_test;
using namespace std::chrono_literals;
using support::log::Level;
using startup::Phase;

namespace {

std::vector<std::string> const ENGINE_ADDRESS { "http://localhost:47241/" };

std::vector<std::string> phases(std::vector<shell::Json> const& statuses)
{
    std::vector<std::string> out;
    for (auto const& s : statuses)
        out.push_back(s["phase"].get<std::string>());
    return out;
}

bool has_warning_starting(support::log::Capture const& log, std::string_view prefix)
{
    for (auto const& r : log.records()) {
        if (r.level == Level::Warn && r.target == startup::LOG_TARGET && r.message.starts_with(prefix))
            return true;
    }
    return false;
}

}

using Boot = LauncherTest;

// The main road: the seed bundle is installed, its engine runs and the main window shows it.
TEST_F(Boot, FirstStartFromTheSeedShowsTheEngine)
{
    add_seed("1.0.0", engine_zip("demo"));
    launch();
    ASSERT_TRUE(wait_for_phase(Phase::Ready));

    EXPECT_EQ(status_messages(), (std::vector<std::string> { "Starting Quenmark\u2026", "Preparing Quenmark 1.0.0\u2026",
                                                             "Verifying and installing\u2026", "Starting Quenmark 1.0.0\u2026",
                                                             "Opening Quenmark\u2026" }));
    auto sent = statuses();
    EXPECT_EQ(phases(sent), (std::vector<std::string> { "starting", "installing", "installing", "starting", "ready" }));
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i]["seq"], i + 1);
        EXPECT_TRUE(sent[i]["progress"].is_null());
        EXPECT_TRUE(sent[i]["detail"].is_null());
    }
    EXPECT_EQ(running_engine_version(), "1.0.0");
    EXPECT_EQ(headless::window("main")->navigations, ENGINE_ADDRESS);
    EXPECT_EQ(active_version(), "1.0.0");

    // The page may ask as well as listen: the reply is the last status sent.
    auto reply = call_from_launcher("launcher_status");
    ASSERT_TRUE(reply && *reply);
    EXPECT_EQ(**reply, sent.back());
    EXPECT_TRUE(log.contains(Level::Info, startup::LOG_TARGET, "resource dir: " + resources.string()));
}

TEST_F(Boot, StartWithAnActiveBundleShowsExactlyThreeStatuses)
{
    make_active(install_bundle("1.4.0"));
    launch();
    ASSERT_TRUE(wait_for_phase(Phase::Ready));
    ASSERT_TRUE(wait_for_quiet());

    EXPECT_EQ(status_messages(),
              (std::vector<std::string> { "Starting Quenmark\u2026", "Starting Quenmark 1.4.0\u2026", "Opening Quenmark\u2026" }));
    EXPECT_EQ(running_engine_version(), "1.4.0");
    EXPECT_EQ(headless::window("main")->navigations, ENGINE_ADDRESS);
    // No resource folder: a warning, and the boot goes on without a seed.
    EXPECT_TRUE(has_warning_starting(log, "resource dir unavailable: "));
    // The post-boot preparation found no manifest: only a warning.
    EXPECT_TRUE(log.contains(Level::Warn, "quenmark_lib::bundle_manager", "update check failed: manifest HTTP 404 Not Found"));
}

TEST_F(Boot, FirstStartWithNothingLocalDownloadsTheEngine)
{
    publish("1.2.0", engine_zip("demo"));
    launch();
    ASSERT_TRUE(wait_for_phase(Phase::Ready));

    EXPECT_TRUE(log.contains(Level::Warn, startup::LOG_TARGET,
                             "no local bundle (no Quenmark engine installed); downloading before launch"));
    auto sent = statuses();
    auto messages = status_messages();
    ASSERT_GE(sent.size(), 6u);
    EXPECT_EQ(messages.front(), "Starting Quenmark\u2026");
    EXPECT_EQ(messages[1], "Checking for updates\u2026");
    EXPECT_EQ(sent[1]["phase"], "checking");
    // One or more download statuses (the archive is far below a mebibyte), then the install.
    size_t last_download = sent.size() - 4;
    for (size_t i = 2; i <= last_download; ++i) {
        EXPECT_EQ(sent[i]["phase"], "downloading");
        EXPECT_EQ(messages[i], "Downloading Quenmark engine\u2026 0 / 0 MB");
        EXPECT_TRUE(sent[i]["progress"].is_number());
    }
    EXPECT_EQ(sent[last_download]["progress"], 1.0);
    EXPECT_EQ(messages[sent.size() - 3], "Verifying and installing\u2026");
    EXPECT_EQ(sent[sent.size() - 3]["phase"], "installing");
    EXPECT_EQ(messages[sent.size() - 2], "Starting Quenmark 1.2.0\u2026");
    EXPECT_EQ(messages.back(), "Opening Quenmark\u2026");
    EXPECT_EQ(running_engine_version(), "1.2.0");
    EXPECT_EQ(active_version(), "1.2.0");
}

TEST_F(Boot, PendingBundleThatFailsItsHealthCheckFallsBackToThePreviousOne)
{
    make_active(install_bundle("1.0.0"));
    make_pending(install_bundle("2.0.0", "exit-at-once"));
    launch();
    ASSERT_TRUE(wait_for_phase(Phase::Ready));
    ASSERT_TRUE(wait_for_quiet());

    EXPECT_TRUE(has_warning_starting(log, "downloaded bundle v2.0.0 failed to start, staying on v1.0.0: "));
    // The page saw the pending version's line; nothing is published for the fallback.
    EXPECT_EQ(status_messages(),
              (std::vector<std::string> { "Starting Quenmark\u2026", "Starting Quenmark 2.0.0\u2026", "Opening Quenmark\u2026" }));
    EXPECT_EQ(active_version(), "1.0.0");
    EXPECT_EQ(pending_version(), "2.0.0");
    EXPECT_EQ(running_engine_version(), "1.0.0");
    EXPECT_EQ(headless::window("main")->navigations, ENGINE_ADDRESS);
    // The post-boot work announces the bundle that still waits.
    EXPECT_EQ(headless::events(startup::UPDATE_READY_EVENT),
              (std::vector<headless::EmittedEvent> { { startup::UPDATE_READY_EVENT, { { "version", "2.0.0" } }, std::nullopt } }));
}

// When the failed bundle cannot be put back as pending, the previous one must still become
// active and run: otherwise every later start would fail with nothing to fall back to.
TEST_F(Boot, PendingBundleThatCannotBeKeptPendingStillFallsBack)
{
    make_active(install_bundle("1.0.0"));
    make_pending(install_pending_blocker("2.0.0"));
    launch();
    ASSERT_TRUE(wait_for_phase(Phase::Ready));
    ASSERT_TRUE(wait_for_quiet());

    EXPECT_TRUE(fs::is_directory(data_dir / "pending.json")) << "the engine did not block the pending pointer";
    EXPECT_TRUE(has_warning_starting(log, "downloaded bundle v2.0.0 failed to start, staying on v1.0.0: "));
    EXPECT_TRUE(has_warning_starting(log, "could not keep bundle v2.0.0 pending: "));
    EXPECT_EQ(active_version(), "1.0.0");
    EXPECT_EQ(running_engine_version(), "1.0.0");
    EXPECT_EQ(headless::window("main")->navigations, ENGINE_ADDRESS);
    EXPECT_EQ(startup::launcher_status().message, "Opening Quenmark\u2026");
}

TEST_F(Boot, FailedBootShowsTheErrorAndRetryContinuesTheSequence)
{
    launch();  // nothing local, nothing on the server
    ASSERT_TRUE(wait_for_phase(Phase::Error));
    auto failed = startup::launcher_status();
    EXPECT_EQ(failed.message, "Quenmark couldn't start");
    ASSERT_TRUE(failed.detail);
    EXPECT_TRUE(failed.detail->starts_with("Couldn't download the Quenmark engine: ")) << *failed.detail;
    EXPECT_FALSE(failed.progress);
    EXPECT_TRUE(log.contains(Level::Error, startup::LOG_TARGET, "startup failed: " + *failed.detail));
    EXPECT_TRUE(headless::window("main")->navigations.empty());

    publish("1.0.0", engine_zip("demo"));
    auto retried = call_from_launcher("launcher_retry");
    ASSERT_TRUE(retried && *retried);
    EXPECT_EQ(**retried, nullptr);
    ASSERT_TRUE(wait_for_phase(Phase::Ready));

    auto sent = statuses();
    for (size_t i = 0; i < sent.size(); ++i)
        EXPECT_EQ(sent[i]["seq"], i + 1) << "statuses keep counting across boots";
    auto error_at = std::find_if(sent.begin(), sent.end(), [](auto const& s) { return s["phase"] == "error"; });
    ASSERT_NE(error_at, sent.end());
    EXPECT_EQ((*(error_at + 1))["message"], "Starting Quenmark\u2026");
    EXPECT_EQ(running_engine_version(), "1.0.0");
}

TEST_F(Boot, RetryAndEngineUpdateWhileABootRunsAreRefused)
{
    server->rule({ .path = "/manifest.json", .hold = true });
    publish("1.0.0", engine_zip("demo"));
    launch();
    ASSERT_TRUE(headless::wait_for([&] { return server->held("/manifest.json") == 1; }));

    auto retried = call_from_launcher("launcher_retry");
    ASSERT_TRUE(retried && *retried);
    EXPECT_EQ(**retried, nullptr);
    auto applied = call_from_launcher("apply_pending_update");
    ASSERT_TRUE(applied && !*applied);
    EXPECT_EQ(applied->error(), "Quenmark is busy. Try again in a moment.");
    EXPECT_TRUE(startup::testing::booting()) << "a busy answer leaves the boot's flag alone";

    // Focus during a boot neither checks nor records a time.
    ASSERT_TRUE(headless::focus_window("main"));
    {
        std::lock_guard lock(startup::testing::last_foreground_check().mutex);
        EXPECT_FALSE(startup::testing::last_foreground_check().time);
    }

    server->clear_rules();
    EXPECT_EQ(server->release("/manifest.json"), 1);
    ASSERT_TRUE(wait_for_phase(Phase::Ready));
    ASSERT_TRUE(wait_for_quiet());
    auto messages = status_messages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "Starting Quenmark\u2026"), 1) << "only one boot ran";
    EXPECT_EQ(running_engine_version(), "1.0.0");
    // The successful boot recorded the foreground-check time.
    std::lock_guard lock(startup::testing::last_foreground_check().mutex);
    EXPECT_TRUE(startup::testing::last_foreground_check().time);
}

TEST_F(Boot, RetryAfterASuccessfulBootStartsTheEngineAnew)
{
    make_active(install_bundle("1.0.0"));
    launch();
    ASSERT_TRUE(wait_for_phase(Phase::Ready));
    ASSERT_TRUE(wait_for_quiet());
    auto first_pid = api_bridge::testing::engine_pid();
    ASSERT_TRUE(first_pid);

    auto retried = call_from_launcher("launcher_retry");
    ASSERT_TRUE(retried && *retried);
    ASSERT_TRUE(headless::wait_for([&] { return statuses().size() == 6 && !startup::testing::booting(); }, 120s));
    ASSERT_TRUE(wait_for_quiet());

    EXPECT_EQ(status_messages(),
              (std::vector<std::string> { "Starting Quenmark\u2026", "Starting Quenmark 1.0.0\u2026", "Opening Quenmark\u2026",
                                          "Starting Quenmark\u2026", "Starting Quenmark 1.0.0\u2026", "Opening Quenmark\u2026" }));
    EXPECT_EQ(headless::window("main")->navigations, (std::vector<std::string> { ENGINE_ADDRESS[0], ENGINE_ADDRESS[0] }));
    auto second_pid = api_bridge::testing::engine_pid();
    ASSERT_TRUE(second_pid);
    EXPECT_NE(*first_pid, *second_pid);
    EXPECT_EQ(running_engine_version(), "1.0.0");
}

TEST_F(Boot, MainWindowThatCannotOpenLeavesTheLauncherRunning)
{
    make_active(install_bundle("1.0.0"));
    headless::set_failure(headless::Op::BuildWindow, "no display");
    start_launcher();
    ASSERT_TRUE(wait_for_phase(Phase::Error));
    EXPECT_TRUE(log.contains(Level::Error, "quenmark_lib", "failed to open main window: create main window: no display"));
    EXPECT_EQ(startup::launcher_status().detail, "main window is not open");
    EXPECT_TRUE(headless::tray("quenmark-tray").has_value());
    // The engine started before the navigation failed, and keeps running.
    EXPECT_EQ(running_engine_version(), "1.0.0");
}
