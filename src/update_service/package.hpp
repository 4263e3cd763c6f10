// The launcher update package: a gzip-compressed tar archive holding the new launcher.
#pragma once

#include "support/result.hpp"

#include <cstdint>
#include <filesystem>
#include <span>

namespace update_service::package {

// The cap on a package's file content: the limit support/unpack_limit.hpp counts it against.
inline constexpr uint64_t MAX_UNPACKED_BYTES = 4ull << 30;
inline constexpr size_t MAX_ENTRIES = 200'000;

// Unpacks the package into dest, a folder that must not exist yet (its parent must). Rules:
// - the bytes are gzip (magic 1f 8b) around a tar archive (ustar, pax or GNU); nothing else;
//   the gzip stream must be complete, also past the archive's end marker;
// - entry names are relative: a leading "/" or any ".." component is refused; "." and empty
//   components are dropped, so "./bin//x" is "bin/x"; the root entry itself ("./") is skipped;
// - only folders, regular files, symbolic links and hard links; devices, fifos and the like
//   are refused;
// - no entry is written through a symbolic link that the package made, and no name is given
//   twice (a folder entry for a folder that exists already is fine);
// - a symbolic link's target is relative and, read from the link's folder, stays inside dest;
//   once everything is unpacked every link must resolve to a path inside dest;
// - a hard link names an earlier regular file of the package under the same name rules;
// - permissions keep the read/write/execute bits only (no set-id or sticky bits); owners and
//   times are not restored; folders always stay open to their owner;
// - at most MAX_ENTRIES entries and MAX_UNPACKED_BYTES bytes of file content;
// - every file and folder is flushed to disk before this returns.
// On failure dest may hold a partial tree; the caller removes it.
Result<void> unpack(std::span<uint8_t const> bytes, std::filesystem::path const& dest);

}
