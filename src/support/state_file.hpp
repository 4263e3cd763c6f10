// Writes the launcher's small state files so that a crash or a full disk at any moment leaves
// either the old file or the new one, never a truncated mix.
#pragma once

#include "support/result.hpp"

#include <filesystem>
#include <string_view>

namespace support {

// Writes bytes to a temporary file in the target's folder, flushes it to disk, then renames it
// over the target. The error text is the system's own, with no prefix.
Result<void> write_file_atomic(std::filesystem::path const& target, std::string_view bytes);

// Reads a whole file, also one longer than the system says (as most files below /proc are).
// The error text is the system's own, or "memory allocation of <n> bytes failed" for a file
// too large to hold.
Result<std::string> read_file(std::filesystem::path const& path);

// The system's text for an errno value.
std::string os_error(int errnum);

// The system's text for a std::error_code (the same words as os_error for system errors).
std::string os_error(std::error_code const& ec);

}
