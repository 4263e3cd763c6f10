/*
 * Reads zip archives held in memory without having libzip read each entry's data. The end record,
 * or its zip64 form, locates the central directory; each directory record is resolved to where its
 * data lies, and that is accepted only when libzip reports the same sizes, CRC, method and name.
 * read_raw_entry then sends the data straight out of the buffer, inflating it with zlib and
 * checking its CRC. For large directories, slice_layout notes where each slice of records begins
 * and open_slice gives libzip a virtual archive of the real bytes, zeros, one slice's records and
 * new end records. Two atomics, set only by the testing functions, switch direct reading off and
 * set the slice length.
 */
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

// Fixed sizes of the zip records read and written here, before any variable-length name, extra
// field or comment; MAX_COMMENT bounds how far before the end an end record may start.
constexpr size_t END_RECORD = 22;
constexpr size_t ZIP64_LOCATOR = 20;
constexpr size_t ZIP64_END_RECORD = 56;
constexpr std::uint16_t ZIP64_EXTRA = 0x0001;
constexpr size_t DIRECTORY_RECORD = 46;
constexpr size_t LOCAL_HEADER = 30;
constexpr size_t MAX_COMMENT = 0xFFFF;
constexpr std::uint16_t STORED = 0;
constexpr std::uint16_t DEFLATED = 8;

