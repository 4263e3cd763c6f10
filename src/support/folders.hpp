// Folders on disk: making them, making changes in them durable, and swapping two of them in
// one step.
#pragma once

#include "support/result.hpp"

#include <filesystem>
#include <sys/types.h>

namespace support {

// Creates the folder and every missing parent (`mode` before the umask). Succeeds when it
// already is a folder, or a link to one, also when another process makes it meanwhile; an empty
// path is nothing to make. Error: the system's text ("File exists" when something else than a
// folder is in the way).
Result<void> make_dirs(std::filesystem::path const& path, mode_t mode = 0777);

// Flushes the folder itself, so that the names created, renamed or removed in it survive a
// power loss. Best effort: a folder that cannot be flushed changes nothing already done. An
// empty path is the working folder.
void sync_dir(std::filesystem::path const& dir);

enum class Exchanged { Yes, Unsupported };

// Swaps two existing paths (folders, usually) in one atomic step, so that a crash at any moment
// leaves each name holding one of the two whole. Unsupported when this system or file system
// has no such step (the caller then moves them one at a time); nothing has changed then.
// macOS: renamex_np RENAME_SWAP. Linux: renameat2 RENAME_EXCHANGE. Error: the system's text.
Result<Exchanged> exchange_paths(std::filesystem::path const& a, std::filesystem::path const& b);

}
