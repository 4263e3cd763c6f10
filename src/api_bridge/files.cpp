/*
 * Creates a folder together with any missing parents, turning an errno into the module's error
 * result.
 */
#include "api_bridge/files.hpp"

#include "support/state_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <sys/stat.h>

namespace api_bridge::files {

namespace {

bool is_dir(std::filesystem::path const& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Tries mkdir first. Only on ENOENT does it recurse to create the parent and then retry. EEXIST
// counts as success only for a directory. Past depth 256 it stops recursing and returns ENOENT.
int make_dirs_errno(std::filesystem::path const& path, mode_t mode, int depth)
{
    if (::mkdir(path.c_str(), mode) == 0)
        return 0;
    int err = errno;
    if (err == EEXIST)
        return is_dir(path) ? 0 : EEXIST;
    if (err != ENOENT || depth > 256)
        return err;
    auto parent = path.parent_path();
    // A root or single-component relative path has no parent to create.
    if (parent.empty() || parent == path)
        return err;
    if (int parent_err = make_dirs_errno(parent, mode, depth + 1); parent_err != 0)
        return parent_err;
    if (::mkdir(path.c_str(), mode) == 0)
        return 0;
    err = errno;
    // Another process may have created the folder between the parent step and this retry.
    if (err == EEXIST && is_dir(path))
        return 0;
    return err;
}

}

Result<void> make_dirs(std::filesystem::path const& path, mode_t mode)
{
    if (int err = make_dirs_errno(path, mode, 0); err != 0)
        return fail(support::os_error(err));
    return {};
}

}
