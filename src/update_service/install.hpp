// Putting a new launcher in the place of the running one, so that a crash at any moment
// leaves one complete launcher where the user starts it.
#pragma once

#include "support/result.hpp"

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

namespace update_service::install {

// The launcher's executable name inside its install folder.
inline constexpr char EXECUTABLE_NAME[] = "Quenmark";

// The programs of a Linux install's bin folder: the launcher and its Node.js runtime.
inline constexpr std::string_view INSTALL_PROGRAMS[] = { "Quenmark", "node" };

// The folder an update replaces, from the running executable's path.
// Linux: the prefix that holds "bin/Quenmark" (the folder above the executable's folder),
// provided it is the launcher's own: not the root, not a folder right under it, not the home
// folder or one holding it, and its bin folder holds nothing but INSTALL_PROGRAMS.
// macOS: the ".app" folder that holds "Contents/MacOS/Quenmark".
// A launcher run from anywhere else (a build tree) has no install folder to replace.
Result<std::filesystem::path> install_dir_for(std::filesystem::path const& exe);

// The folders beside install_dir that an installation uses: the unpacked package, and the old
// install while the fallback swap moves it aside. Both start with "." and the install's name.
std::filesystem::path staging_dir(std::filesystem::path const& install_dir);
std::filesystem::path old_dir(std::filesystem::path const& install_dir);

// Where the new install is inside an unpacked package: the package's top folder itself when it
// holds the executable (Linux: "bin/Quenmark"), else its one sub-folder that does (on macOS the
// one ".app" folder). The executable must be a regular file its owner may run.
Result<std::filesystem::path> find_new_install(std::filesystem::path const& unpacked);

enum class SwapMethod {
    // One atomic exchange of the two folders (renameat2 RENAME_EXCHANGE, macOS renamex_np
    // RENAME_SWAP), falling back to Renames where the file system cannot.
    Exchange,
    // Rename the install aside, rename the new one in, roll back if that fails.
    Renames,
};

// Puts new_install in the place of install_dir, on the same file system. Afterwards the old
// install is gone from install_dir (it is at new_install's path or at old_dir(), for the caller
// to remove). On failure install_dir holds the old install.
Result<void> swap_into_place(std::filesystem::path const& new_install, std::filesystem::path const& install_dir,
                             SwapMethod method = SwapMethod::Exchange);

// Tidies what an interrupted installation left beside install_dir: when only the moved-aside
// old install remains it goes back into place; staging and old folders are removed.
Result<void> clean_leftovers(std::filesystem::path const& install_dir);

// The whole installation of a verified package: clean leftovers, unpack into staging_dir(),
// find the new install, swap it into place, remove the old one. Any failure before the swap
// leaves install_dir as it was.
Result<void> install_package(std::span<uint8_t const> package, std::filesystem::path const& install_dir,
                             SwapMethod method = SwapMethod::Exchange);

}