// Little-endian readers; callers have already checked that enough bytes follow p.
std::uint16_t le16(std::uint8_t const* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t le32(std::uint8_t const* p)
{
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8
        | static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint64_t le64(std::uint8_t const* p) { return le32(p) | static_cast<std::uint64_t>(le32(p + 4)) << 32; }

// The signature is "PK" plus two bytes: (5,6) end record, (6,7) zip64 locator, (6,6) zip64 end
// record, (1,2) directory record, (3,4) local header. A pos past the end simply gives false.
bool signature_at(std::span<std::uint8_t const> bytes, std::uint64_t pos, char third, char fourth)
{
    return pos <= bytes.size() && bytes.size() - pos >= 4 && bytes[pos] == 'P' && bytes[pos + 1] == 'K'
        && bytes[pos + 2] == static_cast<std::uint8_t>(third) && bytes[pos + 3] == static_cast<std::uint8_t>(fourth);
}

// Where the central directory starts and how many records it holds.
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
    // The locator must name disk 0 of one disk and a record lying wholly before the locator, with
    // room left for the record's 56 fixed bytes.
    if (le32(locator + 4) != 0 || le32(locator + 16) != 1 || record > end - ZIP64_LOCATOR
        || end - ZIP64_LOCATOR - record < ZIP64_END_RECORD || !signature_at(bytes, record, 6, 6))
        return std::nullopt;
    std::uint8_t const* p = bytes.data() + record;
    std::uint32_t disk = le32(p + 16), directory_disk = le32(p + 20);
    std::uint64_t here = le64(p + 24), total = le64(p + 32), size = le64(p + 40), offset = le64(p + 48);
    // Fields at 16 to 48: this disk, the directory's disk, entries here and in all, directory size
    // and offset. Example: offset 1000 with size 500 passes only for a record at 1500.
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
    // The end record is 22 bytes plus a comment of at most 65535, so it starts no more than
    // MAX_COMMENT bytes before the last place it fits; the scan runs from that place backward.
    size_t const last = bytes.size() - END_RECORD;
    size_t const first = last > MAX_COMMENT ? last - MAX_COMMENT : 0;
    // pos-- > first visits last down to first inclusive, without wrapping when first is 0.
    for (size_t pos = last + 1; pos-- > first;) {
        if (!signature_at(bytes, pos, 5, 6))
            continue;
        std::uint8_t const* p = bytes.data() + pos;
        std::uint16_t disk = le16(p + 4), directory_disk = le16(p + 6);
        std::uint16_t here = le16(p + 8), total = le16(p + 10);
        std::uint32_t size = le32(p + 12), offset = le32(p + 16);
        // A locator right before the candidate settles it: the zip64 answer, found or not, is
        // returned without trying earlier candidates.
        if (pos >= ZIP64_LOCATOR && signature_at(bytes, pos - ZIP64_LOCATOR, 6, 7))
            return zip64_directory(bytes, pos);
        // A candidate whose directory does not end at it, such as signature bytes inside the
        // comment, is passed over and the scan goes on to earlier positions.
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
    // Fixed fields at 20 (compressed), 24 (size), 42 (local offset) and 34 (disk). Example: with
    // only size at 0xFFFFFFFF the zip64 field must hold 8 bytes, read as the size; with size and
    // local offset both wide it needs 16, size first.
    Placement out { le32(record + 20), le32(record + 24), le32(record + 42), le16(record + 34) };
    bool const wide_size = out.size == 0xFFFFFFFF, wide_compressed = out.compressed == 0xFFFFFFFF;
    bool const wide_local = out.local == 0xFFFFFFFF, wide_disk = out.disk == 0xFFFF;
    if (!wide_size && !wide_compressed && !wide_local && !wide_disk)
        return out;
    // The first zip64 field counts, its values in this order, each only when called for.
    for (size_t pos = 0; extra.size() - pos >= 4;) {
        std::uint16_t id = le16(extra.data() + pos), length = le16(extra.data() + pos + 2);
        // A field claiming more bytes than the extra area holds makes the whole placement
        // unreadable; this also keeps pos within the area.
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
    // Directory record fields: flags at 8, method at 10, CRC at 16.
    std::uint16_t flags = le16(record + 8), method = le16(record + 10);
    std::uint32_t crc = le32(record + 16);
    auto placed = placement(record, extra);
    if (!placed)
        return std::nullopt;
    auto [compressed, size, local, disk] = *placed;
    constexpr std::uint16_t ENCRYPTED = 0x0001, STRONG_ENCRYPTION = 0x0040;
    // Only unencrypted stored or deflated data on disk 0 is described as a RawEntry; stored data
    // must take exactly as many bytes as it holds.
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
    // All compressed bytes must lie inside the buffer; testing data against the size first keeps
    // the subtraction from wrapping, and keeps the name comparison below inside the buffer.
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
    // A stat lacking any needed field, or differing from the record in any of them, yields none.
    if ((st.valid & NEEDED) != NEEDED || st.size != size || st.comp_size != compressed || st.crc != crc
        || st.comp_method != method || st.encryption_method != ZIP_EM_NONE)
        return std::nullopt;
    // The raw name, without encoding conversion, must match the record's byte for byte.
    char const* raw = zip_get_name(za, index, ZIP_FL_ENC_RAW);
    if (!raw || std::string_view(raw) != name)
        return std::nullopt;
    return RawEntry { data, compressed, size, crc, method == DEFLATED };
}

// Off: locate_entries reports no entry as directly readable and slice_layout declines every
// archive.
std::atomic<bool> g_direct_reading { true };
// Twenty slices for a million entries: about 15 MB of libzip's records at a time.
std::atomic<size_t> g_slice_entries { 50'000 };

constexpr std::size_t ZIP64_END_LENGTH = ZIP64_END_RECORD - 12; // what its size field counts
// libzip looks for end records in the last 64 KiB and a few bytes; twice that is searched here.
constexpr std::size_t END_SEARCH = 2 * (MAX_COMMENT + END_RECORD + ZIP64_LOCATOR);

// Little-endian writers; each keeps only the low bytes of its 64-bit value.
void put16(std::vector<std::uint8_t>& out, std::uint64_t v)
{
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(std::vector<std::uint8_t>& out, std::uint64_t v)
{
    put16(out, v & 0xFFFF);
    put16(out, (v >> 16) & 0xFFFF);
}
void put64(std::vector<std::uint8_t>& out, std::uint64_t v)
{
    put32(out, v & 0xFFFFFFFF);
    put32(out, v >> 32);
}

// Whether "PK\5\6" lies wholly inside the first size bytes.
bool has_end_signature(std::uint8_t const* data, size_t size)
{
    static constexpr std::uint8_t END[] = { 'P', 'K', 5, 6 };
    return std::search(data, data + size, std::begin(END), std::end(END)) != data + size;
}

// The archive's bytes, then zeros, then the directory records of one slice and end records
// naming them. Until the archive is open libzip sees all of it; after that only the archive's
// own bytes, so that data running past their end fails as it does in the whole archive.
struct SliceSource {
    // The whole archive, first in the virtual file, so the local header offsets in the records
    // still point at the right bytes.
    std::span<std::uint8_t const> bytes;
    // Zeros between the archive and the records; at least END_SEARCH bytes.
    std::uint64_t padding;
    // One slice's directory records, taken straight from the archive's bytes.
    std::span<std::uint8_t const> records;
    // End records built by open_slice, naming the records at bytes.size() + padding.
    std::vector<std::uint8_t> ends;
    // Read position in the virtual file.
    std::uint64_t offset { 0 };
    // Set once libzip has opened the archive; from then on size() stops at the archive's own
    // bytes.
    bool archive_open { false };
    zip_error_t error;

    std::uint64_t size() const { return archive_open ? bytes.size() : bytes.size() + padding + records.size() + ends.size(); }

    // Copies from each region the offset falls in, in order, so a read crossing a boundary
    // continues into the next region; padding comes out as zeros. Example with 100 archive bytes:
    // a 10-byte read at offset 95 gives 5 archive bytes and 5 zeros.
    std::uint64_t read(std::uint8_t* out, std::uint64_t length)
    {
        std::uint64_t done = 0;
        auto part = [&](std::uint64_t start, std::uint64_t part_size, std::uint8_t const* from) {
            if (done == length || offset < start || offset >= start + part_size)
                return;
            std::uint64_t n = std::min(length - done, start + part_size - offset);
            if (from)
                std::memcpy(out + done, from + (offset - start), n);
            else
                std::memset(out + done, 0, n);
            done += n;
            offset += n;
        };
        std::uint64_t const end = size();
        if (offset >= end)
            return 0;
        length = std::min(length, end - offset);
        part(0, bytes.size(), bytes.data());
        part(bytes.size(), padding, nullptr);
        part(bytes.size() + padding, records.size(), records.data());
        part(bytes.size() + padding + records.size(), ends.size(), ends.data());
        return done;
    }
};

// libzip's callback for the virtual file; the state belongs to the source and is deleted on
// ZIP_SOURCE_FREE.
zip_int64_t slice_source(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command)
{
    auto* s = static_cast<SliceSource*>(state);
    switch (command) {
    case ZIP_SOURCE_OPEN:
        s->offset = 0;
        return 0;
    case ZIP_SOURCE_READ:
        return static_cast<zip_int64_t>(s->read(static_cast<std::uint8_t*>(data), length));
    case ZIP_SOURCE_CLOSE:
        return 0;
    // The file is described as stored and unencrypted, its size being size() at the moment of
    // asking.
    case ZIP_SOURCE_STAT: {
        if (length < sizeof(zip_stat_t)) {
            zip_error_set(&s->error, ZIP_ER_INVAL, 0);
            return -1;
        }
        auto* st = static_cast<zip_stat_t*>(data);
        zip_stat_init(st);
        st->size = s->size();
        st->comp_size = st->size;
        st->comp_method = ZIP_CM_STORE;
        st->encryption_method = ZIP_EM_NONE;
        st->valid = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;
        return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&s->error, data, length);
    case ZIP_SOURCE_FREE:
        zip_error_fini(&s->error);
        delete s;
        return 0;
    case ZIP_SOURCE_SEEK: {
        zip_int64_t to = zip_source_seek_compute_offset(s->offset, s->size(), data, length, &s->error);
        if (to < 0)
            return -1;
        s->offset = static_cast<std::uint64_t>(to);
        return 0;
    }
    case ZIP_SOURCE_TELL:
        return static_cast<zip_int64_t>(s->offset);
    case ZIP_SOURCE_SUPPORTS:
        // Lists exactly the commands handled above; any other fails with ZIP_ER_OPNOTSUPP.
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                                              ZIP_SOURCE_SUPPORTS, -1);
    default:
        zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
}

// A raw deflate stream (negative window bits, no zlib header or trailer), as zip entries hold;
// ready is false when zlib could not set it up.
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

// The directory must hold as many records as libzip counts; otherwise every entry is none, in a
// vector of libzip's length, empty when libzip reports an error.
std::vector<std::optional<RawEntry>> locate_entries(std::span<std::uint8_t const> bytes, zip_t* za)
{
    zip_int64_t count = zip_get_num_entries(za, 0);
    auto directory = find_directory(bytes);
    if (!directory || count < 0 || directory->count != static_cast<std::uint64_t>(count))
        return std::vector<std::optional<RawEntry>>(count > 0 ? static_cast<size_t>(count) : 0);
    return locate_entries(bytes, za, directory->offset);
}

// records is the offset of the first directory record to walk, and record i is checked against
// entry i of za. The walk stops at the first record lacking its signature or running past the
// buffer, leaving that entry and all later ones none.
std::vector<std::optional<RawEntry>> locate_entries(std::span<std::uint8_t const> bytes, zip_t* za,
                                                    std::uint64_t records)
{
    zip_int64_t count = zip_get_num_entries(za, 0);
    std::vector<std::optional<RawEntry>> out(count > 0 ? static_cast<size_t>(count) : 0);
    if (!g_direct_reading.load())
        return out;
    std::uint64_t pos = records;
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

// Plans slices of slice records each for open_slice. Only a single-disk archive whose end record,
// without comment, is its last 22 bytes qualifies, with no other end signature in the END_SEARCH
// bytes before it.
std::optional<SliceLayout> slice_layout(std::span<std::uint8_t const> bytes, size_t slice)
{
    if (slice == 0 || bytes.size() < END_RECORD || !g_direct_reading.load())
        return std::nullopt;
    size_t const end = bytes.size() - END_RECORD;
    std::uint8_t const* e = bytes.data() + end;
    if (!signature_at(bytes, end, 5, 6) || le16(e + 20) != 0)
        return std::nullopt;
    size_t const search = std::min(bytes.size(), END_SEARCH);
    if (has_end_signature(bytes.data() + bytes.size() - search, search - END_RECORD))
        return std::nullopt;
    std::uint64_t disk = le16(e + 4), directory_disk = le16(e + 6), here = le16(e + 8), total = le16(e + 10);
    std::uint64_t size = le32(e + 12), offset = le32(e + 16);
    SliceLayout layout { 0, 0, 0, false, slice, {} };
    // zip64: the 56-byte end record must lie exactly before the 20-byte locator, and the locator
    // must point at it.
    if (end >= ZIP64_LOCATOR && signature_at(bytes, end - ZIP64_LOCATOR, 6, 7)) {
        std::uint8_t const* locator = e - ZIP64_LOCATOR;
        if (end < ZIP64_LOCATOR + ZIP64_END_RECORD)
            return std::nullopt;
        std::uint64_t const record = end - ZIP64_LOCATOR - ZIP64_END_RECORD;
        if (le32(locator + 4) != 0 || le64(locator + 8) != record || le32(locator + 16) != 1
            || !signature_at(bytes, record, 6, 6))
            return std::nullopt;
        std::uint8_t const* r = bytes.data() + record;
        std::uint64_t const total64 = le64(r + 32), size64 = le64(r + 40), offset64 = le64(r + 48);
        // A size field of 44 means no extensible data; disks must be 0, entries here equal the
        // total, and the directory must end right at the record.
        if (le64(r + 4) != ZIP64_END_LENGTH || le32(r + 16) != 0 || le32(r + 20) != 0 || le64(r + 24) != total64
            || offset64 > record || record - offset64 != size64)
            return std::nullopt;
        // The plain end record says "see the zip64 one" or agrees with it.
        if ((disk != 0 && disk != 0xFFFF) || (directory_disk != 0 && directory_disk != 0xFFFF)
            || (here != 0xFFFF && here != total64) || (total != 0xFFFF && total != total64)
            || (size != 0xFFFFFFFF && size != size64) || (offset != 0xFFFFFFFF && offset != offset64))
            return std::nullopt;
        layout = { offset64, record, total64, true, slice, {} };
    } else {
        if (disk != 0 || directory_disk != 0 || here != total || total == 0xFFFF || size == 0xFFFFFFFF
            || offset == 0xFFFFFFFF || offset + size != end)
            return std::nullopt;
        layout = { offset, end, total, false, slice, {} };
    }
    // A directory of no more records than one slice is not sliced. A directory holding end
    // signature bytes is refused, since its records are copied into the slice sources ahead of
    // their end records.
    if (layout.count <= slice || has_end_signature(bytes.data() + layout.directory, layout.directory_end - layout.directory))
        return std::nullopt;
    // A slice's end record must be able to say where its directory lies.
    if (!layout.zip64 && bytes.size() + END_SEARCH + (layout.directory_end - layout.directory) > 0xFFFFFFFF)
        return std::nullopt;
    std::uint64_t pos = layout.directory;
    // Every record is checked to be whole, and together they must end exactly at directory_end;
    // the position of every slice-th record is noted as a slice start.
    for (std::uint64_t i = 0; i < layout.count; ++i) {
        if (!signature_at(bytes, pos, 1, 2) || layout.directory_end - pos < DIRECTORY_RECORD)
            return std::nullopt;
        if (i % slice == 0)
            layout.starts.push_back(pos);
        std::uint8_t const* record = bytes.data() + pos;
        std::uint64_t const next = pos + DIRECTORY_RECORD + le16(record + 28) + le16(record + 30) + le16(record + 32);
        if (next > layout.directory_end)
            return std::nullopt;
        pos = next;
    }
    if (pos != layout.directory_end)
        return std::nullopt;
    return layout;
}

// Opens slice k of layout as an archive of its own: libzip's entry i there is entry k * slice + i
// of the whole archive, with the same local headers and data. Returns null with error set when k
// is out of range or libzip refuses the virtual file.
zip_t* open_slice(std::span<std::uint8_t const> bytes, SliceLayout const& layout, size_t k, zip_error_t* error)
{
    std::uint64_t const first = std::uint64_t { k } * layout.slice;
    if (k >= layout.starts.size()) {
        zip_error_set(error, ZIP_ER_INVAL, 0);
        return nullptr;
    }
    // The last slice may be short: with 120000 records and slice 50000 the starts are records 0,
    // 50000 and 100000, and slice 2 holds 20000.
    std::uint64_t const count = std::min<std::uint64_t>(layout.slice, layout.count - first);
    std::uint64_t const from = layout.starts[k];
    std::uint64_t const to = k + 1 < layout.starts.size() ? layout.starts[k + 1] : layout.directory_end;
    auto state = std::make_unique<SliceSource>();
    state->bytes = bytes;
    state->records = bytes.subspan(from, to - from);
    zip_error_init(&state->error);
    // Zeros keep the archive's own end record out of the bytes libzip searches; their length
    // moves on where a value of the new end records happens to spell an end record signature.
    for (std::uint64_t padding = END_SEARCH;; ++padding) {
        // The records follow the padding, so their offset grows with it, and for zip64 so does the
        // locator's record offset.
        std::uint64_t const offset = bytes.size() + padding, size = to - from;
        std::vector<std::uint8_t>& ends = state->ends;
        ends.clear();
        // zip64: a 56-byte end record (size field 44, versions 45, disk 0, the slice's count, size
        // and offset), a locator naming it on disk 0 of one disk, and a plain end record whose
        // all-ones fields defer to them.
        if (layout.zip64) {
            std::uint64_t const record = offset + size;
            put32(ends, 0x06064b50);
            put64(ends, ZIP64_END_LENGTH);
            put16(ends, 45);
            put16(ends, 45);
            put32(ends, 0);
            put32(ends, 0);
            put64(ends, count);
            put64(ends, count);
            put64(ends, size);
            put64(ends, offset);
            put32(ends, 0x07064b50);
            put32(ends, 0);
            put64(ends, record);
            put32(ends, 1);
            put32(ends, 0x06054b50);
            put32(ends, 0);
            put16(ends, 0xFFFF);
            put16(ends, 0xFFFF);
            put32(ends, 0xFFFFFFFF);
            put32(ends, 0xFFFFFFFF);
        } else {
            // Plain: one 22-byte end record with disk 0 and the slice's count, size and offset.
            put32(ends, 0x06054b50);
            put32(ends, 0);
            put16(ends, count);
            put16(ends, count);
            put32(ends, size);
            put32(ends, offset);
        }
        // The comment length, zero, closes the last end record in both forms.
        put16(ends, 0);
        // Only the last 22 bytes may hold the end signature; an earlier match, spelled by some
        // offset, size or count value, moves the padding on by one byte and the records are
        // rebuilt.
        if (!has_end_signature(ends.data(), ends.size() - END_RECORD)) {
            state->padding = padding;
            break;
        }
    }
    SliceSource* s = state.get();
    zip_source_t* source = zip_source_function_create(slice_source, s, error);
    // Until the release below, a failure here still frees the state through the unique_ptr.
    if (!source)
        return nullptr;
    state.release(); // the source owns it now
    zip_t* za = zip_open_from_source(source, ZIP_RDONLY, error);
    if (!za) {
        // The source outlives a failed open; freeing it runs ZIP_SOURCE_FREE, which deletes the
        // state.
        zip_source_free(source);
        return nullptr;
    }
    s->archive_open = true;
    return za;
}

// The slice length set by testing::set_slice_entries, 50000 by default.
size_t slice_entries()
{
    return g_slice_entries.load();
}

// Sends the entry's uncompressed bytes to sink: true when sizes and CRC match, false when the data
// is bad, and the sink's error when a call to it fails. Stored data is checked before anything is
// sent and goes out in one call; deflated data goes out up to buffer_size bytes at a time, so the
// sink may already hold bytes of an entry that then returns false.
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

    // One inflate state a thread, reset for each entry: setting one up allocates its window.
    thread_local Inflater inflater;
    // A reset failure, or an inflater zlib could not set up, reports the entry as unreadable.
    if (!inflater.ready || inflateReset(&inflater.stream) != Z_OK)
        return false;
    z_stream& z = inflater.stream;
    // zlib counts input in 32 bits; zip64 data is handed over in slices.
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = 0; // what the last entry left unread
    std::uint64_t input_left = entry.compressed_size;
    // Example: 5368709120 compressed bytes go in as 4294967295 first and the remaining 1073741825
    // once avail_in runs dry.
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
        // Output beyond the recorded size stops before it reaches the sink; produced never exceeds
        // entry.size, so the subtraction cannot wrap.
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
        // No output, no input left and no stream end: the stream is cut short, and looping further
        // would never end.
        if (got == 0 && z.avail_in == 0 && input_left == 0)
            return false; // the data ends inside the stream
    }
    // The stream must end at the last compressed byte and give exactly the recorded size and CRC;
    // input left after the stream end fails.
    return z.avail_in == 0 && input_left == 0 && produced == entry.size && crc == entry.crc;
}

}

// Off makes locate_entries report no entry as directly readable and slice_layout decline every
// archive.
void bundle_manager::testing::set_direct_reading(bool on)
{
    detail::g_direct_reading.store(on);
}

// Read back through slice_entries(); slice_layout declines a slice length of 0.
void bundle_manager::testing::set_slice_entries(size_t entries)
{
    detail::g_slice_entries.store(entries);
}
