#include "bundle_manager/store.hpp"
#include "bundle_manager/store_detail.hpp"

#include "support/log.hpp"
#include "support/state_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>
#include <vector>
#include <zip.h>

namespace bundle_manager {

namespace {

using Path = std::filesystem::path;

// ---- libzip, each call wrapped once ----

struct ZipCloser {
    void operator()(zip_t* z) const { zip_discard(z); }
};
struct EntryCloser {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using Zip = std::unique_ptr<zip_t, ZipCloser>;
using Entry = std::unique_ptr<zip_file_t, EntryCloser>;

// Opens the archive straight from the caller's memory; nothing is copied.
Result<Zip> open_zip(std::span<std::uint8_t const> bytes)
{
    zip_error_t error;
    if (bytes.empty()) {
        // libzip would open no bytes as a new, empty archive; no bytes are no archive.
        zip_error_init_with_code(&error, ZIP_ER_NOZIP);
        std::string text = zip_error_strerror(&error);
        zip_error_fini(&error);
        return fail("zip open: " + text);
    }
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    if (!source) {
        std::string text = zip_error_strerror(&error);
        zip_error_fini(&error);
        return fail("zip open: " + text);
    }
    zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
    if (!archive) {
        zip_source_free(source);
        std::string text = zip_error_strerror(&error);
        zip_error_fini(&error);
        return fail("zip open: " + text);
    }
    zip_error_fini(&error);
    return Zip(archive);
}

Result<Entry> open_entry(zip_t* archive, zip_uint64_t index)
{
    zip_file_t* file = zip_fopen_index(archive, index, 0);
    if (!file)
        return fail(std::string("zip entry: ") + zip_strerror(archive));
    return Entry(file);
}

Result<std::string> entry_name(zip_t* archive, zip_uint64_t index)
{
    char const* name = zip_get_name(archive, index, 0);
    if (!name)
        return fail(std::string("zip entry name: ") + zip_strerror(archive));
    return std::string(name);
}

// The Unix mode an entry records, when it was made on a Unix system and records one.
std::optional<mode_t> entry_unix_mode(zip_t* archive, zip_uint64_t index)
{
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive, index, 0, &opsys, &attributes) != 0)
        return std::nullopt;
    if (opsys != ZIP_OPSYS_UNIX || (attributes >> 16) == 0)
        return std::nullopt;
    return static_cast<mode_t>(attributes >> 16);
}

// ---- POSIX, each call wrapped once ----

Result<void> write_all(int fd, char const* data, size_t size)
{
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail(support::os_error(errno));
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return {};
}

struct Fd {
    int fd { -1 };
    explicit Fd(int f)
        : fd(f)
    {
    }
    Fd(Fd const&) = delete;
    Fd& operator=(Fd const&) = delete;
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
    // Closes now so that a late write error is seen.
    Result<void> close()
    {
        int f = fd;
        fd = -1;
        if (::close(f) != 0 && errno != EINTR)
            return fail(support::os_error(errno));
        return {};
    }
};

// Removes a folder with everything in it. A path that is not a folder is refused, not removed.
Result<void> remove_folder(Path const& path)
{
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        return fail(support::os_error(errno));
    if (!S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode))
        return fail(support::os_error(ENOTDIR));
    if (S_ISLNK(st.st_mode)) {
        // A link to a folder goes, not what it points to.
        if (::unlink(path.c_str()) != 0)
            return fail(support::os_error(errno));
        return {};
    }
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec)
        return fail(support::os_error(ec));
    return {};
}

// Pushes every file written below the folder to disk before the folder is renamed into
// place, so a power loss never leaves a pointer naming a folder of empty files. One call for
// the whole file system instead of one flush per file.
Result<void> sync_folder_contents(Path const& folder)
{
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return fail(support::os_error(errno));
    int rc = ::syncfs(fd);
    int err = errno;
    ::close(fd);
    if (rc != 0)
        return fail(support::os_error(err));
    return {};
}

