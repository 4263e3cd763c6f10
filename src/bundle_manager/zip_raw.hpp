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

// The same for a reader whose first entry's directory record starts at `records` (a slice
// reader below) and whose other records follow it.
std::vector<std::optional<RawEntry>> locate_entries(std::span<std::uint8_t const> bytes, zip_t* za,
                                                    std::uint64_t records);

// libzip holds a few hundred bytes for every entry of an open archive: 290 MB for a million
// entries. A large archive laid out plainly is therefore read a slice of entries at a time,
// through a reader that sees the archive's own bytes followed by a directory of just that
// slice. Plainly means: one end record at the very end (no comment), the zip64 end records
// right before it where there are any, a directory on the one disk right before those, whose
// records fill it exactly and agree with the counts, and no other end record signature in the
// directory or where libzip looks for one. Then libzip finds the same one directory in the
// whole archive, and reads every record of it as in the slice that holds it: an archive whose
// slices all open opens whole, with the same entries.
struct SliceLayout {
    std::uint64_t directory;       // where the directory starts
    std::uint64_t directory_end;   // where it ends
    std::uint64_t count;
    bool zip64;
    size_t slice;                  // entries a slice
    std::vector<std::uint64_t> starts; // the directory record of every slice's first entry
};

// None when the archive is not laid out plainly or holds no more than one slice of entries.
std::optional<SliceLayout> slice_layout(std::span<std::uint8_t const> bytes, size_t slice);

// A reader of slice `k`: its entry i is the archive's entry k × slice + i. Once open it reads
// exactly the archive's bytes, as a reader of the whole archive does. Null with the error set
// when libzip cannot open it.
zip_t* open_slice(std::span<std::uint8_t const> bytes, SliceLayout const& layout, size_t k, zip_error_t* error);

// Entries a slice; small values let tests and fuzzers cut small archives into slices.
size_t slice_entries();

using RawSink = std::function<Result<void>(char const* data, size_t size)>;

// Hands the entry's data to `sink` piece by piece. True when it came out whole: exactly the
// recorded size and CRC, the compressed data used to its end. False when anything differs;
// the caller then reads the entry through libzip, for libzip's own result and text. A failing
// sink ends it with the sink's error.
Result<bool> read_raw_entry(std::span<std::uint8_t const> bytes, RawEntry const& entry, char* buffer,
                            size_t buffer_size, RawSink const& sink);

}
