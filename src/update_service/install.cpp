#include "update_service/install.hpp"

#include "support/log.hpp"
#include "support/platform.hpp"
#include "support/state_file.hpp"
#include "update_service/log_target.hpp"
#include "update_service/package.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <fmt/format.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace update_service::install {

namespace fs = std::filesystem;

namespace {

bool exists_no_follow(fs::path const& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

Result<void> rename_path(fs::path const& from, fs::path const& to)
{
    if (::rename(from.c_str(), to.c_str()) != 0)
        return fail(fmt::format("move {} to {}: {}", from.string(), to.string(), support::os_error(errno)));
    return {};
}

enum class Exchanged { Yes, Unsupported };

Result<Exchanged> exchange(fs::path const& a, fs::path const& b)
{
#ifdef __APPLE__
    if (::renamex_np(a.c_str(), b.c_str(), RENAME_SWAP) == 0)
        return Exchanged::Yes;
#else
    if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0)
        return Exchanged::Yes;
#endif
    if (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP || errno == EOPNOTSUPP)
        return Exchanged::Unsupported;
    return fail(fmt::format("swap {} with {}: {}", a.string(), b.string(), support::os_error(errno)));
}

// Makes the renames in a folder durable; a failure here changes nothing that was done.
void sync_dir(fs::path const& dir)
{
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

Result<void> remove_tree(fs::path const& path)
{
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec)
        return fail(fmt::format("remove {}: {}", path.string(), support::os_error(ec)));
    return {};
}

bool runnable_file(fs::path const& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR);
}

bool is_real_dir(fs::path const& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

#ifdef __APPLE__
constexpr char const* EXECUTABLE_IN_INSTALL = "Contents/MacOS/Quenmark";
#else
constexpr char const* EXECUTABLE_IN_INSTALL = "bin/Quenmark";
#endif

bool holds_launcher(fs::path const& dir)
{
#ifdef __APPLE__
    if (dir.extension() != ".app")
        return false;
#endif
    return is_real_dir(dir) && runnable_file(dir / EXECUTABLE_IN_INSTALL);
}

}

Result<fs::path> install_dir_for(fs::path const& exe)
{
#ifdef __APPLE__
    fs::path app = exe.parent_path().parent_path().parent_path();
    if (exe.parent_path().filename() != "MacOS" || exe.parent_path().parent_path().filename() != "Contents"
        || app.extension() != ".app")
        return fail(fmt::format("the launcher at {} is not inside an application bundle", exe.string()));
    return app;
#else
    fs::path prefix = exe.parent_path().parent_path();
    if (exe.parent_path().filename() != "bin" || prefix.empty() || !prefix.is_absolute())
        return fail(fmt::format("the launcher at {} is not in the bin folder of an install folder", exe.string()));
    // The whole prefix is replaced, so it must be the launcher's own: never a folder shared
    // with other programs ("/usr", "/usr/local", "~/.local", the home folder…), whose bin
    // folder holds more than the launcher's programs.
    auto shared = [&] { return fail(fmt::format("the launcher at {} is installed in the shared folder {}", exe.string(), prefix.string())); };
    if (prefix == prefix.root_path() || prefix.parent_path() == prefix.root_path())
        return shared();
    if (auto home = platform::home_dir()) {
        auto relation = fs::path(*home).lexically_relative(prefix);
        if (!relation.empty() && *relation.begin() != "..")
            return shared();
    }
    std::error_code ec;
    for (auto const& entry : fs::directory_iterator(prefix / "bin", ec))
        if (std::ranges::find(INSTALL_PROGRAMS, entry.path().filename().string()) == std::end(INSTALL_PROGRAMS))
            return shared();
    if (ec)
        return fail(fmt::format("read {}: {}", (prefix / "bin").string(), support::os_error(ec)));
    return prefix;
#endif
}

fs::path staging_dir(fs::path const& install_dir)
{
    return install_dir.parent_path() / ("." + install_dir.filename().string() + ".update-new");
}

fs::path old_dir(fs::path const& install_dir)
{
    return install_dir.parent_path() / ("." + install_dir.filename().string() + ".update-old");
}

Result<fs::path> find_new_install(fs::path const& unpacked)
{
#ifndef __APPLE__
    if (holds_launcher(unpacked))
        return unpacked;
#endif
    std::error_code ec;
    std::optional<fs::path> found;
    size_t entries = 0;
    for (auto const& entry : fs::directory_iterator(unpacked, ec)) {
        ++entries;
        if (holds_launcher(entry.path()))
            found = entry.path();
    }
    if (ec)
        return fail(fmt::format("read {}: {}", unpacked.string(), support::os_error(ec)));
    if (!found || entries != 1)
        return fail(fmt::format("the update package holds no launcher ({})", EXECUTABLE_IN_INSTALL));
    return *found;
}

Result<void> swap_into_place(fs::path const& new_install, fs::path const& install_dir, SwapMethod method)
{
    if (method == SwapMethod::Exchange) {
        auto swapped = exchange(new_install, install_dir);
        if (!swapped)
            return fail(swapped.error());
        if (*swapped == Exchanged::Yes) {
            sync_dir(install_dir.parent_path());
            if (new_install.parent_path() != install_dir.parent_path())
                sync_dir(new_install.parent_path());
            return {};
        }
    }
    fs::path old = old_dir(install_dir);
    if (exists_no_follow(old))
        if (auto ok = remove_tree(old); !ok)
            return ok;
    if (auto ok = rename_path(install_dir, old); !ok)
        return ok;
    if (auto ok = rename_path(new_install, install_dir); !ok) {
        if (auto back = rename_path(old, install_dir); !back)
            return fail(fmt::format("{}; putting the old launcher back failed too: {}", ok.error(), back.error()));
        sync_dir(install_dir.parent_path());
        return ok;
    }
    sync_dir(install_dir.parent_path());
    return {};
}

Result<void> clean_leftovers(fs::path const& install_dir)
{
    fs::path old = old_dir(install_dir);
    if (!exists_no_follow(install_dir) && is_real_dir(old)) {
        if (auto ok = rename_path(old, install_dir); !ok)
            return ok;
        sync_dir(install_dir.parent_path());
    }
    for (fs::path const& leftover : { staging_dir(install_dir), old })
        if (exists_no_follow(leftover))
            if (auto ok = remove_tree(leftover); !ok)
                return ok;
    return {};
}

Result<void> install_package(std::span<uint8_t const> package, fs::path const& install_dir, SwapMethod method)
{
    if (!is_real_dir(install_dir))
        return fail(fmt::format("the launcher's install folder {} is missing", install_dir.string()));
    if (auto ok = clean_leftovers(install_dir); !ok)
        return ok;

    fs::path staging = staging_dir(install_dir);
    auto installed = [&]() -> Result<void> {
        if (auto ok = package::unpack(package, staging); !ok)
            return ok;
        auto new_install = find_new_install(staging);
        if (!new_install)
            return fail(new_install.error());
        // The new folder takes the old one's permissions: its owner chose who may run it.
        struct stat st {};
        if (::stat(install_dir.c_str(), &st) != 0 || ::chmod(new_install->c_str(), st.st_mode & 07777) != 0)
            return fail(fmt::format("set permissions of {}: {}", new_install->string(), support::os_error(errno)));
        return swap_into_place(*new_install, install_dir, method);
    }();
    // After a swap the old launcher sits in staging or in the old folder; either way it goes,
    // unless a failed swap left it aside, when it goes back into place first.
    if (auto ok = clean_leftovers(install_dir); !ok)
        QLOG(support::log::Level::Warn, LOG_TARGET, "{}", ok.error());
    return installed;
}

}
