// File helpers shared by the bridge's sources (not part of its interface).
#pragma once

#include "support/result.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace api_bridge::files {

// mkdir with every missing parent; an existing folder is fine. Error: the system's text
// ("File exists" when something other than a folder is in the way).
Result<void> make_dirs(std::filesystem::path const& path, mode_t mode);

}
