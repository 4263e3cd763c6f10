/*
 * Finds the seed bundle shipped in the application's resources, reads its version text and
 * archive, and installs it through install_zip. read_archive loads the archive into a private
 * anonymous mapping owned by ArchiveBytes, which unmaps it on destruction or move-assignment; a
 * moved-from object holds a null mapping and zero sizes. install_seed runs find_seed_dir,
 * seed_version, read_archive and install_zip in that order under the caller's BundleLock.
 * seed_is_newer compares the seed with the running version, or with the pending version when that
 * is higher.
 */
#include "bundle_manager/store.hpp"
#include "bundle_manager/store_detail.hpp"

#include "support/fd.hpp"
#include "support/state_file.hpp"
#include "support/utf8.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <fmt/format.h>
#include <span>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace bundle_manager {

namespace {

using Path = std::filesystem::path;

constexpr char SEED_DIR[] = "seed-bundle";
constexpr char SEED_VERSION_FILE[] = "version";
constexpr char SEED_ARCHIVE[] = "bundle.zip";

}

ArchiveBytes::ArchiveBytes(void* mapping, size_t mapped, size_t size)
    : m_mapping(mapping)
    , m_mapped(mapped)
    , m_size(size)
{
}

// Leaves `other` empty so its destructor does not unmap memory this object now owns.
ArchiveBytes::ArchiveBytes(ArchiveBytes&& other) noexcept
    : m_mapping(std::exchange(other.m_mapping, nullptr))
    , m_mapped(std::exchange(other.m_mapped, 0))
    , m_size(std::exchange(other.m_size, 0))
{
}

ArchiveBytes& ArchiveBytes::operator=(ArchiveBytes&& other) noexcept
{
    // Without this check a self-move would unmap the mapping and then keep the dangling pointer.
    if (this != &other) {
        if (m_mapping)
            ::munmap(m_mapping, m_mapped);
        m_mapping = std::exchange(other.m_mapping, nullptr);
        m_mapped = std::exchange(other.m_mapped, 0);
        m_size = std::exchange(other.m_size, 0);
    }
    return *this;
}

ArchiveBytes::~ArchiveBytes()
{
    if (m_mapping)
        ::munmap(m_mapping, m_mapped);
}

Result<ArchiveBytes> read_archive(Path const& path)
{
    support::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return fail(support::os_error(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return fail(support::os_error(errno));
    // A negative st_size counts as 0; an empty file gives an ArchiveBytes without a mapping, whose
    // bytes() is an empty span.
    auto const size = static_cast<size_t>(std::max<off_t>(st.st_size, 0));
    if (size == 0)
        return ArchiveBytes();
    // Memory the system hands over whole and already zeroed: faulting in and clearing the
    // buffer a page at a time took a third of the processor time of installing a small
    // archive, more than inflating it.
    void* mapping = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (mapping == MAP_FAILED)
        return fail(fmt::format("memory allocation of {} bytes failed", size));
    // The count actually read becomes m_size, while m_mapped keeps the mapped length that munmap
    // needs.
    auto have = support::read_all(fd.get(), std::span(static_cast<char*>(mapping), size));
    if (!have) {
        ::munmap(mapping, size);
        return fail(have.error());
    }
    return ArchiveBytes(mapping, size, *have);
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
    // Trimming lets a version file ending in a line feed still pass validate_version.
    std::string version(support::utf8::trim_white_space(*text));
    if (!validate_version(version))
        return std::nullopt;
    return version;
}

bool seed_is_newer(std::string_view running, std::string_view seed)
{
    std::string base(running);
    // Example: running 1.2.0, pending 1.3.0, seed 1.2.5 gives base 1.3.0 and false; without a
    // pending bundle, 1.2.0 < 1.2.5 gives true.
    if (auto pending = pending_bundle(); pending && version_lt(running, pending->version))
        base = pending->version;
    return version_lt(base, seed);
}

Result<std::optional<Bundle>> install_seed(BundleLock const& held, Path const& resource_dir, Activate activate,
                                           OnProgress const& on_progress)
{
    auto dir = find_seed_dir(resource_dir);
    // No seed folder is not an error: an empty optional lets the caller go on.
    if (!dir)
        return std::optional<Bundle>();
    auto version = seed_version(resource_dir);
    // A seed folder is present here, so a missing or invalid version is reported as a failure.
    if (!version)
        return fail("shipped bundle has an invalid version");
    if (on_progress)
        on_progress(progress::Preparing { *version });
    auto bytes = read_archive(*dir / SEED_ARCHIVE);
    if (!bytes)
        return fail("read shipped bundle: " + bytes.error());
    auto bundle = install_zip(held, *version, bytes->bytes(), activate, on_progress);
    if (!bundle)
        return fail(bundle.error());
    return std::optional<Bundle>(std::move(*bundle));
}

}
