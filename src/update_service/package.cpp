/*
 * Unpacks a gzip-compressed tar package from memory into a new folder. unpack first reads the gzip
 * stream to its end in check_gzip_complete, then reads the tar entries one by one into an
 * Unpacker. The Unpacker keeps sets of the folders, files and links it has made, relative to dest,
 * and judges each entry against them. It refuses absolute names, "..", paths through the package's
 * own links, duplicates, names under files and other entry types. Once all entries are in, finish
 * applies folder permissions, resolves every symbolic link for real and flushes the folders.
 * Content size and entry count are bounded.
 */
#include "update_service/package.hpp"

#include "support/fd.hpp"
#include "support/state_file.hpp"
#include "support/unpack_limit.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <fmt/format.h>
#include <memory>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace update_service::package {

namespace fs = std::filesystem;

namespace {

struct ArchiveFree {
    void operator()(archive* a) const { archive_read_free(a); }
};

// libarchive may report a fatal error without any text (a null pointer), which must not reach
// the formatter.
std::string archive_text(archive* a, std::string_view otherwise = "the archive is damaged")
{
    // The fallback text is used both for a null error string and for an empty one.
    char const* text = archive_error_string(a);
    return text && *text ? std::string(text) : std::string(otherwise);
}

std::string sys_error(std::string_view what, fs::path const& path)
{
    return fmt::format("{} {}: {}", what, path.string(), support::os_error(errno));
}

// Splits an entry name into its components under the name rules; none for the root itself.
Result<std::vector<std::string>> components(std::string_view name)
{
    // Splits at "/" and drops empty and "." parts, so "./a//b/." gives {"a", "b"}, and "" or "."
    // gives no parts, meaning the root. Any ".." part is refused outright rather than resolved.
    if (name.starts_with('/'))
        return fail(fmt::format("update package entry `{}` has an absolute name", name));
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= name.size()) {
        size_t slash = name.find('/', start);
        std::string_view part = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (part == "..")
            return fail(fmt::format("update package entry `{}` leaves the package folder", name));
        if (!part.empty() && part != ".")
            out.emplace_back(part);
        if (slash == std::string_view::npos)
            break;
        start = slash + 1;
    }
    return out;
}

// Joins the first count parts, so join(parts, i) names the i-th ancestor chain; for {"a", "b",
// "c"} and 2 it gives "a/b".
std::string join(std::vector<std::string> const& parts, size_t count)
{
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        if (i)
            out += '/';
        out += parts[i];
    }
    return out;
}

// An existing name is accepted only if lstat shows a real folder. lstat does not follow links, so
// a link to a folder in that place is refused.
Result<void> make_dir(fs::path const& path)
{
    if (::mkdir(path.c_str(), 0700) == 0)
        return {};
    if (errno != EEXIST)
        return fail(sys_error("create folder", path));
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return fail(sys_error("inspect", path));
    if (!S_ISDIR(st.st_mode))
        return fail(fmt::format("update package entry {} is not a folder", path.string()));
    return {};
}

