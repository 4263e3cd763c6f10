#include "bundle_manager/store.hpp"
#include "bundle_manager/store_detail.hpp"
#include "bundle_manager/zip_raw.hpp"

#include "support/fd.hpp"
#include "support/folders.hpp"
#include "support/log.hpp"
#include "support/threads.hpp"
#include "support/state_file.hpp"
#include "support/unpack_limit.hpp"

#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <fmt/format.h>
#include <memory>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>
#include <sched.h>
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

// The size the archive records for the entry's data; what is written never goes beyond it.
std::uint64_t recorded_size(zip_t* archive, zip_uint64_t index)
{
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive, index, 0, &st) != 0 || (st.valid & ZIP_STAT_SIZE) == 0)
        return 0;
    return st.size;
}

// One reader's entries in archive order: entry i of `za` is the archive's entry first + i.
struct Reader {
    zip_t* za;
    zip_uint64_t first;
    // Where its first directory record starts, for a slice; else the direct reading finds it.
    std::optional<std::uint64_t> records;
    std::optional<Zip> own;

    zip_uint64_t count() const
    {
        zip_int64_t n = zip_get_num_entries(za, 0);
        return n > 0 ? static_cast<zip_uint64_t>(n) : 0;
    }
    bool holds(zip_uint64_t index) const { return index >= first && index - first < count(); }
};

// The archive as libzip reads it: one reader of the whole archive, or for a large archive laid
// out plainly a reader of one slice of its directory at a time (zip_raw.hpp), so that libzip
// never holds a record of every entry.
class Catalog {
public:
    explicit Catalog(std::span<std::uint8_t const> bytes)
        : m_bytes(bytes)
    {
    }
    Result<void> open()
    {
        m_layout = detail::slice_layout(m_bytes, detail::slice_entries());
        return m_layout ? Result<void>() : open_whole();
    }
    // The whole archive, when a slice does not open: libzip's own result and text then count.
    Result<void> open_whole()
    {
        m_layout.reset();
        auto whole = open_zip(m_bytes);
        if (!whole)
            return fail(whole.error());
        m_whole = std::move(*whole);
        return {};
    }
    std::span<std::uint8_t const> bytes() const { return m_bytes; }
    bool sliced() const { return m_layout.has_value(); }
    zip_t* whole() const { return m_whole ? m_whole->get() : nullptr; }
    size_t readers() const { return m_layout ? m_layout->starts.size() : 1; }
    zip_uint64_t count() const
    {
        if (m_layout)
            return m_layout->count;
        zip_int64_t n = zip_get_num_entries(whole(), 0);
        return n > 0 ? static_cast<zip_uint64_t>(n) : 0;
    }
    Result<Reader> reader(size_t k) const
    {
        if (!m_layout)
            return Reader { whole(), 0, std::nullopt, std::nullopt };
        zip_error_t error;
        zip_error_init(&error);
        zip_t* za = detail::open_slice(m_bytes, *m_layout, k, &error);
        std::string text = za ? std::string() : zip_error_strerror(&error);
        zip_error_fini(&error);
        if (!za)
            return fail("zip open: " + text);
        return Reader { za, std::uint64_t { k } * m_layout->slice, m_layout->starts[k], Zip(za) };
    }
    Result<Reader> reader_of(zip_uint64_t index) const { return reader(m_layout ? index / m_layout->slice : 0); }

private:
    std::span<std::uint8_t const> m_bytes;
    std::optional<detail::SliceLayout> m_layout;
    std::optional<Zip> m_whole;
};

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
    support::Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd)
        return fail(support::os_error(errno));
    if (::syncfs(fd.get()) != 0)
        return fail(support::os_error(errno));
    return {};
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
        if (auto swapped = support::exchange_paths(staging, dest); swapped && *swapped == support::Exchanged::Yes) {
            (void)remove_folder(staging); // the old content; the next installation or pruning retries
            return {};
        }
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

