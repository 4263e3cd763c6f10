// The property every engine archive extraction must have, whatever the archive holds:
// - nothing appears, disappears or changes outside the staging folder: the staging folder lies
//   several levels deep in a scratch tree whose other files and folders (decoys named like the
//   usual escape targets, and the working folder) are compared before and after, and every
//   place an entry name would reach outside the staging folder if it were simply joined (an
//   absolute name, "..") must not have come into being;
// - an archive with an escaping name is never accepted;
// - an accepted archive leaves exactly its listing in the staging folder: each name as a
//   folder or a regular file (never a link), with the data of the last entry of that name,
//   and the mode the installation keeps (the recorded Unix permission bits without set-id,
//   sticky and group or other write bits, else 0644, with 0755 added for "spawn-helper"),
//   and the folders on the way, none of them writable by group or others.
// - entries read straight from the archive's bytes, with libzip reading the whole directory or
//   one small slice of it at a time, give what reading all through one libzip reader gives.
// The listing comes from reading the archive with libzip on its own.
#pragma once

#include "bundle_manager/store.hpp"
#include "scratch_tree.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <zip.h>

namespace zip_check {

namespace fs = std::filesystem;

[[noreturn]] inline void fault(std::string const& what)
{
    std::fprintf(stderr, "zip extraction: %s\n", what.c_str());
    std::abort();
}

struct Node {
    bool dir { false };
    std::string data;
    mode_t mode { 0 };
    bool operator==(Node const&) const = default;
};
using Tree = std::map<std::string, Node>;  // relative path, components joined by "/"

inline std::string read_file(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Everything below dir except the subtrees named in skip; links are recorded, never followed.
inline Tree scan(fs::path const& dir, fs::path const& skip = {})
{
    Tree out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it); it.increment(ec)) {
        if (!skip.empty() && it->path() == skip) {
            it.disable_recursion_pending();
            continue;
        }
        struct stat st;
        if (::lstat(it->path().c_str(), &st) != 0)
            fault("cannot inspect " + it->path().string());
        std::string rel = it->path().lexically_relative(dir).string();
        if (S_ISLNK(st.st_mode))
            fault("a link appeared: " + it->path().string());
        if (S_ISDIR(st.st_mode))
            out[rel] = { true, {}, 0 };
        else if (S_ISREG(st.st_mode))
            out[rel] = { false, read_file(it->path()), static_cast<mode_t>(st.st_mode & 07777) };
        else
            fault("neither a file nor a folder: " + it->path().string());
    }
    return out;
}

// The staging folder lies in the scratch tree (scratch_tree.hpp) and is made anew for every
// input.
class Scratch {
public:
    Scratch()
    {
        auto tree = scratch_tree::make("zip");
        root_ = tree.root;
        staging_ = tree.inner / "staging";
        before_ = scan(root_, staging_);
    }
    ~Scratch()
    {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    fs::path const& staging() const { return staging_; }

    void fresh_staging() const
    {
        std::error_code ec;
        fs::remove_all(staging_, ec);
        fs::create_directories(staging_);
    }

    void check_outside_unchanged() const
    {
        if (scan(root_, staging_) != before_)
            fault("the scratch tree outside the staging folder changed");
    }

private:
    fs::path root_;
    fs::path staging_;
    Tree before_;
};

struct Entry {
    std::string name;
    std::optional<std::string> data;  // none when libzip cannot read it
    std::optional<mode_t> unix_mode;
};

inline std::optional<std::vector<Entry>> listing(std::span<uint8_t const> bytes)
{
    if (bytes.empty())
        return std::nullopt;
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    zip_t* za = source ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr;
    zip_error_fini(&error);
    if (!za) {
        if (source)
            zip_source_free(source);
        return std::nullopt;
    }
    std::vector<Entry> out;
    zip_int64_t count = zip_get_num_entries(za, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        Entry e;
        char const* name = zip_get_name(za, zip_uint64_t(i), 0);
        if (!name)
            break;
        e.name = name;
        if (zip_file_t* f = zip_fopen_index(za, zip_uint64_t(i), 0)) {
            std::string data;
            char buf[4096];
            zip_int64_t n;
            while ((n = zip_fread(f, buf, sizeof buf)) > 0)
                data.append(buf, size_t(n));
            if (n == 0)
                e.data = std::move(data);
            zip_fclose(f);
        }
        zip_uint8_t opsys = 0;
        zip_uint32_t attributes = 0;
        if (zip_file_get_external_attributes(za, zip_uint64_t(i), 0, &opsys, &attributes) == 0 && opsys == ZIP_OPSYS_UNIX
            && (attributes >> 16) != 0)
            e.unix_mode = static_cast<mode_t>(attributes >> 16);
        out.push_back(std::move(e));
    }
    zip_discard(za);
    return out;
}

inline std::vector<std::string> split(std::string_view name)
{
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos <= name.size()) {
        size_t slash = std::min(name.find('/', pos), name.size());
        out.emplace_back(name.substr(pos, slash - pos));
        pos = slash + 1;
    }
    return out;
}

