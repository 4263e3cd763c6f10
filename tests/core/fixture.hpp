// Scripted runs of the whole launcher on the headless shell: a private data folder, runtime
// folder and resource folder, the local distribution server, real engine bundles (the demo
// engine and the test engines of tools/engines) and the launcher running on its own main
// thread. Whatever a test does, the launcher is stopped, its threads are waited for and no
// engine process is left behind.
#pragma once

#include "bundle_manager/bundle_manager.hpp"
#include "common/dist_server.hpp"
#include "shell/headless/headless.hpp"
#include "support/log.hpp"
#include "startup/startup.hpp"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace core_test {

namespace fs = std::filesystem;
namespace headless = shell::headless;

fs::path source_dir();

// A fresh folder, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(TempDir const&) = delete;
    TempDir& operator=(TempDir const&) = delete;
    fs::path const& path() const { return m_path; }

private:
    fs::path m_path;
};

std::string read_text(fs::path const& path);
void write_text(fs::path const& path, std::string_view text);

// A zip archive (libzip) of the given files, in order.
std::string make_zip(std::vector<std::pair<std::string, std::string>> const& files);
// An engine archive holding the server.js of tools/engines/<engine>.
std::string engine_zip(std::string const& engine = "demo");

// What the engine on the engine port says about itself: the bundle version of its health
// reply, or none when nothing healthy answers.
std::optional<std::string> running_engine_version();

// Holds the self-update schedule in its sleeps: each sleep is recorded and waits until the
// test lets it pass (or the test ends, which ends the schedule thread).
class ScheduleGate {
public:
    ScheduleGate();
    ~ScheduleGate();
    // Lets the next `count` sleeps return at once.
    void pass(int count);
    // The sleeps asked for so far, in seconds.
    std::vector<long> sleeps();
    // Waits until the schedule thread sleeps (or has asked for `n` sleeps in all).
    bool wait_for_sleeps(size_t n);

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<long> m_sleeps;
    int m_passes { 0 };
    bool m_closing { false };
};

class LauncherTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts quenmark_lib::run on a thread of its own and waits for its event loop.
    void start_launcher();
    // The same, then waits for the main window.
    void launch();
    // Waits until the boot's last status has the given phase.
    bool wait_for_phase(startup::Phase phase);
    // Waits until the launcher's boot and check threads have ended.
    bool wait_for_quiet();
    // Ends the launcher with the exit-requested road (as the tray's Quit does) and joins it.
    void quit();

    // An engine bundle installed in the data folder (a copy of tools/engines/<engine>).
    bundle_manager::Bundle install_bundle(std::string const& version, std::string const& engine = "demo");
    // A bundle whose engine turns "pending.json" into a folder and exits, so that putting it
    // back as pending fails.
    bundle_manager::Bundle install_pending_blocker(std::string const& version);
    void make_active(bundle_manager::Bundle const& bundle);
    void make_pending(bundle_manager::Bundle const& bundle);
    // A seed bundle in the resource folder, which the shell then reports.
    void add_seed(std::string const& version, std::string const& zip);
    // The archive on the distribution server with a manifest naming it (real digest and
    // signature).
    void publish(std::string const& version, std::string const& zip);

    // Every status the pages were sent, in order.
    std::vector<shell::Json> statuses();
    std::vector<std::string> status_messages();
    std::optional<shell::Reply> call(std::string const& command, shell::Origin origin);
    std::optional<shell::Reply> call_from_engine(std::string const& command);
    std::optional<shell::Reply> call_from_launcher(std::string const& command);

    std::optional<std::string> active_version();
    std::optional<std::string> pending_version();

    TempDir tmp;
    fs::path data_dir;
    fs::path resources;
    fs::path runtime_dir;
    std::unique_ptr<test_common::DistServer> server;
    support::log::Capture log;
    std::unique_ptr<ScheduleGate> schedule;
    std::thread main;
    std::optional<std::string> previous_runtime_dir;
};

}