namespace {

// One failure of the extraction and the entry it belongs to; the lowest entry wins.
struct Failure {
    zip_uint64_t index;
    std::string text;
};

void keep_first(std::optional<Failure>& first, Failure failure)
{
    if (!first || failure.index < first->index)
        first = std::move(failure);
}

// The zip slip rules for one entry name; the joined path when the name stays inside.
Result<std::string> inside_path(std::string const& base, std::string const& name)
{
    std::string_view n = name;
    for (size_t pos = 0; pos <= n.size();) {
        size_t slash = std::min(n.find('/', pos), n.size());
        if (n.substr(pos, slash - pos) == "..")
            return fail("zip slip rejected: " + name);
        pos = slash + 1;
    }
    std::string joined = (Path(base) / name).native();
    if (!starts_with_components(joined, base))
        return fail("zip slip rejected: " + name);
    return joined;
}

bool names_folder(std::string_view name)
{
    return !name.empty() && (name.back() == '/' || name.back() == '\\');
}

// Nothing from an archive may be changed by other local users: the engine runs as this user.
constexpr mode_t ARCHIVE_MODE_BITS = 0755;

// The mode a file entry gets: its recorded permission bits (no set-id or sticky bits, no write
// bits for group or others), else 0644; the runtime's helper must stay executable whatever the
// archiver recorded.
mode_t file_mode(zip_t* za, zip_uint64_t index, std::string_view name)
{
    mode_t mode = entry_unix_mode(za, index).value_or(0644) & ARCHIVE_MODE_BITS;
    size_t slash = name.rfind('/');
    if (name.substr(slash == std::string_view::npos ? 0 : slash + 1) == "spawn-helper")
        mode |= 0755;
    return mode;
}

// Creates folders below the base, remembering what exists so sibling entries skip the checks.
class FolderMaker {
public:
    explicit FolderMaker(std::string const& base)
        : m_base(base)
        , m_made { base }
    {
    }
    Result<void> ensure(std::string const& dir)
    {
        if (m_made.contains(dir))
            return {};
        if (auto made = detail::make_dirs(dir, ARCHIVE_MODE_BITS); !made)
            return made;
        for (Path p = dir; p.native().size() > m_base.size(); p = p.parent_path())
            if (!m_made.insert(p.native()).second)
                break;
        return {};
    }

private:
    std::string m_base;
    std::unordered_set<std::string> m_made;
};

// The process's file creation mask, read without changing it: umask() would change it for a
// moment for every thread. None where the system does not tell it.
std::optional<mode_t> creation_mask()
{
    auto status = support::read_file("/proc/self/status");
    if (!status)
        return std::nullopt;
    std::string_view text = *status;
    size_t at = text.find("\nUmask:");
    if (at == std::string_view::npos)
        return std::nullopt;
    text.remove_prefix(at + 7);
    text.remove_prefix(std::min(text.find_first_not_of(" \t"), text.size()));
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 8);
    if (ec != std::errc() || end == text.data() || value > 0777)
        return std::nullopt;
    return static_cast<mode_t>(value);
}

