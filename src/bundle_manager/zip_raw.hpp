// Reading plain entries of an archive in memory without a libzip reader per thread.
//
// Opening a libzip reader converts every entry's time with mktime(), which takes the C
// library's time-zone lock and checks the zone file each time: one reader per writing thread
// made a 20,000-entry archive cost about a second of lock waits. Here the central directory is
// read once, each record is checked against what libzip reads for the same entry, and the
// writing threads inflate such entries straight from the archive's bytes, zip64 archives and
// entries included. Anything out of the ordinary (several disks, encryption, other methods,
// records that disagree) is left to libzip, and so is every entry whose data does not come out
// exactly as recorded, so that results and error texts stay libzip's own.
#pragma once

#include "support/result.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>
#include <zip.h>

namespace bundle_manager::detail {

struct RawEntry {
    std::uint64_t data_offset;
    std::uint64_t compressed_size;
    std::uint64_t size;
    std::uint32_t crc;
    bool deflated; // else stored
};

// One slot per entry, in libzip's order; empty where that entry is to be read through libzip.
// All slots are empty when the directory is not of the simple kind (several disks, a directory
// that does not end where its end record, or its zip64 end record, starts).
std::vector<std::optional<RawEntry>> locate_entries(std::span<std::uint8_t const> bytes, zip_t* za);

using RawSink = std::function<Result<void>(char const* data, size_t size)>;

// Hands the entry's data to `sink` piece by piece. True when it came out whole: exactly the
// recorded size and CRC, the compressed data used to its end. False when anything differs;
// the caller then reads the entry through libzip, for libzip's own result and text. A failing
// sink ends it with the sink's error.
Result<bool> read_raw_entry(std::span<std::uint8_t const> bytes, RawEntry const& entry, char* buffer,
                            size_t buffer_size, RawSink const& sink);

}
