// The property every launcher update package unpacking must have, whatever the package holds:
// - nothing appears, disappears or changes outside the package folder: the folder lies
//   several levels deep in a scratch tree whose decoy files and working folder are compared
//   before and after;
// - an accepted package holds only folders, regular files and links; every link resolves to
//   a path inside the package folder; no file shares its data (a hard link) with anything
//   outside it; no file keeps a set-id or sticky bit.
#pragma once

#include "scratch_tree.hpp"
#include "update_service/package.hpp"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

namespace package_check {

namespace fs = std::filesystem;

[[noreturn]] inline void fault(std::string const& what)
{
    std::fprintf(stderr, "update package: %s\n", what.c_str());
    std::abort();
}

// Kind, mode, link count, link target or file data of everything below dir but skip.
using Snapshot = std::map<std::string, std::tuple<mode_t, nlink_t, std::string>>;

inline Snapshot snapshot(fs::path const& dir, fs::path const& skip)
{
    Snapshot out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it); it.increment(ec)) {
        if (it->path() == skip) {
            it.disable_recursion_pending();
            continue;
        }
        struct stat st;
        if (::lstat(it->path().c_str(), &st) != 0)
            fault("cannot inspect " + it->path().string());
        std::string content;
        if (S_ISLNK(st.st_mode))
            content = fs::read_symlink(it->path(), ec).string();
        else if (S_ISREG(st.st_mode)) {
            std::ifstream in(it->path(), std::ios::binary);
            content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        out[it->path().string()] = { st.st_mode, S_ISDIR(st.st_mode) ? 0 : st.st_nlink, content };
    }
    return out;
}

// The package folder lies in the scratch tree (scratch_tree.hpp) and is made anew by every
// unpacking.
class Scratch {
public:
    Scratch()
    {
        auto tree = scratch_tree::make("package");
        root_ = tree.root;
        dest_ = tree.inner / "package";
        before_ = snapshot(root_, dest_);
    }
    ~Scratch() { remove(); fs::remove_all(root_); }

    void unpack_and_check(std::span<uint8_t const> bytes) const
    {
        remove();
        auto result = update_service::package::unpack(bytes, dest_);
        if (snapshot(root_, dest_) != before_)
            fault("the scratch tree outside the package folder changed");
        if (result)
            check_accepted();
        remove();
    }

private:
    void check_accepted() const
    {
        char buf[PATH_MAX];
        if (!::realpath(dest_.c_str(), buf))
            fault("the package folder does not resolve");
        fs::path const real_dest = buf;
        std::map<ino_t, nlink_t> seen;  // inode -> names found inside
        std::map<ino_t, nlink_t> links;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(dest_, ec); !ec && it != fs::end(it); it.increment(ec)) {
            struct stat st;
            if (::lstat(it->path().c_str(), &st) != 0)
                fault("cannot inspect " + it->path().string());
            if (S_ISLNK(st.st_mode)) {
                if (!::realpath(it->path().c_str(), buf))
                    fault("an accepted package holds a link that does not resolve: " + it->path().string());
                auto rel = fs::path(buf).lexically_relative(real_dest);
                if (rel.empty() || *rel.begin() == "..")
                    fault("an accepted package holds a link to " + std::string(buf) + ": " + it->path().string());
            } else if (S_ISREG(st.st_mode)) {
                ++seen[st.st_ino];
                links[st.st_ino] = st.st_nlink;
                if (st.st_mode & 07000)
                    fault("an accepted package keeps a set-id or sticky bit: " + it->path().string());
            } else if (!S_ISDIR(st.st_mode)) {
                fault("an accepted package holds a special file: " + it->path().string());
            }
        }
        for (auto const& [ino, count] : seen)
            if (links[ino] != count)
                fault("an accepted package holds a file hard-linked to something outside it");
    }

    void remove() const
    {
        std::error_code ec;
        // Folders may have been left without write permission for their owner.
        for (auto it = fs::recursive_directory_iterator(dest_, ec); !ec && it != fs::end(it); it.increment(ec))
            if (it->is_directory(ec) && !it->is_symlink(ec))
                fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(dest_, ec);
    }

    fs::path root_;
    fs::path dest_;
    Snapshot before_;
};

}