// Writes one file of `size` bytes: create it, let `fill` write the data, set the mode, close.
// `fill` gives false when it gave up on the data; the file is then left for the caller to write
// again. `new_file_mask`, given when the file cannot exist yet, is the creation mask: a mode it
// leaves whole, and that lets the owner write again, is given at creation instead of by a call
// of its own per file.
template<typename Fill>
Result<bool> write_file(std::string const& joined, mode_t mode, std::uint64_t size, Fill&& fill,
                        std::optional<mode_t> new_file_mask)
{
    bool const mode_at_create = new_file_mask && (mode & *new_file_mask) == 0 && (mode & S_IWUSR) != 0;
    support::Fd out(::open(joined.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                           mode_at_create ? mode : 0600));
    if (!out)
        return fail("create file: " + support::os_error(errno));
    Result<bool> filled = fill(out.get());
    if (!filled || !*filled)
        return filled;
#ifdef __linux__
    // A large file starts going to disk now, alongside the other files, so the flush before
    // the folder is renamed into place has less left to wait for. Small files wait for that
    // flush: started one by one, each costs a request to the device of its own, which took a
    // sixth of the processor time of a bundle of many small files.
    constexpr std::uint64_t EARLY_WRITE_BACK = 256 * 1024;
    if (size >= EARLY_WRITE_BACK)
        (void)::sync_file_range(out.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
    if (!mode_at_create && ::fchmod(out.get(), mode) != 0)
        return fail(fmt::format("chmod {}: {}", joined, support::os_error(errno)));
    if (auto closed = out.close(); !closed)
        return fail(fmt::format("extract file: {}: {}", joined, closed.error()));
    return true;
}

// Writes one file entry through libzip, which checks the entry's CRC as it reads but not its
// size: data beyond the recorded size is refused here, so that an archive cannot write more
// than the free-space check was told.
Result<void> write_entry(zip_file_t* entry, std::uint64_t recorded, std::string const& joined, mode_t mode,
                         char* buffer, std::optional<mode_t> new_file_mask = std::nullopt)
{
    auto written = write_file(joined, mode, recorded, [&](int fd) -> Result<bool> {
        for (support::unpack::Budget budget(recorded);;) {
            zip_int64_t got = zip_fread(entry, buffer, COPY_BUFFER);
            if (got < 0)
                return fail(std::string("extract file: ") + zip_file_strerror(entry));
            if (got == 0)
                return true;
            if (!budget.take(static_cast<std::uint64_t>(got)))
                return fail(fmt::format("extract file: more data than the {} bytes the archive records", recorded));
            if (auto wrote = support::write_all(fd, std::string_view(buffer, static_cast<size_t>(got))); !wrote)
                return fail(fmt::format("extract file: {}: {}", joined, wrote.error()));
        }
    }, new_file_mask);
    if (!written)
        return fail(written.error());
    return {};
}

// Writes one plain entry straight from the archive's bytes. False when its data did not come
// out exactly as recorded: libzip then writes it again, with its own result.
Result<bool> write_raw_entry(std::span<std::uint8_t const> bytes, detail::RawEntry const& entry,
                             std::string const& joined, mode_t mode, char* buffer, std::optional<mode_t> new_file_mask)
{
    return write_file(joined, mode, entry.size, [&](int fd) -> Result<bool> {
        return detail::read_raw_entry(bytes, entry, buffer, COPY_BUFFER, [&](char const* data, size_t size) -> Result<void> {
            if (auto wrote = support::write_all(fd, std::string_view(data, size)); !wrote)
                return fail(fmt::format("extract file: {}: {}", joined, wrote.error()));
            return {};
        });
    }, new_file_mask);
}

// Every entry in archive order, one after the other; the first failure ends it. Used when
// entries overlap (a name given twice, a file where a folder goes), where only the order of
// the writes decides the outcome.
Result<void> extract_in_order(Catalog const& catalog, std::string const& base)
{
    auto buffer = std::make_unique_for_overwrite<char[]>(COPY_BUFFER);
    FolderMaker folders(base);
    for (size_t k = 0; k < catalog.readers(); ++k) {
        auto reader = catalog.reader(k);
        if (!reader)
            return fail(reader.error());
        zip_t* za = reader->za;
        for (zip_uint64_t index = 0; index < reader->count(); ++index) {
            auto entry = open_entry(za, index);
            if (!entry)
                return fail(entry.error());
            auto name = entry_name(za, index);
            if (!name)
                return fail(name.error());
            auto joined = inside_path(base, *name);
            if (!joined)
                return fail(joined.error());
            if (names_folder(*name)) {
                if (auto made = folders.ensure(*joined); !made)
                    return fail("mkdir: " + made.error());
                continue;
            }
            std::string parent = Path(*joined).parent_path().native();
            if (!parent.empty()) {
                if (auto made = folders.ensure(parent); !made)
                    return fail("mkdir parent: " + made.error());
            }
            if (auto written = write_entry(entry->get(), recorded_size(za, index), *joined,
                                           file_mode(za, index, *name), buffer.get());
                !written)
                return written;
        }
    }
    return {};
}

// Where a job's path lies in the plan's one text of paths: each is the joined path without
// the base, so a million entries cost their names and no more than a few words each.
struct PathRef {
    std::uint64_t at;
    std::uint32_t size;
};

// A file entry to write, in archive order, with where its data lies when it is read straight
// from the bytes.
struct FileJob {
    zip_uint64_t index;
    PathRef path;
    mode_t mode;
    bool direct;
    detail::RawEntry raw;
};

// A folder to create for the entry `index`: the folder entry itself, or a file's parent that
// no earlier entry needs.
struct FolderJob {
    zip_uint64_t index;
    PathRef path;
    bool parent;
};

struct Plan {
    std::string base;
    std::string paths;
    std::vector<FolderJob> folders;
    std::vector<FileJob> files;
    // The first entry whose name, path or opening fails; nothing from it on is written.
    std::optional<Failure> stop;
    // Two entries land on the same path, or a file where a folder goes.
    bool overlapping { false };
    // What the whole archive records it unpacks to; saturates rather than wraps.
    std::uint64_t total { 0 };

    PathRef keep(std::string_view joined)
    {
        PathRef ref { paths.size(), static_cast<std::uint32_t>(joined.size() - base.size()) };
        paths.append(joined.substr(base.size()));
        return ref;
    }
    // The joined path again, in a buffer the caller reuses.
    std::string const& path(PathRef ref, std::string& out) const
    {
        out.assign(base);
        out.append(paths, ref.at, ref.size);
        return out;
    }
};

// The path relative to the base as a key, "." components and doubled slashes dropped.
std::string path_key(std::string_view joined, size_t base_size)
{
    std::string key;
    for (auto part : components(joined.substr(base_size))) {
        if (part == "/")
            continue;
        key += part;
        key += '/';
    }
    return key;
}

// File keys are kept as hashes: two paths that only share a hash make the extraction take the
// slower way in archive order, which is right for any archive.
std::uint64_t key_hash(std::string_view key)
{
    return std::hash<std::string_view> {}(key);
}

// Checks every entry's name and path in archive order, without touching the disk, and finds
// where the data of each plain file entry lies. Fails only when a reader does not open.
Result<Plan> plan_extraction(Catalog const& catalog, std::string const& base)
{
    Plan plan;
    plan.base = base;
    size_t const count = static_cast<size_t>(catalog.count());
    // Sized once from the entry count libzip has read: growing by doubling would hold the old
    // and the new array at once.
    std::vector<std::uint64_t> file_keys;
    file_keys.reserve(count);
    plan.files.reserve(count);
    // Folders are few beside files, and kept exactly: they decide which folder jobs are made.
    std::unordered_set<std::string> folder_keys;
    // The key and every ancestor are folders. Whether the key itself is new.
    auto add_folder_keys = [&](std::string key) {
        bool first = true, added = false;
        while (!key.empty()) {
            if (!folder_keys.insert(key).second)
                break;
            added |= first;
            first = false;
            key.pop_back();
            size_t slash = key.rfind('/');
            key.resize(slash == std::string::npos ? 0 : slash + 1);
        }
        return added;
    };
    bool stopped = false;
    for (size_t k = 0; k < catalog.readers(); ++k) {
        auto reader = catalog.reader(k);
        if (!reader)
            return fail(reader.error());
        zip_t* za = reader->za;
        zip_uint64_t const entries = reader->count();
        for (zip_uint64_t i = 0; i < entries; ++i) {
            plan.total = support::unpack::add_recorded(plan.total, recorded_size(za, i));
        }
        if (stopped)
            continue;
        auto const raw = reader->records ? detail::locate_entries(catalog.bytes(), za, *reader->records)
                                         : detail::locate_entries(catalog.bytes(), za);
        // A failure of a later step is reported only when the entry itself opens, as in order.
        auto stop_at = [&](zip_uint64_t i, std::string text) {
            if (auto entry = open_entry(za, i); !entry)
                text = entry.error();
            plan.stop = Failure { reader->first + i, std::move(text) };
            stopped = true;
        };
        for (zip_uint64_t i = 0; i < entries && !stopped; ++i) {
            zip_uint64_t const index = reader->first + i;
            auto name = entry_name(za, i);
            if (!name) {
                stop_at(i, name.error());
                break;
            }
            auto joined = inside_path(base, *name);
            if (!joined) {
                stop_at(i, joined.error());
                break;
            }
            std::string key = path_key(*joined, base.size());
            if (names_folder(*name)) {
                // Folder entries are opened like files; a folder that does not open fails here.
                if (auto entry = open_entry(za, i); !entry) {
                    plan.stop = Failure { index, entry.error() };
                    stopped = true;
                    break;
                }
                add_folder_keys(key);
                plan.folders.push_back(FolderJob { index, plan.keep(*joined), false });
                continue;
            }
            // Writing happens off this reader; that the entry opens is checked here, in order.
            if (auto entry = open_entry(za, i); !entry) {
                plan.stop = Failure { index, entry.error() };
                stopped = true;
                break;
            }
            // A file at the base itself: only writing in order decides what happens.
            if (key.empty()) {
                plan.overlapping = true;
                stopped = true;
                break;
            }
            file_keys.push_back(key_hash(key));
            key.pop_back();
            size_t slash = key.rfind('/');
            bool const new_parent = add_folder_keys(key.substr(0, slash == std::string::npos ? 0 : slash + 1));
            // The parent path is a prefix of the joined one; the base itself exists already.
            std::string parent = Path(*joined).parent_path().native();
            if (new_parent && parent.size() > base.size())
                plan.folders.push_back(FolderJob { index, plan.keep(parent), true });
            FileJob job { index, plan.keep(*joined), file_mode(za, i, *name), false, {} };
            if (i < raw.size() && raw[i]) {
                job.direct = true;
                job.raw = *raw[i];
            }
            plan.files.push_back(job);
        }
    }
    // A file where another file or a folder goes, whichever came first.
    std::unordered_set<std::uint64_t> folder_hashes;
    for (auto const& key : folder_keys)
        folder_hashes.insert(key_hash(key));
    std::sort(file_keys.begin(), file_keys.end());
    plan.overlapping = plan.overlapping || std::adjacent_find(file_keys.begin(), file_keys.end()) != file_keys.end()
        || std::any_of(file_keys.begin(), file_keys.end(), [&](std::uint64_t key) { return folder_hashes.contains(key); });
    return plan;
}

// Where each run of files handed to one thread starts: a new run at each change of folder, and
// after a number of files or bytes that still leaves every thread several runs, so that none
// is left with a long one at the end (large files often lie side by side in one folder).
std::vector<size_t> folder_runs(Plan const& plan, unsigned threads)
{
    size_t const run_files = std::clamp<size_t>(plan.files.size() / (size_t { threads } * 8), 8, 1024);
    std::vector<size_t> starts;
    std::string_view const paths = plan.paths;
    std::string_view folder;
    constexpr std::uint64_t RUN_BYTES = 1024 * 1024;
    size_t in_run = 0;
    std::uint64_t run_bytes = 0;
    for (size_t j = 0; j < plan.files.size(); ++j) {
        std::string_view const path = paths.substr(plan.files[j].path.at, plan.files[j].path.size);
        std::string_view const parent = path.substr(0, std::min(path.rfind('/'), path.size()));
        if (j == 0 || parent != folder || in_run == run_files || run_bytes >= RUN_BYTES) {
            starts.push_back(j);
            folder = parent;
            in_run = 0;
            run_bytes = 0;
        }
        ++in_run;
        if (plan.files[j].direct)
            run_bytes += plan.files[j].raw.size;
    }
    return starts;
}

// How many threads write files: the cores this process may use, fewer for small archives. A
// thread pays for itself with a few hundred files or a few MiB to inflate: threads creating
// files at once contend in the file system, which cost 2,000 files (36 MB) a sixth more
// processor time on eight threads than on four, for no gain in time.
unsigned writer_count(size_t files, std::uint64_t bytes)
{
    unsigned cores = 1;
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) == 0)
        cores = static_cast<unsigned>(CPU_COUNT(&set));
    constexpr size_t FILES_PER_THREAD = 500;
    constexpr std::uint64_t BYTES_PER_THREAD = 8 << 20;
    std::uint64_t const wanted = std::max<std::uint64_t>(files / FILES_PER_THREAD, bytes / BYTES_PER_THREAD);
    return static_cast<unsigned>(std::clamp<std::uint64_t>(wanted, 1, std::max(cores, 1u)));
}