void sync_dir(Path const& folder)
{
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// Moves the complete staging folder to its final name. An older folder of that name is
// swapped out in one step where the file system can (so a crash never leaves half of it
// under the bundle's name) and then removed from "staging"; elsewhere it is removed first.
Result<void> put_in_place(Path const& staging, Path const& dest)
{
    struct stat st;
    if (::lstat(dest.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode))
            return fail("clear old install: " + support::os_error(ENOTDIR));
#ifdef __linux__
        if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, dest.c_str(), RENAME_EXCHANGE) == 0) {
            (void)remove_folder(staging); // the old content; the next installation or pruning retries
            return {};
        }
#endif
        if (auto removed = remove_folder(dest); !removed)
            return fail("clear old install: " + removed.error());
    }
    if (::rename(staging.c_str(), dest.c_str()) != 0)
        return fail(support::os_error(errno));
    return {};
}

// ---- path rules ----

// Path components as a path library that ignores "." and repeated separators sees them;
// the root of an absolute path is its first component.
std::vector<std::string_view> components(std::string_view path)
{
    std::vector<std::string_view> out;
    if (!path.empty() && path.front() == '/')
        out.push_back("/");
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t slash = path.find('/', pos);
        if (slash == std::string_view::npos)
            slash = path.size();
        auto part = path.substr(pos, slash - pos);
        if (!part.empty() && part != ".")
            out.push_back(part);
        pos = slash + 1;
    }
    return out;
}

bool starts_with_components(std::string_view path, std::string_view base)
{
    auto p = components(path);
    auto b = components(base);
    if (b.size() > p.size())
        return false;
    for (size_t i = 0; i < b.size(); ++i)
        if (p[i] != b[i])
            return false;
    return true;
}

constexpr size_t COPY_BUFFER = 256 * 1024;

}

std::string_view detail::last_component(std::string_view path)
{
    auto parts = components(path);
    if (parts.empty() || parts.back() == "/" || parts.back() == "..")
        return {};
    return parts.back();
}

