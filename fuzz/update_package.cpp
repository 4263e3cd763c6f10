// The launcher update package (gzip-compressed tar), unpacked into a fresh folder each run.
#include "update_service/package.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace {

// A private folder for the whole run, removed when the fuzzer exits.
struct Scratch {
    fs::path root;
    Scratch()
    {
        std::string pattern = (fs::temp_directory_path() / "fuzz-update-package-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            std::abort();
        root = pattern;
    }
    ~Scratch()
    {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    static Scratch const scratch;
    fs::path const& root = scratch.root;
    fs::path dest = root / "dest";
    (void)update_service::package::unpack(std::span<uint8_t const>(data, size), dest);
    // Nothing may appear beside dest.
    for (auto const& entry : fs::directory_iterator(root))
        if (entry.path() != dest)
            std::abort();
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dest, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        if (it->is_directory(ec) && !it->is_symlink(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dest, ec);
    return 0;
}
