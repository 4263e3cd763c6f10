// Feeds arbitrary bytes to the secure zip extraction and checks that, whatever it makes of
// them, nothing is created outside the staging folder.
#include "bundle_manager/store.hpp"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

fs::path const& base()
{
    static fs::path const dir = [] {
        char tmpl[] = "/tmp/quenmark-fuzz-zip-XXXXXX";
        if (!::mkdtemp(tmpl))
            std::abort();
        return fs::path(tmpl);
    }();
    return dir;
}

}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    fs::path const staging = base() / "inner" / "staging";
    std::error_code ec;
    fs::remove_all(base() / "inner", ec);
    fs::create_directories(staging);

    (void)bundle_manager::extract_zip_secure(std::span<std::uint8_t const>(data, size), staging);

    // Outside "staging", the tree must be exactly as it was made above.
    for (auto const& entry : fs::directory_iterator(base()))
        if (entry.path().filename() != "inner")
            std::abort();
    for (auto const& entry : fs::directory_iterator(base() / "inner"))
        if (entry.path().filename() != "staging" || !entry.is_directory() || entry.is_symlink())
            std::abort();
    // No entry may become a link that could lead a later step outside.
    for (auto it = fs::recursive_directory_iterator(staging, ec); !ec && it != fs::end(it); it.increment(ec))
        if (it->is_symlink())
            std::abort();
    return 0;
}
