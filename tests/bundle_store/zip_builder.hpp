// Builds zip archives in memory with libzip, so each test shows the archive it feeds in.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace test_zip {

enum class Attributes {
    Default,  // whatever libzip records for a new entry
    Unix,     // `mode` recorded as a Unix mode
    None,     // made on MS-DOS with no attributes: no Unix mode to derive
};

struct Entry {
    std::string name;
    std::string data;
    Attributes attributes { Attributes::Default };
    std::uint32_t mode { 0 };  // with Attributes::Unix: type and permission bits
    bool folder { false };     // added as a folder entry (libzip appends "/")
    bool store { false };      // kept uncompressed, so a test can find its bytes
};

// A file entry with a Unix mode (a regular file unless the mode says otherwise).
Entry file(std::string name, std::string data, std::uint32_t mode = 0100644);
Entry folder(std::string name);

std::vector<std::uint8_t> make_zip(std::vector<Entry> const& entries);

// Every path below root (relative, sorted, folders with a trailing "/").
std::vector<std::string> list_tree(std::filesystem::path const& root);

}
