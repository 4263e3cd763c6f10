// Fixtures for the update service's tests: temporary folders, minisign key pairs and
// signatures made by Debian's minisign tool, tar.gz packages built with libarchive, and
// launcher install folders.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace update_fixtures {

namespace fs = std::filesystem;

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(TempDir const&) = delete;
    TempDir& operator=(TempDir const&) = delete;
    fs::path const& path() const { return m_path; }
    fs::path operator/(std::string_view name) const { return m_path / name; }

private:
    fs::path m_path;
};

std::string read_file(fs::path const& path);
void write_file(fs::path const& path, std::string_view bytes);

// Runs a program (searched on PATH) with its arguments, standard input from /dev/null and
// standard output discarded, or standard output and error written to output when one is given;
// answers its exit status (-1 when it did not exit normally).
int run(std::vector<std::string> const& argv, fs::path const& output = {});

struct KeyPair {
    fs::path pub;
    fs::path key;
    std::string pub_base64;  // the `pubkey` configuration form
};

// A fresh, unencrypted key pair made by `minisign -G -W` in dir.
KeyPair make_key_pair(fs::path const& dir, std::string const& name);

// The development key pair kept in tools/dev-keys.
KeyPair dev_key_pair();

enum class Hashing { Prehashed, Legacy };

// Signs file with `minisign -S` and answers the text of the signature file.
std::string sign(KeyPair const& keys, fs::path const& file, std::string const& trusted_comment,
                 Hashing hashing = Hashing::Prehashed);

std::string base64(std::string_view bytes);

struct Entry {
    enum class Kind { File, Dir, Symlink, Hardlink, Fifo };
    Kind kind { Kind::File };
    std::string name;
    std::string content;  // file content, or link target
    unsigned mode { 0644 };
};
Entry file(std::string name, std::string content, unsigned mode = 0644);
Entry dir(std::string name, unsigned mode = 0755);
Entry soft_link(std::string name, std::string target);
Entry hard_link(std::string name, std::string target);

// A gzip-compressed pax tar archive of the entries, in order.
std::string make_tar_gz(std::vector<Entry> const& entries);

// The bytes, gzip-compressed as they are (for hand-made tar streams).
std::string gzip(std::string_view bytes);

// One 512-byte ustar header: name, type flag ('0' file, '5' folder, 'L' GNU long name…), size.
std::string tar_header(std::string const& name, char type, uint64_t size);

// The install marker (resources/install.json under prefix) that `cmake --install` would write
// for the entries: every file and link of them, relative to prefix.
Entry install_marker(std::vector<Entry> const& entries, std::string const& prefix = "");

// The entries of a launcher install folder for version: bin/Quenmark and bin/node
// (executables), a few files naming the version, a link, a top-level folder "only-<version>",
// and the install marker listing them.
std::vector<Entry> launcher_entries(std::string const& version, std::string const& prefix = "");

// Writes a launcher install folder for version at dir (created).
void make_install(fs::path const& dir, std::string const& version);

// The version an install folder holds when every one of its files agrees, else none.
std::optional<std::string> installed_version(fs::path const& dir);

std::span<uint8_t const> bytes_of(std::string const& s);

}