// Writes the planned files below `limit` on several threads. Plain entries are inflated
// straight from the bytes; the others, and any whose data does not come out as recorded, go
// through libzip: the whole archive's reader, or one a helper opens when it first needs one,
// or for a sliced archive the reader of the entry's slice, shared. Files are handed out in
// archive order, so once an entry fails no later one is started; the failure of the lowest
// entry is returned.
std::optional<Failure> write_files(Catalog const& catalog, Plan const& plan, zip_uint64_t limit)
{
    std::optional<mode_t> const mask = creation_mask();
    std::span<std::uint8_t const> const bytes = catalog.bytes();
    std::vector<FileJob> const& files = plan.files;
    // Each reader holds a few hundred bytes per entry: helpers open readers of their own only
    // while that stays small, and otherwise share the first.
    constexpr zip_uint64_t READER_ENTRIES = 200'000;
    std::atomic<zip_uint64_t> readers_left { catalog.sliced() ? 0 : READER_ENTRIES / std::max<zip_uint64_t>(1, catalog.count()) };
    std::atomic<zip_uint64_t> lowest_failed { limit };
    std::mutex failure_lock;
    std::optional<Failure> failure;
    // Taken around every use of the shared reader: the whole archive's, which a helper borrows
    // should opening its own fail, or the slice last needed.
    std::mutex shared_lock;
    std::optional<Reader> shared;
    if (!catalog.sliced())
        shared = Reader { catalog.whole(), 0, std::nullopt, std::nullopt };

    // Threads creating files in one folder wait for its lock, spinning: the files of a folder go
    // to one thread, a large folder in a few pieces.
    unsigned const threads = writer_count(files.size(), plan.total);
    std::vector<size_t> const runs = folder_runs(plan, threads);
    std::atomic<size_t> next_run { 0 };
    auto work = [&](bool helper) {
        auto buffer = std::make_unique_for_overwrite<char[]>(COPY_BUFFER);
        std::optional<Zip> own_reader;
        bool may_open = helper;
        std::string path;
        auto through_libzip = [&](FileJob const& job) -> Result<void> {
            if (may_open) {
                may_open = false;
                zip_uint64_t left = readers_left.load();
                while (left > 0 && !readers_left.compare_exchange_weak(left, left - 1)) {
                }
                if (left > 0) {
                    if (auto opened = open_zip(bytes))
                        own_reader = std::move(*opened);
                }
            }
            std::unique_lock<std::mutex> lock;
            zip_t* za = nullptr;
            zip_uint64_t index = job.index;
            if (own_reader) {
                za = own_reader->get();
            } else {
                lock = std::unique_lock(shared_lock);
                if (!shared || !shared->holds(job.index)) {
                    shared.reset();
                    auto opened = catalog.reader_of(job.index);
                    if (!opened)
                        return fail(opened.error());
                    shared = std::move(*opened);
                }
                za = shared->za;
                index = job.index - shared->first;
            }
            auto entry = open_entry(za, index);
            if (!entry)
                return fail(entry.error());
            return write_entry(entry->get(), recorded_size(za, index), path, job.mode, buffer.get(), mask);
        };
        for (size_t run; (run = next_run.fetch_add(1, std::memory_order_relaxed)) < runs.size();) {
            size_t const end = run + 1 < runs.size() ? runs[run + 1] : files.size();
            for (size_t j = runs[run]; j < end; ++j) {
                FileJob const& job = files[j];
                if (job.index >= lowest_failed.load(std::memory_order_relaxed))
                    return;
                plan.path(job.path, path);
                Result<void> written = [&]() -> Result<void> {
                    if (job.direct) {
                        auto fast = write_raw_entry(bytes, job.raw, path, job.mode, buffer.get(), mask);
                        if (!fast)
                            return fail(fast.error());
                        if (*fast)
                            return {};
                    }
                    return through_libzip(job);
                }();
                if (!written) {
                    std::lock_guard lock(failure_lock);
                    keep_first(failure, Failure { job.index, written.error() });
                    if (job.index < lowest_failed.load())
                        lowest_failed.store(job.index);
                    return;
                }
            }
        }
    };

    std::vector<support::Thread> helpers;
    for (unsigned t = 1; t < threads; ++t) {
        auto helper = support::start_thread([&work] { work(true); });
        if (!helper)
            break; // fewer threads; the calling thread alone can do all of it
        helpers.push_back(std::move(*helper));
    }
    work(false);
    for (auto& helper : helpers)
        helper.join();
    return failure;
}

}

