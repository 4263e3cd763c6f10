// A stand-in for the launcher, run from <prefix>/bin/Quenmark: it resolves its executable at
// start as the launcher does, installs the update package argv[1] over its own install folder,
// and then, before any restart, asks for the Node.js runtime and starts the engine bundle in
// folder argv[2] (version argv[3]). Prints "runtime <program>"; exits 0 once the engine answered.
#include "api_bridge/api_bridge.hpp"
#include "support/platform.hpp"
#include "update_service/install.hpp"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 4)
        return 2;
    auto exe = platform::current_exe();
    if (!exe)
        return 2;
    std::filesystem::path prefix = std::filesystem::path(*exe).parent_path().parent_path();

    std::ifstream in(argv[1], std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto installed = update_service::install::install_package(
        { reinterpret_cast<uint8_t const*>(bytes.data()), bytes.size() }, prefix);
    if (!installed) {
        std::fprintf(stderr, "install: %s\n", installed.error().c_str());
        return 3;
    }
    auto runtime = api_bridge::node_for_spawn();
    std::printf("runtime %s\n", runtime ? runtime->c_str() : "?");
    std::fflush(stdout);
    auto started = api_bridge::start({ argv[3], argv[2] });
    if (!started) {
        std::fprintf(stderr, "start: %s\n", started.error().c_str());
        return 4;
    }
    api_bridge::stop();
    return 0;
}
