// Engine archives built by the target itself with libzip from a list of entries that the input
// describes, so that the extraction sees well-formed archives with hostile names, duplicate
// paths, files under files, recorded modes and both storage methods far more often than raw
// bytes ever reach them. Same property as the raw target (see zip_check.hpp).
//
// Input, repeated until it runs out:
//   flags   bit 0: name from raw bytes, else from the word table; bit 1: deflate, else store;
//           bit 2: record a Unix mode; bit 3: with that mode, mark the entry a link or a folder
//   length  of the name (raw bytes, or words)
//   name    bytes
//   mode    two bytes (permission bits)
//   size    one byte, then that many data bytes
#include "zip_check.hpp"

#include <string>
#include <vector>

namespace {

constexpr char const* WORDS[] = {
    "a", "b", "/", "..", ".", "\\", "server.js", "spawn-helper", "bin/", "/tmp/quenmark-fuzz-escape",
    "x", "//", "../", "c/", "staging", "",
};

struct Reader {
    uint8_t const* data;
    size_t size;
    bool empty() const { return size == 0; }
    uint8_t byte()
    {
        if (size == 0)
            return 0;
        --size;
        return *data++;
    }
};

struct Spec {
    std::string name;
    std::string data;
    bool deflate;
    std::optional<uint32_t> unix_mode;
};

std::vector<uint8_t> build(std::vector<Spec> const& specs)
{
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &error);
    zip_t* za = out ? zip_open_from_source(out, ZIP_TRUNCATE, &error) : nullptr;
    zip_error_fini(&error);
    if (!za)
        std::abort();
    zip_source_keep(out);
    for (auto const& s : specs) {
        zip_source_t* data = zip_source_buffer(za, s.data.data(), s.data.size(), 0);
        if (!data)
            std::abort();
        zip_int64_t index = zip_file_add(za, s.name.c_str(), data, ZIP_FL_ENC_GUESS);
        if (index < 0) {
            zip_source_free(data);  // libzip refuses some names (a repeated one): leave it out
            continue;
        }
        zip_set_file_compression(za, zip_uint64_t(index), s.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
        if (s.unix_mode)
            zip_file_set_external_attributes(za, zip_uint64_t(index), 0, ZIP_OPSYS_UNIX, *s.unix_mode << 16);
    }
    std::vector<uint8_t> bytes;
    if (zip_close(za) != 0) {
        zip_discard(za);
        zip_source_free(out);
        return bytes;
    }
    zip_stat_t st;
    if (zip_source_stat(out, &st) == 0 && zip_source_open(out) == 0) {
        bytes.resize(st.size);
        if (zip_source_read(out, bytes.data(), st.size) != zip_int64_t(st.size))
            std::abort();
        zip_source_close(out);
    }
    zip_source_free(out);
    return bytes;
}

}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    static zip_check::Scratch const scratch;
    Reader in { data, size };
    std::vector<Spec> specs;
    while (!in.empty() && specs.size() < 32) {
        uint8_t flags = in.byte();
        size_t length = in.byte() % 24;
        Spec s;
        for (size_t i = 0; i < length; ++i) {
            uint8_t b = in.byte();
            if (flags & 1) {
                if (b != 0)  // a name is a C string for libzip
                    s.name += static_cast<char>(b);
            } else {
                s.name += WORDS[b % std::size(WORDS)];
            }
        }
        uint32_t perm = (uint32_t(in.byte()) << 8 | in.byte()) & 07777;
        if (flags & 4)
            s.unix_mode = (flags & 8 ? (flags & 16 ? S_IFLNK : S_IFDIR) : S_IFREG) | perm;
        s.deflate = flags & 2;
        for (size_t n = in.byte(); n > 0; --n)
            s.data += static_cast<char>(in.byte());
        specs.push_back(std::move(s));
    }
    auto bytes = build(specs);
    zip_check::extract_and_check(scratch, bytes);
    return 0;
}
