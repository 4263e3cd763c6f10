/*
 * Turns a list of Entry values into zip bytes entirely in memory through libzip, and lists a
 * folder tree so tests can compare what an extraction wrote. make_zip writes into a growable
 * buffer source that is kept alive across zip_close, then reopens that source to read the finished
 * archive back. Any libzip failure becomes a std::runtime_error naming the step.
 */
#include "zip_builder.hpp"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <zip.h>

namespace test_zip {

Entry file(std::string name, std::string data, std::uint32_t mode)
{
    return Entry { std::move(name), std::move(data), Attributes::Unix, mode };
}

Entry folder(std::string name)
{
    Entry e;
    e.name = std::move(name);
    e.folder = true;
    e.attributes = Attributes::Unix;
    // 040755 is the folder type bit with rwxr-xr-x permissions.
    e.mode = 040755;
    return e;
}

namespace {
[[noreturn]] void die(std::string const& what, zip_error_t* error)
{
    throw std::runtime_error("make_zip: " + what + ": " + zip_error_strerror(error));
}
}

std::vector<std::uint8_t> make_zip(std::vector<Entry> const& entries)
{
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &error);
    if (!out)
        die("buffer", &error);
    // The extra reference makes zip_close, which drops the archive's reference, leave the buffer
    // readable afterwards. It is released by the zip_source_free at the end.
    zip_source_keep(out);
    zip_t* za = zip_open_from_source(out, ZIP_TRUNCATE, &error);
    if (!za)
        die("open", &error);
    for (Entry const& e : entries) {
        zip_int64_t index;
        if (e.folder) {
            index = zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_UTF_8);
        } else {
            // freep 0: libzip points at e.data without copying it, which holds because entries
            // outlives za until zip_close writes the data.
            zip_source_t* data = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
            index = data ? zip_file_add(za, e.name.c_str(), data, ZIP_FL_ENC_UTF_8) : -1;
            if (index >= 0 && e.store)
                zip_set_file_compression(za, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
        }
        if (index < 0)
            die("add " + e.name, zip_get_error(za));
        auto idx = static_cast<zip_uint64_t>(index);
        if (e.attributes == Attributes::Unix)
            zip_file_set_external_attributes(za, idx, 0, ZIP_OPSYS_UNIX, e.mode << 16);
        else if (e.attributes == Attributes::None)
            zip_file_set_external_attributes(za, idx, 0, ZIP_OPSYS_DOS, 0);
    }
    if (zip_close(za) != 0)
        die("close", zip_get_error(za));

    std::vector<std::uint8_t> bytes;
    if (zip_source_open(out) != 0)
        die("reopen", zip_source_error(out));
    // Seeks to the end to learn the size, then back to the start to read everything in one call.
    zip_source_seek(out, 0, SEEK_END);
    bytes.resize(static_cast<size_t>(zip_source_tell(out)));
    zip_source_seek(out, 0, SEEK_SET);
    if (zip_source_read(out, bytes.data(), bytes.size()) != static_cast<zip_int64_t>(bytes.size()))
        die("read back", zip_source_error(out));
    zip_source_close(out);
    zip_source_free(out);
    return bytes;
}

std::vector<std::string> list_tree(std::filesystem::path const& root)
{
    std::vector<std::string> out;
    std::error_code ec;
    // An iterator error ends the walk quietly, so a missing root gives an empty list.
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec); !ec && it != std::filesystem::end(it);
         it.increment(ec)) {
        std::string rel = std::filesystem::relative(it->path(), root).generic_string();
        // A symlink to a folder gets no '/', which tells it apart from a real folder.
        if (it->is_directory() && !it->is_symlink())
            rel += '/';
        out.push_back(rel);
    }
    std::sort(out.begin(), out.end());
    return out;
}

}
