// The launcher's life on the headless shell: its assembly, closing, quitting, a second
// launch, the page commands behind the permission table, and the restart into an installed
// launcher update.
#include "core/fixture.hpp"

#include "api_bridge/api_bridge.hpp"
#include "app_updater/schedule.hpp"
#include "lib.hpp"
#include "tray/tray.hpp"
#include "update_service/fixtures.hpp"
#include "update_service/install.hpp"
#include "windows/windows.hpp"

#include <algorithm>
#include <csignal>
#include <nlohmann/json.hpp>
#include <sys/wait.h>
#include <unistd.h>

using namespace core_test;
using namespace std::chrono_literals;
using support::log::Level;
using startup::Phase;

namespace {

// Fixture for tests that start the full launcher. LauncherTest supplies the folders, the log
// capture, the update server and the launch and quit helpers used below.
class Lifecycle : public LauncherTest {
protected:
    // Puts an installed engine bundle of `version` in place and boots the launcher onto it. A
    // failed assertion here returns from boot_on only, as gtest assertions do in a void helper;
    // the test is already marked failed.
    void boot_on(std::string const& version)
    {
        // The bundle is made active before launch(), so the boot finds this version and starts its
        // engine instead of fetching one.
        make_active(install_bundle(version));
        launch();
        // Waits for the Ready phase first and then for wait_for_quiet, so each test starts from a
        // settled launcher.
        ASSERT_TRUE(wait_for_phase(Phase::Ready));
        ASSERT_TRUE(wait_for_quiet());
    }
};

// Runs the launcher program a second time, as a user would, and answers its exit status.
int second_launch()
{
    // The child execs the launcher binary. If execv fails it leaves through _exit(127), which
    // skips the destructors and buffer flushing of the copied test process.
    pid_t pid = ::fork();
    if (pid == 0) {
        char const* argv[] = { CORE_SECOND_LAUNCH, "--from-test", nullptr };
        ::execv(argv[0], const_cast<char**>(argv));
        ::_exit(127);
    }
    // The wait blocks until the second launch has ended. A status of 127 therefore means the
    // binary could not be executed at all.
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The result is -1 when a signal ended the child, for example the SIGALRM that
    // second_launch.cpp arms for 60 seconds.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// An install folder of launcher 1.0.0 whose update to 1.0.1 a kill cut off halfway through the
// renames: it holds parts of both and the journal that says how to finish.
void cut_off_update(fs::path const& prefix)
{
    namespace uf = update_fixtures;
    namespace install = update_service::install;
    // The package is the same for every attempt, so it is built once, outside the loop.
    std::string package = uf::make_tar_gz(uf::launcher_entries("1.0.1"));
    // Tries kill points 0, 1, 2, … in turn. Each attempt rebuilds a fresh 1.0.0 install, and the
    // first attempt that leaves a journal and no readable version ends the search.
    for (int kill_at = 0; kill_at < 200; ++kill_at) {
        // The prefix is tmp/install/Quenmark, so this wipes tmp/install, including anything an
        // earlier killed attempt left there.
        fs::remove_all(prefix.parent_path());
        uf::make_install(prefix, "1.0.0");
        // The install runs in a child so that SIGKILL ends only the child, while the parent
        // inspects the folder it left.
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            int steps = 0;
            // Both hooks are set after the fork, so they change only the child's copy of the
            // update service.
            install::testing::set_exchange_unsupported(true);
            // The hook counts calls from 0 and kills at call number kill_at. With kill_at = 0
            // nothing is done before the kill; with kill_at = 2, two steps run and the third is
            // cut off.
            install::testing::set_before_step([&] {
                if (steps++ == kill_at)
                    ::raise(SIGKILL);
            });
            // The child reaches this line only when kill_at is past the last step.
            auto installed = install::install_package(uf::bytes_of(package), prefix);
            ::_exit(installed ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // A normal exit means the install finished before any kill. Every earlier kill point was
        // already tried, so no half-done state remains to be found.
        ASSERT_TRUE(WIFSIGNALED(status)) << "the update ended before any kill left it half done";
        // Half done means the journal exists and no version can be read. Otherwise the kill came
        // too early or too late, and the next point is tried.
        if (fs::exists(install::journal_path(prefix)) && !uf::installed_version(prefix))
            return;
    }
    // Reached only when all 200 kills landed and none left the folder half done.
    FAIL() << "no kill left the update half done";
}

}

// Checks the shell's assembly after a full boot: the builder steps in their exact order, the tray,
// a single main window on the launcher page, and the version and updater configuration handed to
// the shell.
TEST_F(Lifecycle, AssemblyRegistersInOrderAndSetupOpensTheLauncherPage)
{
    boot_on("1.0.0");
    using S = shell::BuilderStep;
    // The vectors are compared element by element, so a reordered step fails the test just as a
    // missing one does.
    EXPECT_EQ(headless::builder_steps(), (std::vector<S> { S::Logging, S::Notification, S::Updater, S::SingleInstance,
                                                           S::WindowEventListener, S::Setup, S::CommandHandler }));
    auto tray = headless::tray(tray::TRAY_ID);
    ASSERT_TRUE(tray);
    EXPECT_EQ(headless::window_labels(), std::vector<std::string> { "main" });
    auto window = headless::window("main");
    EXPECT_EQ(window->settings.page, shell::PageAddress::app("index.html"));
    // The shell received the compiled-in configuration.
    auto app = headless::app();
    EXPECT_EQ(app->package_version(), "1.0.0");
    // Exactly one updater endpoint is configured.
    EXPECT_EQ(app->plugin_config("updater")["endpoints"].size(), 1u);
}

// Closing the main window must only hide it. It saves the moved position, keeps the app and its
// engine running, and a reopen shows the window again.
TEST_F(Lifecycle, ClosingHidesTheWindowAndSavesItsGeometry)
{
    boot_on("1.0.0");
    ASSERT_TRUE(headless::move_window("main", { 120, 80 }));
    ASSERT_TRUE(headless::close_window("main"));

    auto window = headless::window("main");
    ASSERT_TRUE(window) << "the window stays alive";
    EXPECT_FALSE(window->visible);
    auto saved = read_text(data_dir / "window.json");
    // This is a plain substring search, so it depends on the exact text the geometry writer
    // produces: quoted key, colon, one space and a float.
    EXPECT_NE(saved.find("\"x\": 120.0"), std::string::npos) << saved;
    EXPECT_TRUE(headless::running());
    EXPECT_EQ(running_engine_version(), "1.0.0") << "the engine keeps running";

    // Re-activating the application brings it back.
    ASSERT_TRUE(headless::reopen());
    EXPECT_TRUE(headless::window("main")->visible);
}

TEST_F(Lifecycle, QuitSavesTheGeometryThenStopsTheEngine)
{
    boot_on("1.0.0");
    // The file is removed after boot, so its presence after quit proves that quit itself wrote it.
    fs::remove(data_dir / "window.json");
    quit();
    EXPECT_EQ(headless::exit_code(), 0);
    EXPECT_TRUE(fs::exists(data_dir / "window.json"));
    EXPECT_EQ(running_engine_version(), std::nullopt);
    // Besides no reported engine version, no engine server process id is left behind.
    EXPECT_FALSE(api_bridge::testing::engine_pid()) << "no engine server is left";
}

// The geometry is saved while the engine still runs: this engine looks for "window.json" as
// it is stopped.
TEST_F(Lifecycle, QuitSavesTheGeometryBeforeTheEngineIsStopped)
{
    // Wraps the demo engine in a script that, when it exits, records in "engine-stopped" whether
    // "window.json" already existed. That shows the order of the geometry save and the engine
    // stop.
    auto bundle = install_bundle("1.0.0");
    // The path is dumped as a JSON string, so it arrives in require(...) as a quoted, escaped
    // JavaScript string literal.
    auto demo = nlohmann::json((source_dir() / "tools/engines/demo/server.js").string()).dump();
    // The data folder is taken as two levels above the bundle folder, which is where the test
    // later reads "engine-stopped". In Node a SIGTERM ends the process without 'exit' handlers, so
    // the script turns it into process.exit(0) to make its handler run.
    write_text(bundle.path / "server.js",
               "const fs = require('fs');\n"
               "const path = require('path');\n"
               "const data = path.join(__dirname, '..', '..');\n"
               "process.on('exit', () => fs.writeFileSync(path.join(data, 'engine-stopped'),\n"
               "    fs.existsSync(path.join(data, 'window.json')) ? 'geometry saved' : 'no geometry'));\n"
               "process.on('SIGTERM', () => process.exit(0));\n"
               "require(" + demo + ");\n");
    make_active(bundle);
    launch();
    ASSERT_TRUE(wait_for_phase(Phase::Ready));
    ASSERT_TRUE(wait_for_quiet());
    ASSERT_EQ(running_engine_version(), "1.0.0");
    // Removing the file after boot makes the marker depend only on the save that quit performs.
    fs::remove(data_dir / "window.json");
    quit();
    // "geometry saved" is written only if window.json existed at the moment the engine process
    // exited.
    EXPECT_EQ(read_text(data_dir / "engine-stopped"), "geometry saved");
}

// A second run of the program, made while the window is hidden, must bring the existing window
// back shown and focused, log the hand-over, and open no new window.
TEST_F(Lifecycle, SecondLaunchFocusesTheRunningWindow)
{
    boot_on("1.0.0");
    ASSERT_TRUE(headless::close_window("main"));
    ASSERT_FALSE(headless::window("main")->visible);

    // Exit status 0 is the second process's own result. Showing the window happens in the running
    // instance, so it is awaited below rather than checked once.
    EXPECT_EQ(second_launch(), 0);
    ASSERT_TRUE(headless::wait_for([] {
        auto w = headless::window("main");
        return w && w->visible && w->focused;
    }));
    EXPECT_TRUE(log.contains(Level::Info, "quenmark_lib", "second Quenmark instance requested; focusing existing window"));
    // Still exactly one window, labelled "main".
    EXPECT_EQ(headless::window_labels(), std::vector<std::string> { "main" });
}

// A window whose label only starts with "main" must get none of the main window's close handling:
// no hidden window and no saved geometry.
TEST_F(Lifecycle, EventsOfOtherWindowsAreIgnored)
{
    boot_on("1.0.0");
    auto app = headless::app();
    shell::WindowSettings other;
    other.label = "main-2";  // begins with the main window's label, but is not it
    other.page = shell::PageAddress::app("index.html");
    ASSERT_TRUE(app->build_window(other));
    // Removing the file first makes its absence after the close meaningful.
    fs::remove(data_dir / "window.json");

    // The close goes through, so the window no longer exists, and the main window is left visible.
    ASSERT_TRUE(headless::close_window("main-2"));
    EXPECT_FALSE(headless::window("main-2")) << "its close is not prevented";
    EXPECT_FALSE(fs::exists(data_dir / "window.json")) << "nothing is saved for it";
    EXPECT_TRUE(headless::window("main")->visible);
}

// Sends each command from a given origin and checks whether the permission table refuses it or
// lets it reach its command, whose own answer or error is then checked.
TEST_F(Lifecycle, PageCommandsAnswerThroughThePermissionTable)
{
    boot_on("1.0.0");

    auto status = call_from_launcher("launcher_status");
    ASSERT_TRUE(status && *status);
    EXPECT_EQ((**status)["message"], "Opening Quenmark\u2026");

    // One row of the table. An empty value means an error is expected, and `error` holds its exact
    // text.
    struct Case {
        std::string command;
        shell::Origin origin;
        std::optional<shell::Json> value;  // none: an error
        std::string error;
    };
    std::vector<Case> cases {
        { "launcher_status", shell::Origin::remote("http://localhost:47241/"), std::nullopt,
          "Command launcher_status not allowed by ACL" },
        { "launcher_retry", shell::Origin::remote("http://localhost:47241/x"), std::nullopt,
          "Command launcher_retry not allowed by ACL" },
        { "pending_update", shell::Origin::remote("http://localhost:47241/"), nlohmann::json(nullptr), {} },
        { "app_update_ready", shell::Origin::local(), nlohmann::json(nullptr), {} },
        { "apply_pending_update", shell::Origin::remote("http://127.0.0.1:47220/"), std::nullopt,
          "No update is ready to refresh." },
        { "restart_to_update", shell::Origin::remote("http://localhost:47241/"), std::nullopt, "No app update is waiting." },
        { "Launcher_status", shell::Origin::local(), std::nullopt, "Command Launcher_status not allowed by ACL" },
        { "ota_status", shell::Origin::remote("http://127.0.0.1:47241/"), std::nullopt,
          "Command ota_status not allowed by ACL" },
    };
    // The outer optional must hold a reply for every row. The inner result is then either the
    // expected value or the expected error text.
    for (auto const& c : cases) {
        auto reply = call(c.command, c.origin);
        ASSERT_TRUE(reply) << c.command;
        if (c.value) {
            ASSERT_TRUE(*reply) << c.command << ": " << reply->error();
            EXPECT_EQ(**reply, *c.value) << c.command;
        } else {
            ASSERT_FALSE(*reply) << c.command;
            EXPECT_EQ(reply->error(), c.error) << c.command;
        }
    }
    // ota_status is answered when it comes from call_from_engine, with the version booted above.
    auto ota = call_from_engine("ota_status");
    ASSERT_TRUE(ota && *ota);
    EXPECT_EQ((**ota)["activeVersion"], "1.0.0");
    // restart_to_update with nothing waiting leaves the engine alone.
    EXPECT_EQ(running_engine_version(), "1.0.0");
}

// Calls the command handler directly on a bare app, with no boot. Names that differ from a
// launcher command by a trailing space, by case, by being a prefix or extension, or by being empty
// get no reply.
TEST_F(Lifecycle, UnknownCommandsAreNotTheLaunchers)
{
    auto app = shell::build(shell::Builder {}, shell::Context {});
    ASSERT_TRUE(app);
    // Each name is near, but not equal to, a real command: the handler matches whole names
    // exactly.
    for (std::string name : { "launcher_status ", "LAUNCHER_STATUS", "launcher", "ota_status2", "" }) {
        shell::PageCall call { .command = name };
        EXPECT_FALSE(quenmark_lib::on_page_command(*app, call)) << '"' << name << '"';
    }
    // Before any change the status is the initial one.
    shell::PageCall status { .command = "launcher_status" };
    // With nothing published, the reply is the default status with sequence 0.
    auto reply = quenmark_lib::on_page_command(*app, status);
    ASSERT_TRUE(reply && *reply);
    EXPECT_EQ(**reply, shell::Json::parse(R"({"seq":0,"phase":"checking","message":"","progress":null,"detail":null})"));
}

// The self-update end to end: the schedule's first check installs a signed launcher package
// from the distribution server's feed; the pages hear of it; a page asks to restart; the engine
// stops and the launcher's installed executable is started in its place.
TEST_F(Lifecycle, InstalledLauncherUpdateWaitsThenRestartsIntoIt)
{
    namespace uf = update_fixtures;
    // A throwaway 1.0.0 install in the temporary folder stands in for the launcher's own install
    // folder.
    auto prefix = tmp.path() / "install" / "Quenmark";
    uf::make_install(prefix, "1.0.0");
    auto keys = uf::dev_key_pair();
    // The package is written to disk so it can be signed as a file. The signed trusted comment
    // names the same file and version that the feed offers.
    std::string package = uf::make_tar_gz(uf::launcher_entries("1.0.1"));
    uf::write_file(tmp.path() / "q.tar.gz", package);
    server->put_file("packages/q.tar.gz", package);
    // The feed's version is "v1.0.1", with a leading v, while the package and the signature say
    // 1.0.1.
    auto signature = uf::base64(uf::sign(keys, tmp.path() / "q.tar.gz", "timestamp:1\tfile:q.tar.gz\tversion:1.0.1"));
    server->put_file("updater/latest.json",
                     nlohmann::json { { "version", "v1.0.1" }, { "url", server->url("/packages/q.tar.gz") }, { "signature", signature } }
                         .dump());
    std::string feed = server->url("/updater/latest.json");
    // The updater's service is pointed at the local feed and at the throwaway install folder,
    // instead of at the compiled-in configuration.
    app_updater::testing::set_service([feed, prefix](update_service::Builder& b) {
        b.config["endpoints"] = { feed };
        b.install_dir = prefix;
    });
    // Restart should start this installed binary, not the one the test runs from.
    app_updater::testing::set_executable(prefix / "bin" / "Quenmark");

    boot_on("1.0.0");
    // The schedule is held in its first sleep of 8 seconds, and nothing is ready before the first
    // check.
    ASSERT_TRUE(schedule->wait_for_sleeps(1));
    EXPECT_EQ(schedule->sleeps(), std::vector<long> { 8 });
    auto before = call_from_engine("app_update_ready");
    ASSERT_TRUE(before && *before);
    EXPECT_EQ(**before, nullptr);

    // Releasing one sleep lets the first check run. It installs 1.0.1, announces it, and the next
    // sleep is a full day of 86,400 seconds.
    schedule->pass(1);
    ASSERT_TRUE(schedule->wait_for_sleeps(2));
    EXPECT_EQ(schedule->sleeps(), (std::vector<long> { 8, 86'400 }));
    EXPECT_TRUE(log.contains(Level::Info, "quenmark_lib::app_updater", "launcher v1.0.1 installed; waiting for restart"));
    EXPECT_EQ(uf::installed_version(prefix), "1.0.1");
    // Exactly one ready event was emitted; its payload carries only the version.
    EXPECT_EQ(headless::events(app_updater::APP_UPDATE_READY_EVENT),
              (std::vector<headless::EmittedEvent> {
                  { app_updater::APP_UPDATE_READY_EVENT, { { "version", "1.0.1" } }, std::nullopt } }));
    auto ready = call_from_engine("app_update_ready");
    ASSERT_TRUE(ready && *ready);
    EXPECT_EQ(**ready, "1.0.1");

    // The next check finds the installed update waiting and asks nobody.
    server->forget_requests();
    // With an update already installed, the next check ends without asking the feed. The test
    // clears the server's request log and confirms it stays empty.
    schedule->pass(1);
    ASSERT_TRUE(schedule->wait_for_sleeps(3));
    EXPECT_TRUE(server->requests_for("/updater/latest.json").empty());

    // A missing reply is the expected result, because the launcher was replaced before it could
    // answer.
    auto restarted = call_from_engine("restart_to_update");
    EXPECT_FALSE(restarted) << "the page gets no answer: the launcher restarted";
    EXPECT_EQ(headless::restarted_to(), prefix / "bin" / "Quenmark");
    EXPECT_EQ(running_engine_version(), std::nullopt) << "the engine was stopped first";
    // The single-instance socket is gone, so the new process can claim it instead of handing over
    // to an instance that is ending.
    EXPECT_FALSE(fs::exists(runtime_dir / "co.tovek.quenmark.desktop.sock"))
        << "the new process must not find the old instance's guard";
    // Waits for the fixture's `main` thread to finish once the restart has happened.
    main.join();
}

// The program's own start finishes a launcher update that a kill cut off, before the shell is
// built: nothing else would (the self-update's next check is hours away), and the launcher
// would go on running from a folder that is neither version.
TEST_F(Lifecycle, StartFinishesALauncherUpdateThatAKillCutOff)
{
    namespace uf = update_fixtures;
    // Before boot, the install folder is left half way between 1.0.0 and 1.0.1, with its journal
    // present.
    auto prefix = tmp.path() / "install" / "Quenmark";
    // The helper uses ASSERT/FAIL, so this wrapper is what stops the test when it did not produce
    // the state.
    ASSERT_NO_FATAL_FAILURE(cut_off_update(prefix));
    // The boot then runs on engine 1.0.0 while the launcher folder is repaired.
    app_updater::testing::set_executable(prefix / "bin" / "Quenmark");

    // After boot the folder must read 1.0.1 and no journal may remain.
    boot_on("1.0.0");
    EXPECT_EQ(uf::installed_version(prefix), "1.0.1");
    EXPECT_FALSE(fs::exists(update_service::install::journal_path(prefix)));
    auto records = log.records();
    auto finished = std::find_if(records.begin(), records.end(),
                                 [](auto const& r) { return r.message == "finished an interrupted launcher update"; });
    ASSERT_NE(finished, records.end());
    EXPECT_EQ(finished->target, "quenmark_lib::app_updater");
    EXPECT_EQ(finished->level, Level::Info);
    // No startup record appears before the "finished" record, so the repair happened before the
    // boot logged anything.
    EXPECT_TRUE(std::none_of(records.begin(), finished, [](auto const& r) { return r.target == startup::LOG_TARGET; }))
        << "finished before the boot began";
}
