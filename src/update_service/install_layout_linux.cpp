/*
 * Supplies the Linux answers to the layout hooks and install_dir_for, which decides whether the
 * folder two levels above the running executable may be replaced. install_dir_for narrows the case
 * step by step. The executable must sit in a "bin" folder of an absolute prefix, and that prefix
 * must lie below a top-level folder. It must not hold the home or application data folder, its
 * marker must name the launcher and list the whole tree, and its bin may hold only launcher
 * programs. Each refusal is a PackageManaged failure; only an unreadable bin folder is a plain
 * failure.
 */
#include "update_service/install.hpp"
#include "update_service/install_layout.hpp"

#include "support/platform.hpp"
#include "support/state_file.hpp"

#include <fmt/format.h>

namespace update_service::install {

namespace fs = std::filesystem;

namespace layout {

char const EXECUTABLE[] = "bin/Quenmark";

// Every folder name is accepted here.
bool install_name(fs::path const&)
{
    return true;
}

bool const PACKAGE_ROOT_MAY_BE_INSTALL = true;

fs::path install_dir_of(fs::path const& exe)
{
    return exe.parent_path().parent_path();
}

Result<void> check_before_swap(fs::path const& new_install)
{
    return check_new_install(new_install);
}

}

std::expected<fs::path, Failure> install_dir_for(fs::path const& exe)
{
    fs::path prefix = exe.parent_path().parent_path();
    auto package_managed = [](std::string text) {
        return std::unexpected(Failure(std::move(text), Failure::Kind::PackageManaged));
    };
    if (exe.parent_path().filename() != "bin" || prefix.empty() || !prefix.is_absolute())
        return package_managed(fmt::format("the launcher at {} is not in the bin folder of an install folder; {}",
                                           exe.string(), PACKAGE_MANAGED));
    auto shared = [&](std::string const& why) {
        return package_managed(
            fmt::format("the launcher's folder {} is not its own ({}); {}", prefix.string(), why, PACKAGE_MANAGED));
    };
    // Refuses "/" itself and any folder directly under it, for example "/opt" for an executable at
    // "/opt/bin/<name>".
    if (prefix == prefix.root_path() || prefix.parent_path() == prefix.root_path())
        return shared("a top-level system folder");
    auto holds = [&](std::optional<std::string> const& inner) {
        if (!inner)
            return false;
        // lexically_relative gives "." when the two paths are equal and a path starting ".." when
        // inner lies outside prefix, so an equal or nested folder counts as held. For prefix
        // "/home" and home "/home/u" the relation is "u", which is held. An empty relation, where
        // the paths cannot be related, counts as not held.
        auto relation = fs::path(*inner).lexically_relative(prefix);
        return !relation.empty() && *relation.begin() != "..";
    };
    if (holds(platform::home_dir()))
        return shared("it holds the home folder");
    // Replacing the folder would take the launcher's own data with it ("~/.local").
    if (holds(platform::app_support_dir()))
        return shared("it holds the application data folder");
    auto paths = marker_paths(prefix);
    if (!paths)
        return shared(paths.error());
    if (auto ok = check_only_listed(prefix, *paths); !ok)
        return shared(ok.error());
    // The error code is checked after the loop, so a bin folder that cannot be read yields a plain
    // failure rather than a refusal.
    std::error_code ec;
    for (auto const& entry : fs::directory_iterator(prefix / "bin", ec))
        if (!launcher_program(entry.path().filename().string()))
            return shared(fmt::format("its bin folder holds {}", entry.path().filename().string()));
    if (ec)
        return fail(fmt::format("read {}: {}", (prefix / "bin").string(), support::os_error(ec)));
    return prefix;
}

}
