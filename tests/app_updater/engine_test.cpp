// The self-update and the running engine, on the engine port with real Node.js engines: an
// update installed over the running launcher's own folder leaves it able to start its engine
// until the restart, and a restart that fails after the engine was stopped starts it again.
#include "api_bridge/api_bridge.hpp"
#include "app_updater/schedule.hpp"
#include "bundle_manager/data_dir.hpp"
#include "bundle_manager/store.hpp"
#include "shell/headless/headless.hpp"
#include "support/log.hpp"
#include "update_service/fixtures.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace headless = shell::headless;
using namespace update_fixtures;
using support::log::Level;

namespace {

// QUENMARK_SOURCE_DIR is a macro defined outside this file; the demo engine is copied from
// tools/engines/demo beneath it.
fs::path source_dir() { return QUENMARK_SOURCE_DIR; }

std::string node_program()
{
    // Absolute paths are used because node_wrapper embeds the result, and the forked probe runs
    // with a PATH that finds nothing.
    for (char const* candidate : { "/usr/bin/node", "/usr/local/bin/node" })
        if (::access(candidate, X_OK) == 0)
            return candidate;
    // gtest catches an exception thrown in a test body or SetUp and fails that test with this
    // message.
    throw std::runtime_error("these tests need node in /usr/bin or /usr/local/bin");
}

// A runtime that is a regular file of the install, running the machine's Node.js.
std::string node_wrapper() { return "#!/bin/sh\nexec " + node_program() + " \"$@\"\n"; }

// Keeps the first five characters, so a version file holding 1.2.3 and a newline yields 1.2.3.
std::string demo_version() { return read_file(source_dir() / "tools/engines/demo/version").substr(0, 5); }

// Copies the demo engine into data/bundles/v<version> and returns that version and folder;
// overwrite_existing lets a second copy into the same folder succeed.
bundle_manager::Bundle demo_bundle(fs::path const& data)
{
    std::string version = demo_version();
    fs::path folder = data / "bundles" / ("v" + version);
    fs::create_directories(folder);
    fs::copy(source_dir() / "tools/engines/demo", folder, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    return { version, folder };
}

}

// The program runs from <prefix>/bin/Quenmark and installs an update over <prefix> itself: the
// system's link to its executable then names a deleted file in a folder that is gone. It must
// still find the runtime of its install folder and start the engine, with no node on PATH.
TEST(RunningInstall, AnUpdatedInstallStillStartsItsEngineBeforeTheRestart)
{
    TempDir tmp;
    fs::path prefix = tmp / "opt" / "quenmark";
    fs::create_directories(prefix / "bin");
    // The probe, copied to bin, works out its prefix from its own executable path, two parents up.
    fs::copy_file(RUNNING_INSTALL_PROBE, prefix / "bin" / "Quenmark");
    // The install's own runtime is a shell script that execs the machine's node; the probe must
    // report this path, since PATH finds no node.
    write_file(prefix / "bin" / "node", node_wrapper());
    fs::permissions(prefix / "bin" / "node", fs::perms(0755));
    write_file(prefix / "resources" / "version", "1.0.0");

    // The package replaces the executable, the runtime script and the version file, so installing
    // it over the prefix replaces the running probe's own file.
    std::vector<Entry> entries {
        file("bin/Quenmark", "#!/bin/sh\necho 1.0.1\n", 0755),
        file("bin/node", node_wrapper(), 0755),
        file("resources/version", "1.0.1"),
    };
    // install_marker is computed from the entries listed before it, so it is appended last.
    entries.push_back(install_marker(entries));
    std::string package = make_tar_gz(entries);
    write_file(tmp / "update.tar.gz", package);
    auto bundle = demo_bundle(tmp / "data");

    // The probe runs in a forked child so its environment and output can change without touching
    // the test process.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // stdout and stderr both go to probe.out, so one read gives the runtime line and any error
        // the probe printed.
        int out = ::open((tmp / "probe.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::setenv("PATH", "/nonexistent", 1);
        ::setenv("HOME", (tmp / "home").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (tmp / "data-home").c_str(), 1);
        // The arguments are package, bundle folder and bundle version, the order the probe reads;
        // if exec fails, _exit(127) ends the child without running exit handlers.
        std::string program = (prefix / "bin" / "Quenmark").string();
        ::execl(program.c_str(), program.c_str(), (tmp / "update.tar.gz").c_str(), bundle.path.c_str(),
                bundle.version.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    // The probe returns 2 for bad arguments or no executable path, 3 for a failed install and 4
    // for a failed engine start; the check below shows its output on any of these.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    std::string output = read_file(tmp / "probe.out");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    // The runtime must be the script inside the prefix, found through the install folder although
    // the executable's link names a deleted file.
    EXPECT_NE(output.find("runtime " + (prefix / "bin" / "node").string() + "\n"), std::string::npos) << output;
    EXPECT_EQ(read_file(prefix / "resources" / "version"), "1.0.1") << "the update was installed";
}

// Builds a headless app whose executable is a fake launcher script in tmp/prefix with node linked
// beside it, so a restart into it can be made to fail on demand.
class FailedRestart : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The headless shell and the updater keep process-wide state, reset here and again in
        // TearDown so tests don't see each other's.
        headless::reset();
        app_updater::testing::reset();
        fs::create_directories(tmp / "prefix" / "bin");
        fs::create_symlink(node_program(), tmp / "prefix" / "bin" / "node");
        write_file(tmp / "prefix" / "bin" / "Quenmark", "#!/bin/sh\n");
        fs::permissions(tmp / "prefix" / "bin" / "Quenmark", fs::perms(0755));
        api_bridge::testing::set_current_exe(tmp / "prefix" / "bin" / "Quenmark");
        app_updater::testing::set_executable(tmp / "prefix" / "bin" / "Quenmark");
        bundle_manager::testing::set_app_data_dir(tmp / "data");
        shell::Context context;
        context.version = "1.0.0";
        auto built = shell::build(shell::Builder {}, context);
        ASSERT_TRUE(built) << built.error();
        app = *built;
    }

    void TearDown() override
    {
        // Stops the engine first, then undoes each override SetUp or the test made, in reverse
        // order.
        api_bridge::stop();
        headless::set_failure(headless::Op::Restart, std::nullopt);
        api_bridge::testing::set_current_exe(std::nullopt);
        app_updater::testing::set_executable(std::nullopt);
        bundle_manager::testing::set_app_data_dir({});
        app_updater::testing::reset();
        headless::reset();
    }

    bool engine_runs()
    {
        return api_bridge::testing::engine_pid().has_value();
    }

    TempDir tmp;
    std::optional<shell::App> app;
};

TEST_F(FailedRestart, StartsTheEngineAgainAndSaysWhy)
{
    auto bundle = demo_bundle(tmp / "data");
    ASSERT_TRUE(bundle_manager::set_active(bundle));
    auto started = api_bridge::start(bundle);
    ASSERT_TRUE(started) << started.error();
    {
        // Stores 1.0.1 as ready under the slot's mutex, as a finished install would, so there is
        // an update to restart into.
        auto& ready = app_updater::testing::ready_slot();
        std::lock_guard lock(ready.mutex);
        ready.version = "1.0.1";
    }
    // The headless restart now fails with this text, which restart_to_update must pass back in its
    // error.
    headless::set_failure(headless::Op::Restart, "Exec format error");
    support::log::Capture log;

    auto restarted = app_updater::restart_to_update(*app);
    ASSERT_FALSE(restarted);
    EXPECT_NE(restarted.error().find("Exec format error"), std::string::npos) << restarted.error();
    // The engine ran before the attempt; running now shows it was started again after the failed
    // restart had stopped it.
    EXPECT_TRUE(engine_runs()) << "the launcher goes on with no engine";
    bool logged = false;
    // Only error-level records beginning with this prefix count; the rest of the message carries
    // the failure text.
    for (auto const& r : log.records())
        logged = logged || (r.level == Level::Error && r.message.starts_with("restart into the installed launcher failed: "));
    EXPECT_TRUE(logged);
}
