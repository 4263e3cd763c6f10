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

// Decodes one character at `pos` and moves past it. An ill-formed sequence gives none and
// moves past its maximal well-formed prefix (at least one byte), so that replacing each
// such step by U+FFFD follows the Unicode recommendation.
std::optional<char32_t> next_utf8(std::string_view text, size_t& pos);

bool valid_utf8(std::string_view text);

// The text with every ill-formed sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view text);

void append_utf8(std::string& out, char32_t c);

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
