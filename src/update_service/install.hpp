// Putting a new launcher in the place of the running one, so that a crash at any moment
// leaves a launcher that starts where the user starts it.
//
// Driving an installation from a test program (a crash harness, say):
//   install_package(bytes, install_dir, SwapMethod::Renames)  the whole installation of a
//       package's bytes, skipping the atomic exchange, as on a file system without one;
//   install_folder(unpacked, install_dir, SwapMethod::Renames)  the same for an unpacked package;
//   testing::set_exchange_unsupported(true)  makes every later exchange in the process report
//       "unsupported", so SwapMethod::Exchange takes the rename path too (the service path).
// Killed at any point, the install folder always holds a runnable "bin/Quenmark", and the
// next start (finish_interrupted(), which the launcher runs first of all) or the next
// installation (recover()) leaves it wholly old or wholly new. A harness checks the folder
// after calling recover(install_dir), which is exactly what that next start does.
#pragma once

#include "identity/identity.hpp"
#include "support/result.hpp"
#include "update_service/failure.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>

namespace update_service::install {

// The launcher's executable name inside its install folder.
inline constexpr char EXECUTABLE_NAME[] = "Quenmark";

// The programs of a Linux install's bin folder: the launcher and its Node.js runtime.
inline constexpr std::string_view INSTALL_PROGRAMS[] = { "Quenmark", "node" };

// The marker `cmake --install` writes into a Linux install folder, relative to it:
// {"identifier": "co.tovek.quenmark.desktop", "files": ["bin/Quenmark", …]}, the files listing
// every path the install wrote, relative to the folder.
inline constexpr char MARKER_PATH[] = "resources/install.json";
// The launcher's own identifier: a folder marked for another application is not ours to replace.
inline constexpr auto& MARKER_IDENTIFIER = identity::IDENTIFIER;

// What a refused install folder is told in the log.
inline constexpr char PACKAGE_MANAGED[] = "this install updates through its package manager";

// The folder an update replaces, from the running executable's path; a folder that is not the
// launcher's own is a Failure::Kind::PackageManaged, its text ending with PACKAGE_MANAGED.
// Linux: the prefix that holds "bin/Quenmark" (the folder above the executable's folder),
// proven to be the launcher's own: MARKER_PATH names the launcher, and the folder holds
// nothing but the marker and the paths it lists (so never "/usr", "~/.local", a home folder
// or a folder shared with other programs, which all hold more); besides, never the root, a
// folder right under it, the home folder or one holding it.
// macOS: the ".app" folder that holds "Contents/MacOS/Quenmark".
// A launcher run from anywhere else (a build tree) has no install folder to replace.
std::expected<std::filesystem::path, Failure> install_dir_for(std::filesystem::path const& exe);

// The folders and files beside install_dir that an installation uses: the unpacked package,
// the old install's parts while the rename path replaces them, and the record that the rename
// path is under way. All start with "." and the install's name.
std::filesystem::path staging_dir(std::filesystem::path const& install_dir);
std::filesystem::path old_dir(std::filesystem::path const& install_dir);
std::filesystem::path journal_path(std::filesystem::path const& install_dir);

// Where the new install is inside an unpacked package: the package's top folder itself when it
// holds the executable (Linux: "bin/Quenmark"), else its one sub-folder that does (on macOS the
// one ".app" folder). The executable must be a regular file its owner may run.
Result<std::filesystem::path> find_new_install(std::filesystem::path const& unpacked);

// Whether a new install (as find_new_install finds it) may take the launcher's folder: the
// judgement install_dir_for makes of that folder at the next check, made before anything is
// replaced, and stricter: MARKER_PATH names the launcher and lists exactly the files and links
// of the tree (nothing missing, nothing more, nothing outside it), and bin holds only
// INSTALL_PROGRAMS. A folder installed without this check could stop updating itself for good.
// Error texts begin "updater: ". Linux installs only: a macOS application bundle carries no
// marker.
Result<void> check_new_install(std::filesystem::path const& new_install);

enum class SwapMethod {
    // One atomic exchange of the two folders (renameat2 RENAME_EXCHANGE, macOS renamex_np
    // RENAME_SWAP), falling back to Renames where the file system cannot.
    Exchange,
    // Entry by entry under a journal, the executable last; see install.cpp.
    Renames,
};

// Puts new_install (on the same file system) in the place of install_dir. Afterwards the old
// install is gone from install_dir (at new_install's path or in old_dir(), for recover() to
// remove). On failure before the rename path has begun, install_dir holds the old install;
// once it has begun, recover() finishes it.
Result<void> swap_into_place(std::filesystem::path const& new_install, std::filesystem::path const& install_dir,
                             SwapMethod method = SwapMethod::Exchange);

// Tidies what an interrupted installation left beside install_dir: a rename path under way is
// finished; otherwise staging and old folders are removed (when only a moved-aside old install
// remains, as an older launcher could leave, it goes back into place first).
Result<void> recover(std::filesystem::path const& install_dir);

// At start, before anything reads the install folder: finishes an installation that a kill
// interrupted in the folder around exe ("bin/Quenmark" in it). True when there was one.
Result<bool> finish_interrupted(std::filesystem::path const& exe);

// The whole installation of a verified package: recover, unpack into staging_dir(), find the
// new install, check it (check_new_install), swap it into place, remove the old one. Any
// failure before the swap leaves install_dir as it was.
Result<void> install_package(std::span<uint8_t const> package, std::filesystem::path const& install_dir,
                             SwapMethod method = SwapMethod::Exchange);

// The same for a package already unpacked into the folder `unpacked` (moved, not copied: it
// must be on install_dir's file system).
Result<void> install_folder(std::filesystem::path const& unpacked, std::filesystem::path const& install_dir,
                            SwapMethod method = SwapMethod::Exchange);

namespace testing {
// Every exchange reports "unsupported" while set, as on a file system without one.
void set_exchange_unsupported(bool unsupported);
// Called before each step of an installation that changes the file system (rename, exchange,
// removal, folder creation, journal write and removal); none: nothing. Set it before any
// installation runs, from one thread.
void set_before_step(std::function<void()> hook);
}

}
