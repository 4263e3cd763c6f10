#include "bundle_manager/store.hpp"
#include "bundle_manager/store_detail.hpp"

#include "support/state_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <new>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace bundle_manager {

namespace {

using Path = std::filesystem::path;

constexpr char SEED_DIR[] = "seed-bundle";
constexpr char SEED_VERSION_FILE[] = "version";
constexpr char SEED_ARCHIVE[] = "bundle.zip";

// Unicode white space, as trimmed from both ends of the "version" file.
bool is_white_space(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680
        || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Trims Unicode white space; the text is valid UTF-8.
std::string_view trim(std::string_view text)
{
    size_t begin = 0;
    while (begin < text.size()) {
        size_t pos = begin;
        auto c = detail::next_utf8(text, pos);
        if (!c || !is_white_space(*c))
            break;
        begin = pos;
    }
    size_t end = text.size();
    while (end > begin) {
        // Step back to the start of the last character.
        size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        size_t pos = start;
        auto c = detail::next_utf8(text, pos);
        if (!c || !is_white_space(*c))
            break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

// Reads the whole archive into memory. An archive too large to hold is an error, not the
// end of the process.
Result<std::vector<std::uint8_t>> read_archive(Path const& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return fail(support::os_error(errno));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer { fd };
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return fail(support::os_error(errno));
    auto size = static_cast<std::uint64_t>(st.st_size);
    std::vector<std::uint8_t> bytes;
    try {
        bytes.resize(static_cast<size_t>(size));
    } catch (std::bad_alloc const&) {
        return fail(fmt::format("memory allocation of {} bytes failed", size));
    } catch (std::length_error const&) {
        return fail(fmt::format("memory allocation of {} bytes failed", size));
    }
    size_t have = 0;
    for (;;) {
        if (have == bytes.size()) {
            // At the size fstat gave: usually the end, unless the file grew meanwhile.
            std::uint8_t more[65536];
            ssize_t n = ::read(fd, more, sizeof more);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return fail(support::os_error(errno));
            if (n == 0)
                break;
            try {
                bytes.insert(bytes.end(), more, more + n);
            } catch (std::bad_alloc const&) {
                return fail(fmt::format("memory allocation of {} bytes failed", bytes.size() + static_cast<size_t>(n)));
            }
            have = bytes.size();
            continue;
        }
        ssize_t n = ::read(fd, bytes.data() + have, bytes.size() - have);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return fail(support::os_error(errno));
        if (n == 0)
            break;
        have += static_cast<size_t>(n);
    }
    bytes.resize(have);
    return bytes;
}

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
    if (!text || !detail::valid_utf8(*text))
        return std::nullopt;
    std::string version(trim(*text));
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
    auto bytes = read_archive(*dir / SEED_ARCHIVE);
    if (!bytes)
        return fail("read shipped bundle: " + bytes.error());
    auto bundle = install_zip(held, *version, *bytes, activate, on_progress);
    if (!bundle)
        return fail(bundle.error());
    return std::optional<Bundle>(std::move(*bundle));
}

}