// Extraction rules, applied to every entry in archive order; the first failure ends it:
// - the name is split at "/" only (a backslash is an ordinary character); a ".." component
//   anywhere is refused as "zip slip rejected: <name>";
// - the base joined with the name must still begin, component by component, with the base
//   (an absolute name replaces the base and is refused the same way);
// - a name ending in "/" or "\" is a folder, created with its parents; every other entry is
//   written as a regular file (whatever kind the archive records: no links are made), its
//   parent folders created as needed;
// - a file gets the Unix mode the entry records (permission bits only: no set-id or sticky
//   bits), else 0644; a file named "spawn-helper" also gets 0755 added;
// - data is streamed through one reused buffer, and the reader checks each entry's CRC.
Result<void> extract_zip_secure(std::span<std::uint8_t const> bytes, Path const& staging)
{
    auto archive = open_zip(bytes);
    if (!archive)
        return fail(archive.error());
    zip_t* za = archive->get();

    std::error_code ec;
    Path canonical = std::filesystem::canonical(staging, ec);
    std::string const base = ec ? staging.native() : canonical.native();

    zip_int64_t count = zip_get_num_entries(za, 0);
    std::unique_ptr<char[]> buffer;
    std::unordered_set<std::string> made_dirs { base };

    auto ensure_dirs = [&](std::string const& dir) -> Result<void> {
        if (made_dirs.contains(dir))
            return {};
        if (auto made = detail::make_dirs(dir); !made)
            return made;
        // Every ancestor exists now too; remember them so sibling entries skip the checks.
        for (Path p = dir; p.native().size() > base.size(); p = p.parent_path())
            if (!made_dirs.insert(p.native()).second)
                break;
        return {};
    };

    for (zip_int64_t i = 0; i < count; ++i) {
        auto index = static_cast<zip_uint64_t>(i);
        auto entry = open_entry(za, index);
        if (!entry)
            return fail(entry.error());
        auto name = entry_name(za, index);
        if (!name)
            return fail(name.error());

        std::string_view n = *name;
        for (size_t pos = 0; pos <= n.size();) {
            size_t slash = std::min(n.find('/', pos), n.size());
            if (n.substr(pos, slash - pos) == "..")
                return fail("zip slip rejected: " + *name);
            pos = slash + 1;
        }
        std::string joined = (Path(base) / *name).native();
        if (!starts_with_components(joined, base))
            return fail("zip slip rejected: " + *name);

        if (!n.empty() && (n.back() == '/' || n.back() == '\\')) {
            if (auto made = ensure_dirs(joined); !made)
                return fail("mkdir: " + made.error());
            continue;
        }
        std::string parent = Path(joined).parent_path().native();
        if (!parent.empty()) {
            if (auto made = ensure_dirs(parent); !made)
                return fail("mkdir parent: " + made.error());
        }

        Fd out(::open(joined.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (out.fd < 0)
            return fail("create file: " + support::os_error(errno));

        if (!buffer)
            buffer = std::make_unique<char[]>(COPY_BUFFER);
        for (;;) {
            zip_int64_t got = zip_fread(entry->get(), buffer.get(), COPY_BUFFER);
            if (got < 0)
                return fail(std::string("extract file: ") + zip_file_strerror(entry->get()));
            if (got == 0)
                break;
            if (auto wrote = write_all(out.fd, buffer.get(), static_cast<size_t>(got)); !wrote)
                return fail("extract file: " + wrote.error());
        }

        mode_t mode = entry_unix_mode(za, index).value_or(0644) & 0777;
        size_t slash = n.rfind('/');
        if (n.substr(slash == std::string_view::npos ? 0 : slash + 1) == "spawn-helper")
            mode |= 0755; // the runtime's helper must stay executable whatever the archiver recorded
        if (::fchmod(out.fd, mode) != 0)
            return fail(fmt::format("chmod {}: {}", joined, support::os_error(errno)));
        if (auto closed = out.close(); !closed)
            return fail("extract file: " + closed.error());
    }
    return {};
}

Result<Bundle> install_zip(std::string_view version, std::span<std::uint8_t const> bytes, Activate activate,
                           OnProgress const& on_progress)
{
    if (auto valid = validate_version(version); !valid)
        return fail(valid.error());
    auto root = bundles_root();
    if (!root)
        return fail(root.error());
    std::string folder_name(1, 'v');
    folder_name += version;
    Path const dest = *root / folder_name;

    if (auto active = installed_bundle()) {
        if (active->version == version && detail::is_regular_file(active->path / SERVER_JS))
            return *active;
        if (detail::last_component(active->path.native()) == folder_name)
            return fail("refusing to replace the running bundle");
    }

    if (on_progress)
        on_progress(progress::Installing {});

    root = bundles_root();
    if (!root)
        return fail(root.error());
    Path const staging = *root / STAGING_DIR;
    // A leftover from an interrupted installation goes first.
    if (detail::exists(staging)) {
        if (auto removed = remove_folder(staging); !removed)
            return fail("clear dest: " + removed.error());
    }
    if (auto made = detail::make_dirs(staging); !made)
        return fail("create dest: " + made.error());

    if (auto extracted = extract_zip_secure(bytes, staging); !extracted)
        return fail(extracted.error());

    if (!detail::is_regular_file(staging / SERVER_JS)) {
        (void)remove_folder(staging);
        return fail(fmt::format("bundle v{} has no {}", version, SERVER_JS));
    }
    if (auto synced = sync_folder_contents(staging); !synced)
        return fail("sync staging: " + synced.error());

    // The folder appears under its final name only complete: a crash before this leaves
    // "staging", which the next installation clears.
    if (auto placed = put_in_place(staging, dest); !placed)
        return fail(placed.error());
    sync_dir(*root);

    if (activate == Activate::Yes) {
        if (auto wrote = write_active(version, dest); !wrote)
            return fail(wrote.error());
        if (auto pending = pending_bundle(); pending && pending->version == version)
            clear_pending();
        support::log::write(support::log::Level::Info, LOG_TARGET, fmt::format("bundle installed and active: v{}", version));
    } else {
        if (auto wrote = write_pending(version, dest); !wrote)
            return fail(wrote.error());
        support::log::write(support::log::Level::Info, LOG_TARGET,
                          fmt::format("bundle downloaded, waiting for refresh: v{}", version));
    }
    return Bundle { std::string(version), dest };
}

}
