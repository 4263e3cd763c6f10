// The launcher on the headless shell, killed by SIGKILL right after the n-th change of a state
// file while it tries a new engine bundle, so that a test can start the next launcher on what
// the kill left.
//
//   core_trial_child <data folder> boot <n> <report file>
//       boots (the data folder holds an active and a pending bundle) and dies after change n;
//   core_trial_child <data folder> apply <n> <report file> <version> <engine folder>
//       boots, installs the engine as the pending bundle of that version (as a background
//       update would), applies it as an engine page would, and dies after change n of the
//       update.
//
// Before dying it writes the change ("active.json written", ...) to the report file. Exit
// status 0: the operation ended before change n; 2: it went wrong otherwise.
#include "bundle_manager/bundle_manager.hpp"
#include "lib.hpp"
#include "shell/headless/headless.hpp"
#include "startup/startup.hpp"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>

namespace headless = shell::headless;
using namespace std::chrono_literals;

namespace {

std::atomic<int> changes_left { 0 };
std::string report_file;

void die_at(std::string_view change)
{
    if (--changes_left != 0)
        return;
    {
        std::ofstream out(report_file, std::ios::trunc);
        out << change;
    }
    ::kill(::getpid(), SIGKILL);
}

[[noreturn]] void give_up(char const* why)
{
    std::fprintf(stderr, "trial child: %s\n", why);
    std::fflush(stderr);
    std::_Exit(2);
}

bool booted()
{
    return headless::wait_for(
        [] {
            auto phase = startup::launcher_status().phase;
            return (phase == startup::Phase::Ready || phase == startup::Phase::Error) && !startup::testing::booting();
        },
        60s) && startup::launcher_status().phase == startup::Phase::Ready;
}

}

int main(int argc, char** argv)
{
    ::alarm(120);  // never outlives its test
    if (argc < 5)
        give_up("usage: <data folder> boot|apply <n> <report file> [<version> <folder>]");
    std::string mode = argv[2];
    changes_left = std::atoi(argv[3]);
    report_file = argv[4];
    bundle_manager::testing::set_app_data_dir(argv[1]);
    // Nothing answers here: the background update after the boot changes nothing.
    bundle_manager::testing::set_dist_base_url("http://127.0.0.1:9");

    if (mode == "boot")
        bundle_manager::testing::set_after_change(die_at);
    else if (mode != "apply" || argc != 7)
        give_up("unknown mode");
    std::thread([mode, argv] {
        if (!headless::wait_for([] { return headless::running(); }, 30s) || !booted())
            give_up("the boot did not succeed");
        if (mode == "apply") {
            std::string version = argv[5];
            auto folder = std::filesystem::path(argv[1]) / "bundles" / ("v" + version);
            std::error_code ec;
            std::filesystem::copy(argv[6], folder, std::filesystem::copy_options::recursive, ec);
            if (ec || !bundle_manager::set_pending({ version, folder }))
                give_up("cannot make the bundle pending");
            bundle_manager::testing::set_after_change(die_at);
            auto reply = headless::call_command("main", shell::Origin::remote(startup::engine_page_url()),
                                                "apply_pending_update");
            if (reply.wait_for(90s) != std::future_status::ready)
                give_up("apply_pending_update did not answer");
        }
        // The operation ended before change n.
        headless::app()->exit(0);
    }).detach();
    return quenmark_lib::run();
}
