// Time from api_bridge::start to a healthy demo engine (port clearing, runtime lookup, spawn,
// health probes every 150 ms), against plain `node server.js` polled until it answers. The
// difference is the launcher's own overhead; it should stay within a fraction of a second.
// Uses the engine port 47241: do not run while engine tests run.

#include "api_bridge/api_bridge.hpp"
#include "bundle_manager/data_dir.hpp"
#include "support/http.hpp"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Builds a throwaway layout in a fresh temporary folder: a node symlink under prefix/bin, the demo
// engine copied into data/bundles/v1.0.0, and the executable path and app data folder pointed into
// it. The destructor stops the engine and deletes the folder.
struct Layout {
    fs::path root;
    bundle_manager::Bundle bundle;

    Layout()
    {
        // mkdtemp fills in the XXXXXX in place, so the created folder's name is read back from the
        // same string.
        std::string pattern = (fs::temp_directory_path() / "quenmark-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        root = pattern;
        fs::create_directories(root / "prefix/bin");
        fs::create_symlink(node(), root / "prefix/bin/node");
        bundle = { "1.0.0", root / "data/bundles/v1.0.0" };
        fs::create_directories(bundle.path);
        fs::copy(fs::path(QUENMARK_SOURCE_DIR) / "tools/engines/demo", bundle.path, fs::copy_options::recursive);
        // Both test hooks must be set before api_bridge::start runs, which is why the Layout is
        // built ahead of the timed loop.
        api_bridge::testing::set_current_exe(root / "prefix/bin/Quenmark");
        bundle_manager::testing::set_app_data_dir(root / "data");
    }
    ~Layout()
    {
        // Any engine still running from the bundle is stopped before its files are removed.
        api_bridge::stop();
        // The error_code form keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    static std::string node()
    {
        // An unset PATH is searched as empty, so node is then not found and the constructor
        // throws.
        auto found = api_bridge::process::resolve_program("node", std::getenv("PATH") ? std::getenv("PATH") : "");
        if (!found)
            throw std::runtime_error("node not found on PATH");
        return *found;
    }
};

// Sends one GET to /healthz, bypassing any proxy and giving up after 800 ms; only status 200
// counts as healthy.
bool answers()
{
    support::http::Options options;
    options.no_proxy = true;
    options.total_timeout = std::chrono::milliseconds(800);
    auto reply = support::http::get_all(api_bridge::engine_address() + "/healthz", options);
    return reply && reply->status == 200;
}

// Only api_bridge::start is timed; stop runs with the timer paused, so each of the 10 iterations
// begins from a stopped engine.
void BM_ApiBridgeStart(benchmark::State& state)
{
    Layout layout;
    for (auto _ : state) {
        auto started = api_bridge::start(layout.bundle);
        if (!started) {
            state.SkipWithError(started.error().c_str());
            break;
        }
        state.PauseTiming();
        api_bridge::stop();
        state.ResumeTiming();
    }
}
// Real time is used because most of the wait is spent in the child process, which this thread's
// CPU time would not count.
BENCHMARK(BM_ApiBridgeStart)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

// The floor: node started directly, polled as fast as the health request allows.
void BM_PlainNodeUntilItAnswers(benchmark::State& state)
{
    Layout layout;
    for (auto _ : state) {
        api_bridge::process::Command command;
        command.program = Layout::node();
        command.args = { (layout.bundle.path / "server.js").string() };
        command.cwd = layout.bundle.path;
        command.env = api_bridge::engine_environment(api_bridge::process::current_environment(), command.program,
                                                     layout.bundle.version);
        auto quiet = api_bridge::process::open_file("/dev/null", O_WRONLY);
        command.stdout_fd = quiet ? quiet->get() : -1;
        auto child = api_bridge::process::spawn(command);
        if (!child) {
            state.SkipWithError(child.error().c_str());
            break;
        }
        // Polls every 2 ms, so the measured time overshoots the moment of readiness by at most
        // about one poll plus one request.
        while (!answers())
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        state.PauseTiming();
        child->kill_and_wait();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_PlainNodeUntilItAnswers)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

}

BENCHMARK_MAIN();