// Extraction rules, applied to every entry in archive order; the first failure in that order
// is the one reported:
// - the name is split at "/" only (a backslash is an ordinary character); a ".." component
//   anywhere is refused as "zip slip rejected: <name>";
// - the base joined with the name must still begin, component by component, with the base
//   (an absolute name replaces the base and is refused the same way);
// - a name ending in "/" or "\" is a folder, created with its parents; every other entry is
//   written as a regular file (whatever kind the archive records: no links are made), its
//   parent folders created as needed;
// - a file gets the Unix mode the entry records (permission bits only: no set-id or sticky
//   bits, nothing writable by group or others), else 0644; a file named "spawn-helper" also
//   gets 0755 added; folders are made 0755 before the umask;
// - data is streamed through one reused buffer per thread, and each entry's size and CRC are
//   checked; plain entries are inflated straight from the bytes, any other (or any whose data
//   does not come out as recorded) through libzip, whose result and text count; no entry
//   writes more than the size the archive records for it.
// All names and paths are checked, and every file entry opened, before anything is written;
// folders are then made in order, and files written on several threads. Entries that overlap
// are written one after the other in archive order, where the order decides the result.
namespace {

// Told the archive's recorded total once every name is checked and before anything is written.
using BeforeWriting = std::function<Result<void>(std::uint64_t recorded)>;

Result<void> extract(std::span<std::uint8_t const> bytes, Path const& staging, BeforeWriting const& before_writing)
{
    Catalog catalog(bytes);
    if (auto opened = catalog.open(); !opened)
        return opened;

    std::error_code ec;
    Path canonical = std::filesystem::canonical(staging, ec);
    std::string const base = ec ? staging.native() : canonical.native();

    auto plan = plan_extraction(catalog, base);
    if (!plan && catalog.sliced()) {
        // A slice that does not open: the whole archive's reader decides, with libzip's text.
        if (auto opened = catalog.open_whole(); !opened)
            return opened;
        plan = plan_extraction(catalog, base);
    }
    if (!plan)
        return fail(plan.error());
    if (before_writing) {
        if (auto fits = before_writing(plan->total); !fits)
            return fits;
    }
    if (plan->overlapping)
        return extract_in_order(catalog, base);

    std::optional<Failure> failure = std::move(plan->stop);
    FolderMaker folders(base);
    std::string path;
    for (auto const& folder : plan->folders) {
        if (failure && folder.index >= failure->index)
            break;
        if (auto made = folders.ensure(plan->path(folder.path, path)); !made) {
            std::string text = (folder.parent ? "mkdir parent: " : "mkdir: ") + made.error();
            if (folder.parent) {
                if (auto reader = catalog.reader_of(folder.index); !reader)
                    text = reader.error();
                else if (auto entry = open_entry(reader->za, folder.index - reader->first); !entry)
                    text = entry.error();
            }
            failure = Failure { folder.index, std::move(text) };
            break;
        }
    }
    zip_uint64_t const limit = failure ? failure->index : std::numeric_limits<zip_uint64_t>::max();
    if (auto written = write_files(catalog, *plan, limit))
        keep_first(failure, std::move(*written));
    if (failure)
        return fail(failure->text);
    return {};
}

}

