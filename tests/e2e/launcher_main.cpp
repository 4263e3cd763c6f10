// The launcher as the end-to-end tests run it: the real program, with the bundle manager pointed
// at the test's local distribution server (QUENMARK_E2E_DIST_BASE_URL). A test build only; it
// is never installed.
//
// QUENMARK_E2E_AFTER_START names a folder: each engine start that succeeds writes "answered"
// there and waits (up to 60 s) for "go", so a test can act between the engine's first answer
// and the window's navigation.
#include "api_bridge/api_bridge.hpp"
#include "bundle_manager/updates.hpp"
#include "lib.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

int main()
{
    if (char const* url = std::getenv("QUENMARK_E2E_DIST_BASE_URL"); url && *url)
        bundle_manager::testing::set_dist_base_url(url);
    if (char const* dir = std::getenv("QUENMARK_E2E_AFTER_START"); dir && *dir) {
        api_bridge::testing::set_after_start([folder = std::filesystem::path(dir)] {
            std::ofstream(folder / "answered") << "\n";
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!std::filesystem::exists(folder / "go") && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        });
    }
    return quenmark_lib::run();
}
