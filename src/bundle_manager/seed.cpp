#include "bundle_manager/store.hpp"
#include "bundle_manager/store_detail.hpp"

#include "support/state_file.hpp"
#include "support/utf8.hpp"

#include <cstdint>
#include <span>

namespace bundle_manager {

namespace {

using Path = std::filesystem::path;

constexpr char SEED_DIR[] = "seed-bundle";
constexpr char SEED_VERSION_FILE[] = "version";
constexpr char SEED_ARCHIVE[] = "bundle.zip";

}

std::optional<Path> find_seed_dir(Path const& resource_dir)
{
    for (Path candidate : { resource_dir / "resources" / SEED_DIR, resource_dir / SEED_DIR }) {
        if (detail::is_regular_file(candidate / SEED_VERSION_FILE) && detail::is_regular_file(candidate / SEED_ARCHIVE))
            return candidate;
    }
    return std::nullopt;
}

std::optional<std::string> seed_version(Path const& resource_dir)
{
    auto dir = find_seed_dir(resource_dir);
    if (!dir)
        return std::nullopt;
    auto text = support::read_file(*dir / SEED_VERSION_FILE);
    if (!text || !support::utf8::valid(*text))
        return std::nullopt;
    std::string version(support::utf8::trim_white_space(*text));
    if (!validate_version(version))
        return std::nullopt;
    return version;
}

bool seed_is_newer(std::string_view running, std::string_view seed)
{
    std::string base(running);
    if (auto pending = pending_bundle(); pending && version_lt(running, pending->version))
        base = pending->version;
    return version_lt(base, seed);
}

Result<std::optional<Bundle>> install_seed(BundleLock const& held, Path const& resource_dir, Activate activate,
                                           OnProgress const& on_progress)
{
    auto dir = find_seed_dir(resource_dir);
    if (!dir)
        return std::optional<Bundle>();
    auto version = seed_version(resource_dir);
    if (!version)
        return fail("shipped bundle has an invalid version");
    if (on_progress)
        on_progress(progress::Preparing { *version });
    auto bytes = support::read_file(*dir / SEED_ARCHIVE);
    if (!bytes)
        return fail("read shipped bundle: " + bytes.error());
    auto const* data = reinterpret_cast<std::uint8_t const*>(bytes->data());
    auto bundle = install_zip(held, *version, std::span(data, bytes->size()), activate, on_progress);
    if (!bundle)
        return fail(bundle.error());
    return std::optional<Bundle>(std::move(*bundle));
}

}
