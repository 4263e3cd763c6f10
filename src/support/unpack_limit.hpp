// How much an unpacked archive may write: one rule for engine archives and the launcher's own
// update packages.
//
// The file content an archive writes is counted against a limit fixed before its first byte is
// written, and a piece that would pass the limit is refused before it is written, so nothing
// unpacked ever goes beyond what the archive was allowed:
// - an engine archive records what each entry unpacks to: each entry is held to its recorded
//   size, and their total, which must fit the free space of the data folder's file system, is
//   checked before anything is written;
// - an update package records no total up front: its content as a whole is held to a fixed cap.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fmt/format.h>
#include <limits>
#include <optional>
#include <string>
#include <sys/statvfs.h>

namespace support::unpack {

class Budget {
public:
    explicit Budget(std::uint64_t limit)
        : m_limit(limit)
    {
    }
    // Counts `bytes` more; false, counting nothing, when they would pass the limit.
    bool take(std::uint64_t bytes)
    {
        if (bytes > m_limit - m_used)
            return false;
        m_used += bytes;
        return true;
    }
    std::uint64_t limit() const { return m_limit; }

private:
    std::uint64_t m_limit;
    std::uint64_t m_used { 0 };
};

// The sum of recorded sizes, saturating rather than wrapping: a total past what any disk holds
// is refused all the same.
inline std::uint64_t add_recorded(std::uint64_t total, std::uint64_t size)
{
    std::uint64_t sum = 0;
    return __builtin_add_overflow(total, size, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

// Bytes free to this user on the file system holding the folder; none when it cannot be told.
inline std::optional<std::uint64_t> free_space(std::filesystem::path const& folder)
{
    struct statvfs vfs;
    if (::statvfs(folder.c_str(), &vfs) != 0)
        return std::nullopt;
    std::uint64_t bytes = 0;
    if (__builtin_mul_overflow(static_cast<std::uint64_t>(vfs.f_bavail), static_cast<std::uint64_t>(vfs.f_frsize), &bytes))
        return std::numeric_limits<std::uint64_t>::max();
    return bytes;
}

// "20.0 GiB" and the like, to a tenth of the unit. Rounded up or down, so that a need and a
// smaller free space never read the same.
inline std::string size_text(std::uint64_t bytes, bool round_up)
{
    constexpr char const* UNITS[] = { "KiB", "MiB", "GiB", "TiB", "PiB", "EiB" };
    if (bytes < 1024)
        return fmt::format("{} bytes", bytes);
    unsigned unit = 0;
    unsigned __int128 scale = 1024;
    while (unit + 1 < std::size(UNITS) && bytes >= scale * 1024) {
        scale *= 1024;
        ++unit;
    }
    unsigned __int128 tenths = (static_cast<unsigned __int128>(bytes) * 10 + (round_up ? scale - 1 : 0)) / scale;
    return fmt::format("{}.{} {}", static_cast<std::uint64_t>(tenths / 10), static_cast<unsigned>(tenths % 10),
                       UNITS[unit]);
}

}