// Where a name would land if it were simply joined to the staging folder, when that is
// outside it.
inline std::optional<fs::path> naive_escape(fs::path const& staging, std::string const& name)
{
    fs::path target = (staging / name).lexically_normal();
    auto rel = target.lexically_relative(staging);
    if (rel.empty() || *rel.begin() == "..")
        return target;
    return std::nullopt;
}

// Folders the extraction made, also before a failure, are closed to other users whatever the
// umask.
inline void check_folders_closed(fs::path const& staging)
{
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(staging, ec); !ec && it != fs::end(it); it.increment(ec)) {
        struct stat st;
        if (::lstat(it->path().c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 022) != 0)
            fault("a folder writable by group or others: " + it->path().string());
    }
}

// Extracts the archive into a fresh staging folder and checks the property above.
inline void extract_and_check(Scratch const& scratch, std::span<uint8_t const> bytes)
{
    scratch.fresh_staging();
    auto entries = listing(bytes);

    // Places outside that do not exist yet must still not exist afterwards.
    std::vector<fs::path> absent_outside;
    bool escaping = false;
    if (entries) {
        for (auto const& e : *entries) {
            for (auto const& part : split(e.name))
                escaping |= part == "..";
            escaping |= !e.name.empty() && e.name.front() == '/';
            if (auto out = naive_escape(scratch.staging(), e.name)) {
                std::error_code ec;
                if (!fs::exists(fs::symlink_status(*out, ec)))
                    absent_outside.push_back(*out);
            }
        }
    }

    auto result = bundle_manager::extract_zip_secure(bytes, scratch.staging());

    scratch.check_outside_unchanged();
    for (auto const& path : absent_outside) {
        std::error_code ec;
        if (fs::exists(fs::symlink_status(path, ec)))
            fault("an entry was written outside the staging folder: " + path.string());
    }
    Tree got = scan(scratch.staging());
    check_folders_closed(scratch.staging());

    // Entries read straight from the bytes must come out as libzip reads them: the same text,
    // and on success the same files; so must the directory read in slices of two entries.
    scratch.fresh_staging();
    bundle_manager::testing::set_direct_reading(false);
    auto reference = bundle_manager::extract_zip_secure(bytes, scratch.staging());
    bundle_manager::testing::set_direct_reading(true);
    auto agree = [&](Result<void> const& other, char const* what) {
        if (result.has_value() != other.has_value() || (!result && result.error() != other.error()))
            fault(std::string(what) + " gave \"" + (other ? std::string("success") : other.error()) + "\", \""
                  + (result ? std::string("success") : result.error()) + "\" otherwise");
        if (result && scan(scratch.staging()) != got)
            fault(std::string(what) + " wrote other files");
        scratch.check_outside_unchanged();
    };
    agree(reference, "reading all through libzip");
    scratch.fresh_staging();
    bundle_manager::testing::set_slice_entries(2);
    auto sliced = bundle_manager::extract_zip_secure(bytes, scratch.staging());
    bundle_manager::testing::set_slice_entries(50'000);
    agree(sliced, "reading the directory in slices");

    if (!result)
        return;
    if (!entries)
        fault("an archive libzip cannot open was accepted");
    if (escaping)
        fault("an archive with an escaping name was accepted");

    Tree want;
    auto put = [&](std::string const& rel, Node node) {
        auto [it, added] = want.emplace(rel, node);
        if (!added) {
            if (it->second.dir != node.dir)
                fault("an archive that names " + rel + " as a file and as a folder was accepted");
            it->second = node;
        }
    };
    for (auto const& e : *entries) {
        std::vector<std::string> parts;
        for (auto& part : split(e.name))
            if (!part.empty() && part != ".")
                parts.push_back(part);
        bool dir = !e.name.empty() && (e.name.back() == '/' || e.name.back() == '\\');
        if (!dir && parts.empty())
            fault("an entry without a file name was accepted: " + e.name);
        if (!dir && !e.data)
            fault("an entry libzip cannot read was accepted: " + e.name);
        std::string rel;
        for (size_t i = 0; i < parts.size(); ++i) {
            rel += (i ? "/" : "") + parts[i];
            if (i + 1 < parts.size() || dir) {
                put(rel, { true, {}, 0 });
            } else {
                mode_t mode = e.unix_mode.value_or(0644) & 0755;
                if (parts.back() == "spawn-helper")
                    mode |= 0755;
                put(rel, { false, *e.data, mode });
            }
        }
    }
    if (got != want) {
        for (auto const& [path, node] : want)
            if (!got.contains(path) || !(got.at(path) == node))
                fault("after an accepted archive the staging folder differs at " + path);
        for (auto const& [path, node] : got)
            if (!want.contains(path))
                fault("after an accepted archive the staging folder holds an unlisted " + path);
    }
}

}