Result<void> extract_zip_secure(std::span<std::uint8_t const> bytes, Path const& staging)
{
    return extract(bytes, staging, nullptr);
}

Result<Bundle> install_zip(BundleLock const& held, std::string_view version, std::span<std::uint8_t const> bytes,
                           Activate activate, OnProgress const& on_progress)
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
    // From here on a failure removes "staging" again, so that a half-written folder does not
    // keep holding the space (on a full disk, the pointer files still need a little).
    auto failed = [&staging](std::string text) -> Result<Bundle> {
        (void)remove_folder(staging);
        return fail(std::move(text));
    };
    if (auto made = detail::make_dirs(staging); !made)
        return failed("create dest: " + made.error());

    // An archive that cannot fit is refused before it fills the disk the pointer files and
    // everything else of this user live on.
    auto room = [&](std::uint64_t recorded) -> Result<void> {
        auto free = support::unpack::free_space(staging);
        if (free && recorded > *free)
            return fail(fmt::format("not enough free space to install v{}: it needs {}, {} is free", version,
                                    support::unpack::size_text(recorded, true), support::unpack::size_text(*free, false)));
        return {};
    };
    if (auto extracted = extract(bytes, staging, room); !extracted)
        return failed(extracted.error());

    if (!detail::is_regular_file(staging / SERVER_JS))
        return failed(fmt::format("bundle v{} has no {}", version, SERVER_JS));
    if (auto synced = sync_folder_contents(staging); !synced)
        return failed(fmt::format("sync staging {}: {}", staging.native(), synced.error()));

    // The folder appears under its final name only complete: a crash before this leaves
    // "staging", which the next installation clears.
    if (auto placed = put_in_place(staging, dest); !placed)
        return failed(placed.error());
    support::sync_dir(*root);

    if (activate == Activate::Yes) {
        if (auto wrote = write_active(held, version, dest); !wrote)
            return fail(wrote.error());
        if (auto pending = pending_bundle(); pending && pending->version == version)
            clear_pending(held);
        support::log::write(support::log::Level::Info, LOG_TARGET, fmt::format("bundle installed and active: v{}", version));
    } else {
        if (auto wrote = write_pending(held, version, dest); !wrote)
            return fail(wrote.error());
        support::log::write(support::log::Level::Info, LOG_TARGET,
                          fmt::format("bundle downloaded, waiting for refresh: v{}", version));
    }
    return Bundle { std::string(version), dest };
}

}