Result<void> sync_path(fs::path const& path, int flags)
{
    // O_NOFOLLOW makes the open fail on a symbolic link instead of flushing whatever it points to.
    support::Fd f(::open(path.c_str(), flags | O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!f)
        return fail(sys_error("open", path));
    if (::fsync(f.get()) != 0)
        return fail(sys_error("flush", path));
    return {};
}

Result<fs::path> real_path(fs::path const& path)
{
    char buf[PATH_MAX];
    if (!::realpath(path.c_str(), buf))
        return fail(sys_error("resolve", path));
    return fs::path(buf);
}

// Compares strings with a "/" boundary, so "/x/ab" is not inside "/x/a" while "/x/a/b" and "/x/a"
// itself are.
bool inside(fs::path const& root, fs::path const& path)
{
    std::string r = root.string();
    std::string p = path.string();
    return p == r || (p.size() > r.size() && p.starts_with(r) && p[r.size()] == '/');
}

// The unpacking state: what the package has made so far, relative to dest.
struct Unpacker {
    // dirs holds every folder made, whether by its own entry or as a parent of one; dir_modes
    // holds only explicit folder entries, in archive order. content counts file bytes written
    // against MAX_UNPACKED_BYTES.
    fs::path dest;
    std::set<std::string> dirs;
    std::set<std::string> files;
    std::set<std::string> links;
    std::vector<std::pair<std::string, mode_t>> dir_modes;
    support::unpack::Budget content { MAX_UNPACKED_BYTES };

    // The folders on the way to parts (not parts itself) must not be links the package made.
    Result<void> check_no_link_on_way(std::vector<std::string> const& parts, std::string_view name)
    {
        // Checks the ancestors only, from the first component up to the parent; the full name
        // itself being a link is caught by claim_name or add_dir.
        for (size_t i = 1; i < parts.size(); ++i)
            if (links.contains(join(parts, i)))
                return fail(fmt::format("update package entry `{}` passes through a symbolic link", name));
        return {};
    }

    Result<void> make_parents(std::vector<std::string> const& parts)
    {
        // Creates missing ancestors in order from the top. An ancestor that is already a package
        // file is refused; links among them were already refused by check_no_link_on_way.
        for (size_t i = 1; i < parts.size(); ++i) {
            std::string rel = join(parts, i);
            if (dirs.contains(rel))
                continue;
            if (files.contains(rel))
                return fail(fmt::format("update package entry `{}` is under a file", join(parts, parts.size())));
            if (auto ok = make_dir(dest / rel); !ok)
                return ok;
            dirs.insert(rel);
        }
        return {};
    }

    Result<void> claim_name(std::string const& rel, std::string_view name)
    {
        // A name already used by any kind of entry is refused, so a file can never replace a
        // folder or a link of the package.
        if (dirs.contains(rel) || files.contains(rel) || links.contains(rel))
            return fail(fmt::format("update package entry `{}` is given twice", name));
        return {};
    }

    Result<void> add_dir(std::string const& rel, mode_t perm)
    {
        // A folder given twice, or given after being made as a parent, is accepted. Each
        // occurrence adds to dir_modes, and since finish applies them in order, the last mode
        // wins.
        if (files.contains(rel) || links.contains(rel))
            return fail(fmt::format("update package entry `{}` is given twice", rel));
        if (!dirs.contains(rel)) {
            if (auto ok = make_dir(dest / rel); !ok)
                return ok;
            dirs.insert(rel);
        }
        dir_modes.emplace_back(rel, perm);
        return {};
    }

    Result<void> add_file(archive* a, std::string const& rel, mode_t perm)
    {
        fs::path path = dest / rel;
        // O_CREAT | O_EXCL | O_NOFOLLOW fails if anything, a link included, already has this name.
        // Mode 0600 keeps the file private until fchmod sets the entry's own mode after writing.
        support::Fd f(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!f)
            return fail(sys_error("create", path));
        files.insert(rel);
        char buf[64 * 1024];
        while (true) {
            la_ssize_t n = archive_read_data(a, buf, sizeof buf);
            if (n < 0)
                return fail(fmt::format("update package entry `{}`: {}", rel, archive_text(a)));
            if (n == 0)
                break;
            // Each chunk is charged to the shared budget before it is written, so the total over
            // all files cannot exceed MAX_UNPACKED_BYTES by more than one refused chunk.
            if (!content.take(static_cast<uint64_t>(n)))
                return fail(fmt::format("the update package unpacks to more than {} bytes", MAX_UNPACKED_BYTES));
            if (auto wrote = support::write_all(f.get(), std::string_view(buf, static_cast<size_t>(n))); !wrote)
                return fail(fmt::format("write {}: {}", path.string(), wrote.error()));
        }
        if (::fchmod(f.get(), perm) != 0)
            return fail(sys_error("set permissions of", path));
        if (::fsync(f.get()) != 0)
            return fail(sys_error("flush", path));
        return {};
    }

    Result<void> add_symlink(std::vector<std::string> const& parts, std::string const& rel, std::string_view target)
    {
        // The target is walked lexically from the link's own folder. For a link "a/b/l", "../../x"
        // goes to {} and then {"x"} and passes, while "../../../x" fails at the third "..". The
        // walk cannot see through other links, which check_links_resolve_inside covers after
        // unpacking.
        if (target.empty() || target.starts_with('/'))
            return fail(fmt::format("update package link `{}` points outside the package", rel));
        // Read the target from the link's folder; ".." may climb only within dest.
        std::vector<std::string> where(parts.begin(), parts.end() - 1);
        size_t start = 0;
        while (start <= target.size()) {
            size_t slash = target.find('/', start);
            std::string_view part = target.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
            if (part == "..") {
                if (where.empty())
                    return fail(fmt::format("update package link `{}` points outside the package", rel));
                where.pop_back();
            } else if (!part.empty() && part != ".") {
                where.emplace_back(part);
            }
            if (slash == std::string_view::npos)
                break;
            start = slash + 1;
        }
        fs::path path = dest / rel;
        if (::symlink(std::string(target).c_str(), path.c_str()) != 0)
            return fail(sys_error("create link", path));
        links.insert(rel);
        return {};
    }

    Result<void> add_hardlink(std::string const& rel, std::string_view target_name)
    {
        // The target goes through the same name rules as an entry, and it must already be a
        // regular file of this package, or an earlier hard link to one, in the files set.
        auto target = components(target_name);
        if (!target)
            return fail(target.error());
        if (target->empty())
            return fail(fmt::format("update package link `{}` points outside the package", rel));
        if (auto ok = check_no_link_on_way(*target, target_name); !ok)
            return ok;
        std::string target_rel = join(*target, target->size());
        if (!files.contains(target_rel))
            return fail(fmt::format("update package link `{}` names no earlier file of the package", rel));
        fs::path path = dest / rel;
        if (::linkat(AT_FDCWD, (dest / target_rel).c_str(), AT_FDCWD, path.c_str(), 0) != 0)
            return fail(sys_error("create link", path));
        // The new name joins files, so later hard links may name it and later entries cannot reuse
        // it.
        files.insert(rel);
        return {};
    }

    Result<void> add(archive* a, archive_entry* entry)
    {
        char const* raw = archive_entry_pathname(entry);
        if (!raw)
            return fail("update package entry without a readable name");
        std::string_view name = raw;
        auto parts = components(name);
        if (!parts)
            return fail(parts.error());
        mode_t type = archive_entry_filetype(entry);
        // The only nameless entry allowed is a plain folder entry for the root itself, such as
        // "./"; it needs no action.
        if (parts->empty()) {
            if (type == AE_IFDIR && !archive_entry_hardlink(entry))
                return {};
            return fail(fmt::format("update package entry `{}` has no name", name));
        }
        if (auto ok = check_no_link_on_way(*parts, name); !ok)
            return ok;
        std::string rel = join(*parts, parts->size());
        // Masking with 0777 drops set-id and sticky bits from every entry.
        mode_t perm = archive_entry_perm(entry) & 0777;

        // An entry carrying a hard-link name is handled as a link whatever file type it reports,
        // so this check comes before the type switch.
        if (char const* hard = archive_entry_hardlink(entry)) {
            if (auto ok = claim_name(rel, name); !ok)
                return ok;
            if (auto ok = make_parents(*parts); !ok)
                return ok;
            return add_hardlink(rel, hard);
        }
        switch (type) {
        case AE_IFDIR:
            if (auto ok = make_parents(*parts); !ok)
                return ok;
            return add_dir(rel, perm);
        case AE_IFREG:
            if (auto ok = claim_name(rel, name); !ok)
                return ok;
            if (auto ok = make_parents(*parts); !ok)
                return ok;
            return add_file(a, rel, perm);
        case AE_IFLNK: {
            char const* target = archive_entry_symlink(entry);
            if (auto ok = claim_name(rel, name); !ok)
                return ok;
            if (auto ok = make_parents(*parts); !ok)
                return ok;
            // A missing link target becomes "", which add_symlink refuses.
            return add_symlink(*parts, rel, target ? target : "");
        }
        default:
            return fail(fmt::format("update package entry `{}` is neither a file, a folder nor a link", name));
        }
    }

    // Links may still reach out through other links ("a" -> "." makes "a/.." the parent), so
    // each one is resolved for real once the whole tree is there.
    Result<void> check_links_resolve_inside()
    {
        // dest is resolved too, so both sides of the inside test are in resolved form even if dest
        // lies under a link. A link that does not resolve, dangling or looping, makes real_path
        // fail and is refused as pointing outside.
        auto root = real_path(dest);
        if (!root)
            return fail(root.error());
        for (auto const& rel : links) {
            auto resolved = real_path(dest / rel);
            if (!resolved || !inside(*root, *resolved))
                return fail(fmt::format("update package link `{}` points outside the package", rel));
        }
        return {};
    }

    Result<void> finish()
    {
        // Folder modes are applied only now, after every entry is written, so a read-only folder
        // mode cannot block later entries. Adding 0700 keeps each folder readable by its owner for
        // the O_RDONLY opens in sync_path below.
        for (auto const& [rel, perm] : dir_modes)
            if (::chmod((dest / rel).c_str(), perm | 0700) != 0)
                return fail(sys_error("set permissions of", dest / rel));
        if (auto ok = check_links_resolve_inside(); !ok)
            return ok;
        // Every folder and then dest itself is flushed, so the entries' names, not only the file
        // contents flushed in add_file, reach the disk.
        for (auto const& rel : dirs)
            if (auto ok = sync_path(dest / rel, O_DIRECTORY); !ok)
                return ok;
        return sync_path(dest, O_DIRECTORY);
    }
};

// The tar reader stops at the archive's end marker and never looks at the rest of the gzip
// stream, so a package cut short after its last entry would pass. One plain decompression
// to the end first makes every truncation fail.
Result<void> check_gzip_complete(std::span<uint8_t const> bytes)
{
    std::unique_ptr<archive, ArchiveFree> a(archive_read_new());
    if (!a)
        return fail("out of memory");
    // The raw format presents the whole decompressed stream as one entry, so reading it to its end
    // forces the gzip layer to see the end of its stream.
    if (archive_read_support_filter_gzip(a.get()) != ARCHIVE_OK || archive_read_support_format_raw(a.get()) != ARCHIVE_OK)
        return fail(fmt::format("update package reader: {}", archive_text(a.get())));
    auto failed = [&] {
        return fail(fmt::format("the update package could not be read: {}", archive_text(a.get(), "truncated gzip input")));
    };
    archive_entry* entry = nullptr;
    if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK
        || archive_read_next_header(a.get(), &entry) != ARCHIVE_OK)
        return failed();
    char buf[64 * 1024];
    // Headers and padding come on top of the content; twice the content limit is ample.
    support::unpack::Budget stream { 2 * MAX_UNPACKED_BYTES };
    while (true) {
        la_ssize_t n = archive_read_data(a.get(), buf, sizeof buf);
        if (n < 0)
            return failed();
        if (n == 0)
            return {};
        // Decompressed bytes are bounded here too, so an oversized stream fails before the tar
        // pass reads it.
        if (!stream.take(static_cast<uint64_t>(n)))
            return fail(fmt::format("the update package unpacks to more than {} bytes", MAX_UNPACKED_BYTES));
    }
}

}

