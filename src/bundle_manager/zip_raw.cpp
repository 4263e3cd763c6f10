#include "bundle_manager/zip_raw.hpp"
#include "bundle_manager/store.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <string_view>
#include <zlib.h>

namespace bundle_manager::detail {

namespace {

constexpr size_t END_RECORD = 22;
constexpr size_t ZIP64_LOCATOR = 20;
constexpr size_t ZIP64_END_RECORD = 56;
constexpr std::uint16_t ZIP64_EXTRA = 0x0001;
constexpr size_t DIRECTORY_RECORD = 46;
constexpr size_t LOCAL_HEADER = 30;
constexpr size_t MAX_COMMENT = 0xFFFF;
constexpr std::uint16_t STORED = 0;
constexpr std::uint16_t DEFLATED = 8;

std::uint16_t le16(std::uint8_t const* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t le32(std::uint8_t const* p)
{
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8
        | static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint64_t le64(std::uint8_t const* p) { return le32(p) | static_cast<std::uint64_t>(le32(p + 4)) << 32; }

bool signature_at(std::span<std::uint8_t const> bytes, std::uint64_t pos, char third, char fourth)
{
    return pos <= bytes.size() && bytes.size() - pos >= 4 && bytes[pos] == 'P' && bytes[pos + 1] == 'K'
        && bytes[pos + 2] == static_cast<std::uint8_t>(third) && bytes[pos + 3] == static_cast<std::uint8_t>(fourth);
}

struct Directory {
    std::uint64_t offset;
    std::uint64_t count;
};

// The zip64 end record that the locator right before the end record at `end` names, when the
// directory it gives ends right where that record starts and lies on the one disk.
std::optional<Directory> zip64_directory(std::span<std::uint8_t const> bytes, size_t end)
{
    if (end < ZIP64_LOCATOR || !signature_at(bytes, end - ZIP64_LOCATOR, 6, 7))
        return std::nullopt;
    std::uint8_t const* locator = bytes.data() + end - ZIP64_LOCATOR;
    std::uint64_t const record = le64(locator + 8);
    if (le32(locator + 4) != 0 || le32(locator + 16) != 1 || record > end - ZIP64_LOCATOR
        || end - ZIP64_LOCATOR - record < ZIP64_END_RECORD || !signature_at(bytes, record, 6, 6))
        return std::nullopt;
    std::uint8_t const* p = bytes.data() + record;
    std::uint32_t disk = le32(p + 16), directory_disk = le32(p + 20);
    std::uint64_t here = le64(p + 24), total = le64(p + 32), size = le64(p + 40), offset = le64(p + 48);
    if (disk != 0 || directory_disk != 0 || here != total || offset > record || record - offset != size)
        return std::nullopt;
    return Directory { offset, total };
}

// The end record nearest the end whose directory ends right where the record starts (or,
// for zip64, where the zip64 end record starts).
std::optional<Directory> find_directory(std::span<std::uint8_t const> bytes)
{
    if (bytes.size() < END_RECORD)
        return std::nullopt;
    size_t const last = bytes.size() - END_RECORD;
    size_t const first = last > MAX_COMMENT ? last - MAX_COMMENT : 0;
    for (size_t pos = last + 1; pos-- > first;) {
        if (!signature_at(bytes, pos, 5, 6))
            continue;
        std::uint8_t const* p = bytes.data() + pos;
        std::uint16_t disk = le16(p + 4), directory_disk = le16(p + 6);
        std::uint16_t here = le16(p + 8), total = le16(p + 10);
        std::uint32_t size = le32(p + 12), offset = le32(p + 16);
        if (pos >= ZIP64_LOCATOR && signature_at(bytes, pos - ZIP64_LOCATOR, 6, 7))
            return zip64_directory(bytes, pos);
        if (static_cast<std::uint64_t>(offset) + size != pos)
            continue;
        // Several disks, or zip64 values without their records, are libzip's to read.
        if (disk != 0 || directory_disk != 0 || here != total || total == 0xFFFF || size == 0xFFFFFFFF
            || offset == 0xFFFFFFFF)
            return std::nullopt;
        return Directory { offset, total };
    }
    return std::nullopt;
}

// A directory record's sizes, local header offset and disk, the zip64 extra field's values
// standing in for those recorded as all ones; none when that field is missing or too short.
struct Placement {
    std::uint64_t compressed;
    std::uint64_t size;
    std::uint64_t local;
    std::uint32_t disk;
};

std::optional<Placement> placement(std::uint8_t const* record, std::span<std::uint8_t const> extra)
{
    Placement out { le32(record + 20), le32(record + 24), le32(record + 42), le16(record + 34) };
    bool const wide_size = out.size == 0xFFFFFFFF, wide_compressed = out.compressed == 0xFFFFFFFF;
    bool const wide_local = out.local == 0xFFFFFFFF, wide_disk = out.disk == 0xFFFF;
    if (!wide_size && !wide_compressed && !wide_local && !wide_disk)
        return out;
    // The first zip64 field counts, its values in this order, each only when called for.
    for (size_t pos = 0; extra.size() - pos >= 4;) {
        std::uint16_t id = le16(extra.data() + pos), length = le16(extra.data() + pos + 2);
        if (extra.size() - pos - 4 < length)
            return std::nullopt;
        if (id != ZIP64_EXTRA) {
            pos += 4 + size_t { length };
            continue;
        }
        std::uint8_t const* field = extra.data() + pos + 4;
        size_t used = 0;
        auto take64 = [&](std::uint64_t& value) {
            if (length - used < 8)
                return false;
            value = le64(field + used);
            used += 8;
            return true;
        };
        if ((wide_size && !take64(out.size)) || (wide_compressed && !take64(out.compressed))
            || (wide_local && !take64(out.local)))
            return std::nullopt;
        if (wide_disk) {
            if (length - used < 4)
                return std::nullopt;
            out.disk = le32(field + used);
        }
        return out;
    }
    return std::nullopt;
}

// The entry's record when it is plain and agrees with libzip's view of entry `index`.
std::optional<RawEntry> check_record(std::span<std::uint8_t const> bytes, std::uint8_t const* record,
                                     std::string_view name, std::span<std::uint8_t const> extra, zip_t* za,
                                     zip_uint64_t index)
{
    std::uint16_t flags = le16(record + 8), method = le16(record + 10);
    std::uint32_t crc = le32(record + 16);
    auto placed = placement(record, extra);
    if (!placed)
        return std::nullopt;
    auto [compressed, size, local, disk] = *placed;
    constexpr std::uint16_t ENCRYPTED = 0x0001, STRONG_ENCRYPTION = 0x0040;
    if ((flags & (ENCRYPTED | STRONG_ENCRYPTION)) != 0 || (method != STORED && method != DEFLATED) || disk != 0)
        return std::nullopt;
    if (method == STORED && compressed != size)
        return std::nullopt;

    // Where the data starts, as libzip finds it: after the local header's own name and extra.
    if (!signature_at(bytes, local, 3, 4) || bytes.size() - local < LOCAL_HEADER)
        return std::nullopt;
    std::uint8_t const* header = bytes.data() + local;
    std::uint64_t local_name = le16(header + 26), local_extra = le16(header + 28);
    std::uint64_t data = local + LOCAL_HEADER + local_name + local_extra;
    if (data > bytes.size() || bytes.size() - data < compressed)
        return std::nullopt;
    if (local_name != name.size() || std::memcmp(header + LOCAL_HEADER, name.data(), name.size()) != 0)
        return std::nullopt;

    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, index, 0, &st) != 0)
        return std::nullopt;
    constexpr zip_uint64_t NEEDED
        = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC | ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;
    if ((st.valid & NEEDED) != NEEDED || st.size != size || st.comp_size != compressed || st.crc != crc
        || st.comp_method != method || st.encryption_method != ZIP_EM_NONE)
        return std::nullopt;
    char const* raw = zip_get_name(za, index, ZIP_FL_ENC_RAW);
    if (!raw || std::string_view(raw) != name)
        return std::nullopt;
    return RawEntry { data, compressed, size, crc, method == DEFLATED };
}

std::atomic<bool> g_direct_reading { true };

struct Inflater {
    z_stream stream {};
    bool ready { false };
    Inflater() { ready = inflateInit2(&stream, -MAX_WBITS) == Z_OK; }
    ~Inflater()
    {
        if (ready)
            inflateEnd(&stream);
    }
    Inflater(Inflater const&) = delete;
    Inflater& operator=(Inflater const&) = delete;
};

}

std::vector<std::optional<RawEntry>> locate_entries(std::span<std::uint8_t const> bytes, zip_t* za)
{
    zip_int64_t count = zip_get_num_entries(za, 0);
    std::vector<std::optional<RawEntry>> out(count > 0 ? static_cast<size_t>(count) : 0);
    auto directory = find_directory(bytes);
    if (!g_direct_reading.load() || !directory || directory->count != out.size())
        return out;
    std::uint64_t pos = directory->offset;
    for (size_t i = 0; i < out.size(); ++i) {
        if (!signature_at(bytes, pos, 1, 2) || bytes.size() - pos < DIRECTORY_RECORD)
            break;
        std::uint8_t const* record = bytes.data() + pos;
        std::uint64_t name_size = le16(record + 28), extra = le16(record + 30), comment = le16(record + 32);
        std::uint64_t next = pos + DIRECTORY_RECORD + name_size + extra + comment;
        if (next > bytes.size())
            break;
        std::string_view name(reinterpret_cast<char const*>(record + DIRECTORY_RECORD), name_size);
        out[i] = check_record(bytes, record, name, bytes.subspan(pos + DIRECTORY_RECORD + name_size, extra), za, i);
        pos = next;
    }
    return out;
}

Result<bool> read_raw_entry(std::span<std::uint8_t const> bytes, RawEntry const& entry, char* buffer,
                            size_t buffer_size, RawSink const& sink)
{
    std::uint8_t const* data = bytes.data() + entry.data_offset;
    if (!entry.deflated) {
        if (crc32_z(0, data, entry.size) != entry.crc)
            return false;
        if (entry.size > 0) {
            if (auto sent = sink(reinterpret_cast<char const*>(data), entry.size); !sent)
                return std::unexpected(sent.error());
        }
        return true;
    }

    Inflater inflater;
    if (!inflater.ready)
        return false;
    z_stream& z = inflater.stream;
    // zlib counts input in 32 bits; zip64 data is handed over in slices.
    z.next_in = const_cast<Bytef*>(data);
    std::uint64_t input_left = entry.compressed_size;
    auto feed = [&] {
        uInt slice = static_cast<uInt>(std::min<std::uint64_t>(input_left, std::numeric_limits<uInt>::max()));
        z.avail_in += slice;
        input_left -= slice;
    };
    feed();
    uInt const chunk = static_cast<uInt>(std::min<size_t>(buffer_size, std::numeric_limits<uInt>::max()));
    std::uint64_t produced = 0;
    uLong crc = 0;
    for (;;) {
        if (z.avail_in == 0 && input_left > 0)
            feed();
        z.next_out = reinterpret_cast<Bytef*>(buffer);
        z.avail_out = chunk;
        int rc = inflate(&z, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END)
            return false;
        size_t got = chunk - z.avail_out;
        if (got > entry.size - produced)
            return false;
        produced += got;
        crc = crc32_z(crc, reinterpret_cast<Bytef const*>(buffer), got);
        if (got > 0) {
            if (auto sent = sink(buffer, got); !sent)
                return std::unexpected(sent.error());
        }
        if (rc == Z_STREAM_END)
            break;
        if (got == 0 && z.avail_in == 0 && input_left == 0)
            return false; // the data ends inside the stream
    }
    return z.avail_in == 0 && input_left == 0 && produced == entry.size && crc == entry.crc;
}

}

void bundle_manager::testing::set_direct_reading(bool on)
{
    detail::g_direct_reading.store(on);
}
