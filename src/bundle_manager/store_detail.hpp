// Helpers shared by the bundle store's source files; not part of its interface.
#pragma once

#include "support/result.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace bundle_manager::detail {

// Creates the folder and any missing parents (`mode`, 0777 unless given, before the umask).
// Succeeds when it already is a folder. The error text is the system's own.
Result<void> make_dirs(std::filesystem::path const& path, mode_t mode = 0777);

// The last component of a folder path as the folder's own name: trailing separators and "."
// components are ignored; a path ending in ".." or naming the root has none (empty).
std::string_view last_component(std::string_view path);

// Whether the path names a regular file, symbolic links followed.
bool is_regular_file(std::filesystem::path const& path);

// Whether the path exists, symbolic links followed.
bool exists(std::filesystem::path const& path);

}
