/*
 * Creates folders with any missing parents, flushes a folder's entries to disk, and swaps two
 * paths in one step through the platform layer, turning "no such step here" errors into
 * Exchanged::Unsupported.
 */
#include "support/folders.hpp"
#include "support/platform.hpp"

#include "support/fd.hpp"
#include "support/state_file.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace support {

Result<void> make_dirs(std::filesystem::path const& path, mode_t mode)
{
    if (path.empty())
        return {};
    if (::mkdir(path.c_str(), mode) == 0)
        return {};
    int err = errno;
    // ENOENT means a parent is missing, so parents are made first and the mkdir is retried; both
    // checks stop the recursion at the root.
    if (err == ENOENT && path.has_relative_path() && path.parent_path() != path) {
        if (auto parent = make_dirs(path.parent_path(), mode); !parent)
            return parent;
        if (::mkdir(path.c_str(), mode) == 0)
            return {};
        err = errno;
    }
    // Someone else (or an earlier call) made it: fine as long as it is a folder.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return {};
    // Reports the mkdir's errno, not stat's.
    return fail(os_error(err));
}

void sync_dir(std::filesystem::path const& dir)
{
    Fd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd)
        ::fsync(fd.get());
}

Result<Exchanged> exchange_paths(std::filesystem::path const& a, std::filesystem::path const& b)
{
    int err = platform::swap_paths(a.c_str(), b.c_str());
    if (err == 0)
        return Exchanged::Yes;
    // These codes mean the swap cannot be done here; nothing has moved.
    if (err == EINVAL || err == ENOSYS || err == ENOTSUP || err == EOPNOTSUPP)
        return Exchanged::Unsupported;
    return fail(os_error(err));
}

}
