// The scratch tree in which the extraction targets let their readers write, made once per
// process:
//   root/x, root/a/x, root/a/b/x, root/a/b/c/x   decoy files, named like the usual escape targets
//   root/a/b/c                                    where the reader's own folder goes
//   root/cwd                                      the process's working folder
// so that a write that escapes by a few levels, or lands relative to the working folder,
// changes something the target compares.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <unistd.h>

namespace scratch_tree {

struct Tree {
    std::filesystem::path root;
    std::filesystem::path inner;  // root/a/b/c
};

inline Tree make(std::string_view name)
{
    namespace fs = std::filesystem;
    // In memory where the system has it: the reader is what is measured, not the disk.
    std::string tmpl = std::string(fs::is_directory("/dev/shm") ? "/dev/shm" : "/tmp") + "/quenmark-fuzz-";
    tmpl += name;
    tmpl += "-XXXXXX";
    if (!::mkdtemp(tmpl.data()))
        std::abort();
    Tree tree { tmpl, tmpl };
    for (char const* part : { "", "a", "b", "c" }) {
        tree.inner /= part;
        fs::create_directories(tree.inner);
        std::ofstream(tree.inner / "x") << "decoy " << tree.inner.string();
    }
    fs::create_directories(tree.root / "cwd");
    if (::chdir((tree.root / "cwd").c_str()) != 0)
        std::abort();
    return tree;
}

}