Result<void> unpack(std::span<uint8_t const> bytes, fs::path const& dest)
{
    // The two gzip magic bytes are checked first, so other inputs fail with a clear message before
    // libarchive sees them.
    if (bytes.size() < 2 || bytes[0] != 0x1f || bytes[1] != 0x8b)
        return fail("the update package is not gzip-compressed");
    if (auto ok = check_gzip_complete(bytes); !ok)
        return ok;
    std::unique_ptr<archive, ArchiveFree> a(archive_read_new());
    if (!a)
        return fail("out of memory");
    if (archive_read_support_filter_gzip(a.get()) != ARCHIVE_OK || archive_read_support_format_tar(a.get()) != ARCHIVE_OK)
        return fail(fmt::format("update package reader: {}", archive_text(a.get())));
    if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
        return fail(fmt::format("the update package could not be read: {}", archive_text(a.get())));
    // mkdir without accepting EEXIST means dest must not exist yet; an existing folder or file
    // there fails the call.
    if (::mkdir(dest.c_str(), 0700) != 0)
        return fail(sys_error("create folder", dest));

    Unpacker u { dest };
    size_t count = 0;
    archive_entry* entry = nullptr;
    while (true) {
        int r = archive_read_next_header(a.get(), &entry);
        if (r == ARCHIVE_EOF)
            break;
        if (r != ARCHIVE_OK)
            return fail(fmt::format("the update package could not be read: {}", archive_text(a.get())));
        // Entries are counted before being added, so at most MAX_ENTRIES entries are ever
        // unpacked.
        if (++count > MAX_ENTRIES)
            return fail(fmt::format("the update package has more than {} entries", MAX_ENTRIES));
        if (auto ok = u.add(a.get(), entry); !ok)
            return ok;
    }
    return u.finish();
}

}
