#include "update_service/install.hpp"
#include "update_service/install_layout.hpp"

#include <fmt/format.h>

namespace update_service::install {

namespace fs = std::filesystem;

namespace layout {

char const EXECUTABLE[] = "Contents/MacOS/Quenmark";

bool install_name(fs::path const& dir)
{
    return dir.extension() == ".app";
}

// A package unpacks to a folder that holds the .app.
bool const PACKAGE_ROOT_MAY_BE_INSTALL = false;

fs::path install_dir_of(fs::path const& exe)
{
    return exe.parent_path().parent_path().parent_path();
}

// An application bundle is signed whole; nothing more to check here.
Result<void> check_before_swap(fs::path const&)
{
    return {};
}

}

std::expected<fs::path, Failure> install_dir_for(fs::path const& exe)
{
    fs::path app = exe.parent_path().parent_path().parent_path();
    if (exe.parent_path().filename() != "MacOS" || exe.parent_path().parent_path().filename() != "Contents"
        || app.extension() != ".app")
        return fail(fmt::format("the launcher at {} is not inside an application bundle", exe.string()));
    return app;
}

}
