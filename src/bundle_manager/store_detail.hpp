// Helpers shared by the bundle store's source files; not part of its interface.
#pragma once

#include "support/folders.hpp"
#include "support/result.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace bundle_manager::detail {

// The one folder maker, under the name the store's sources call it by.
using support::make_dirs;

// The last component of a folder path as the folder's own name: trailing separators and "."
// components are ignored; a path ending in ".." or naming the root has none (empty).
std::string_view last_component(std::string_view path);

// Whether the path names a regular file, symbolic links followed.
bool is_regular_file(std::filesystem::path const& path);

// Whether the path exists, symbolic links followed.
bool exists(std::filesystem::path const& path);

}
