// Where the launcher lies inside its install folder, and what that folder must be before the
// self-update may replace it. Linux: <prefix>/bin/Quenmark in a folder the launcher's install
// marker describes whole (install_layout_linux.cpp). macOS: <name>.app/Contents/MacOS/Quenmark
// (install_layout_macos.cpp). The build compiles one of the two.
#pragma once

#include "support/result.hpp"
#include "update_service/failure.hpp"

#include <expected>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

namespace update_service::install {

namespace layout {

// The launcher's program, relative to the install folder.
extern char const EXECUTABLE[];

// Whether a folder of this name can be an install folder.
bool install_name(std::filesystem::path const& dir);

// Whether an unpacked package may itself be the new install folder (else it holds one).
extern bool const PACKAGE_ROOT_MAY_BE_INSTALL;

// The install folder the running program lies in, by its path alone.
std::filesystem::path install_dir_of(std::filesystem::path const& exe);

// What a new install must pass before it is swapped into place.
Result<void> check_before_swap(std::filesystem::path const& new_install);

}

// Helpers of install.cpp the Linux layout also uses.
Result<std::set<std::string>> marker_paths(std::filesystem::path const& prefix);
Result<void> check_only_listed(std::filesystem::path const& prefix, std::set<std::string> const& listed);
bool launcher_program(std::string_view name);

}
