/*
 * Builds the material the update service's tests work on: self-removing temporary folders,
 * whole-file reads and writes, a child-process runner used for minisign, cmake and the packaging
 * tool, base64, gzip-compressed pax tar packages and hand-made ustar headers, and launcher install
 * folders whose every file names their version. launcher_entries is the one description of a
 * launcher tree: make_install writes it to disk, make_tar_gz packs it into a package, and
 * installed_version checks a folder against the same contents. A change to one of those three must
 * be matched in the others. install_marker derives the marker from an entry list, so it comes
 * after every entry it lists.
 */
#include "update_service/fixtures.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <spawn.h>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// posix_spawnp takes the environment explicitly; passing environ hands children the process's
// current variables, including HOME as the tests set it with setenv.
extern char** environ;

namespace update_fixtures {

namespace {

// Number of numbered data files in a launcher; installed_version demands exactly this many in
// resources/data, so the packages and the check change together.
constexpr int FILE_COUNT = 16;

std::string numbered_content(std::string const& version, int i)
{
    std::string line = "file " + std::to_string(i) + " of launcher " + version + "\n";
    std::string out;
    while (out.size() < 4096)
        out += line;
    return out;
}

}

TempDir::TempDir()
{
    // mkdtemp replaces the trailing XXXXXX in place, so the pattern is passed as a writable buffer
    // and afterwards holds the name of the owner-only folder it created.
    std::string pattern = (fs::temp_directory_path() / "quenmark-update-XXXXXX").string();
    // On failure nothing is created and the constructor throws, so the destructor never runs on an
    // unset path.
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
}

TempDir::~TempDir()
{
    // Only the error_code overloads are used, so the destructor does not throw; an error ends the
    // permission walk early and remove_all still runs. Symlinks are skipped because
    // fs::permissions would follow them to their targets.
    std::error_code ec;
    // Folders the tests made read-only must not stop the clean-up.
    for (auto it = fs::recursive_directory_iterator(m_path, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        if (it->is_directory(ec) && !it->is_symlink(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(m_path, ec);
}

std::string read_file(fs::path const& path)
{
    // Opens in binary mode so the bytes come back unchanged; a missing or unreadable file throws
    // runtime_error naming the path.
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path.string());
    // istreambuf_iterator copies every byte, NULs included; an empty file gives an empty string.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(fs::path const& path, std::string_view bytes)
{
    // Missing parent folders are made first, so a deep path such as resources/data/3.txt can be
    // written into an empty folder.
    fs::create_directories(path.parent_path());
    // trunc drops any earlier content, so the file ends up holding exactly bytes.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // The stream state is checked after the write, so a failure to open and a failed write both
    // throw.
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

int run(std::vector<std::string> const& argv, fs::path const& output)
{
    // The char pointers borrow from argv's strings, which outlive the spawn; const_cast only
    // satisfies the exec-style char* array.
    std::vector<char*> args;
    for (auto const& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    // Exec-style argument lists end with a null pointer.
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // File actions run in the child in the order they were added. Standard input reads /dev/null,
    // so a child that tries to read input gets end of file rather than waiting on the test's
    // terminal.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (output.empty()) {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    } else {
        // Opening fd 1 closes whatever it was first; the dup2 after it makes fd 2 the same open
        // file, so output and errors land interleaved in one file that each run truncates.
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    pid_t pid = -1;
    // posix_spawnp searches PATH for args[0] and reports failure through its return value, not
    // errno; the actions object is not needed afterwards either way.
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        throw std::runtime_error("cannot start " + argv[0]);
    int status = 0;
    // A signal arriving during the wait interrupts waitpid with EINTR; the loop retries until the
    // child is reaped.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal gives -1, apart from every exit code from 0 to 255.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Standard base64 with = padding, three input bytes to four characters; empty input gives an empty
// string. Example: "ab" has left 2, so n is 0x616200, whose 6-bit groups 24, 22 and 8 give YWI,
// and one = pads it to YWI=.
std::string base64(std::string_view bytes)
{
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        size_t left = bytes.size() - i;
        // Each byte goes through uint8_t first so values above 127 do not sign-extend into the
        // higher bits; bytes past the end count as zero.
        uint32_t n = uint32_t(uint8_t(bytes[i])) << 16 | (left > 1 ? uint32_t(uint8_t(bytes[i + 1])) << 8 : 0)
                   | (left > 2 ? uint8_t(bytes[i + 2]) : 0);
        out += alphabet[n >> 18];
        out += alphabet[(n >> 12) & 63];
        // With one byte left only two characters carry data and the last two are =; with two left
        // only the last is.
        out += left > 1 ? alphabet[(n >> 6) & 63] : '=';
        out += left > 2 ? alphabet[n & 63] : '=';
    }
    return out;
}

KeyPair make_key_pair(fs::path const& dir, std::string const& name)
{
    KeyPair keys { dir / (name + ".pub"), dir / (name + ".key"), {} };
    // -G makes a key pair, -W leaves the secret key without a password so no prompt is needed, and
    // -f overwrites files of the same name from an earlier call.
    if (run({ "minisign", "-G", "-W", "-f", "-p", keys.pub.string(), "-s", keys.key.string() }) != 0)
        throw std::runtime_error("minisign -G failed");
    // The base64 covers the whole public key file as minisign wrote it, comment line included.
    keys.pub_base64 = base64(read_file(keys.pub));
    return keys;
}

KeyPair dev_key_pair()
{
    // Reads only the public half of the key pair kept under the source tree's tools/dev-keys; the
    // secret key path is filled in for signing but not checked here, and a missing public file
    // throws.
    fs::path dir = fs::path(QUENMARK_SOURCE_DIR) / "tools" / "dev-keys";
    KeyPair keys { dir / "updater-minisign.pub", dir / "updater-minisign.key", {} };
    keys.pub_base64 = base64(read_file(keys.pub));
    return keys;
}

std::string sign(KeyPair const& keys, fs::path const& file, std::string const& trusted_comment, Hashing hashing)
{
    fs::path sig = file.string() + ".minisig";
    std::vector<std::string> argv { "minisign", "-S", "-s", keys.key.string(), "-m", file.string(), "-x", sig.string(),
                                    "-t", trusted_comment };
    // Only Legacy adds a flag: -l asks minisign for its legacy signature; Prehashed relies on what
    // minisign does without it.
    if (hashing == Hashing::Legacy)
        argv.push_back("-l");
    if (run(argv) != 0)
        throw std::runtime_error("minisign -S failed");
    // Returns the text of the .minisig file; callers base64 it when a feed needs it.
    return read_file(sig);
}

Entry file(std::string name, std::string content, unsigned mode)
{
    return { Entry::Kind::File, std::move(name), std::move(content), mode };
}
Entry dir(std::string name, unsigned mode) { return { Entry::Kind::Dir, std::move(name), {}, mode }; }
// Links carry their target in content; symbolic links get 0777 as their permission bits.
Entry soft_link(std::string name, std::string target) { return { Entry::Kind::Symlink, std::move(name), std::move(target), 0777 }; }
Entry hard_link(std::string name, std::string target) { return { Entry::Kind::Hardlink, std::move(name), std::move(target), 0644 }; }

namespace {
// Octal digits of value, most significant first, left-padded with zeros to width; a longer number
// is kept whole. Example: 0644 (420) with width 7 gives 644, padded to 0000644. The do-while
// writes a single 0 for zero.
std::string fmt_octal(uint64_t value, size_t width)
{
    std::string digits;
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + (value & 7)));
        value >>= 3;
    } while (value);
    if (digits.size() < width)
        digits.insert(0, width - digits.size(), '0');
    return digits;
}

// A gzip-compressing archive writer of the given format that appends to out.
archive* gzip_writer(std::string& out, int (*set_format)(archive*))
{
    archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    set_format(a);
    // Without this libarchive pads the last block of output with zeros; a value of 1 ends the
    // output right after the compressed data.
    archive_write_set_bytes_in_last_block(a, 1);
    // A lambda without captures converts to the plain function pointer libarchive expects; the
    // string to append to comes in through the user pointer, which is &out.
    auto on_write = [](archive*, void* user, void const* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(user)->append(static_cast<char const*>(buf), n);
        return static_cast<la_ssize_t>(n);
    };
    // out must outlive the writer, since every later write and the final close append to it.
    if (archive_write_open(a, &out, nullptr, on_write, nullptr) != ARCHIVE_OK)
        throw std::runtime_error("cannot open an archive writer");
    return a;
}
}

std::string gzip(std::string_view bytes)
{
    std::string out;
    // The raw format writes only the data of its single entry, with no tar header, so the result
    // is the bytes gzip-compressed and nothing more.
    archive* a = gzip_writer(out, archive_write_set_format_raw);
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, "raw");
    archive_entry_set_filetype(entry, AE_IFREG);
    // The size is set before the header; the data written must then match it, which the check
    // below compares.
    archive_entry_set_size(entry, static_cast<la_int64_t>(bytes.size()));
    if (archive_write_header(a, entry) != ARCHIVE_OK
        || archive_write_data(a, bytes.data(), bytes.size()) != static_cast<la_ssize_t>(bytes.size()))
        throw std::runtime_error("gzip: cannot write");
    archive_entry_free(entry);
    // Closing flushes the gzip trailer into out, so the string is complete only after this call.
    archive_write_close(a);
    archive_write_free(a);
    return out;
}

std::string tar_header(std::string const& name, char type, uint64_t size)
{
    // Starts as 512 NULs, so every field not set below stays zeroed and each octal field keeps a
    // terminating NUL after its digits.
    std::string h(512, '\0');
    // Names over 100 bytes are cut short and no prefix field is filled, so callers build long
    // names themselves with an 'L' entry.
    name.copy(h.data(), std::min<size_t>(name.size(), 100));
    // A field of width w holds w - 1 octal digits and the NUL after them. Example: size 1000 in
    // the 12-byte size field is written as 00000001750.
    auto octal = [&](size_t at, size_t width, uint64_t value) {
        std::string digits = fmt_octal(value, width - 1);
        digits.copy(h.data() + at, digits.size());
    };
    // Mode 0644, owner and group 0 and a modification time of 0 are set for every header.
    octal(100, 8, 0644);
    octal(108, 8, 0);
    octal(116, 8, 0);
    octal(124, 12, size);
    octal(136, 12, 0);
    h[156] = type;
    std::string("ustar").copy(h.data() + 257, 5);
    h[263] = '0';
    h[264] = '0';
    // The ustar checksum is the sum of all 512 bytes with its own eight-byte field counted as
    // spaces, so the field is filled with spaces before summing.
    std::fill(h.begin() + 148, h.begin() + 156, ' ');
    unsigned sum = 0;
    for (unsigned char c : h)
        sum += c;
    // The sum is written as six octal digits followed by a NUL, and the space left at offset 155
    // completes the field.
    std::string check = fmt_octal(sum, 6);
    check.copy(h.data() + 148, 6);
    h[154] = '\0';
    return h;
}

std::string make_tar_gz(std::vector<Entry> const& entries)
{
    std::string out;
    // pax_restricted writes plain ustar headers and adds pax extended headers only for entries
    // that need them, such as long names.
    archive* a = gzip_writer(out, archive_write_set_format_pax_restricted);
    for (auto const& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name.c_str());
        // The mode is applied to every kind, links included.
        archive_entry_set_perm(entry, e.mode);
        switch (e.kind) {
        case Entry::Kind::File:
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
            break;
        case Entry::Kind::Dir:
            archive_entry_set_filetype(entry, AE_IFDIR);
            break;
        case Entry::Kind::Symlink:
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_symlink(entry, e.content.c_str());
            break;
        // A hard link is a regular-file header that points at its target and carries no data of
        // its own, hence size 0.
        case Entry::Kind::Hardlink:
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_hardlink(entry, e.content.c_str());
            archive_entry_set_size(entry, 0);
            break;
        case Entry::Kind::Fifo:
            archive_entry_set_filetype(entry, AE_IFIFO);
            break;
        }
        // A header libarchive refuses aborts the package with libarchive's own message.
        if (archive_write_header(a, entry) != ARCHIVE_OK)
            throw std::runtime_error(archive_error_string(a));
        // Only files carry data; an empty file writes nothing beyond its header.
        if (e.kind == Entry::Kind::File && !e.content.empty())
            archive_write_data(a, e.content.data(), e.content.size());
        archive_entry_free(entry);
    }
    // Closing finishes the tar stream and the gzip trailer before the string is returned.
    archive_write_close(a);
    archive_write_free(a);
    return out;
}

Entry install_marker(std::vector<Entry> const& entries, std::string const& prefix)
{
    // A sorted set: the marker lists each path once, in order, whatever the order or repetition of
    // the entries.
    std::set<std::string> files;
    // Folders are not listed; files and both kinds of link are. Entries outside prefix are left
    // out, and prefix is cut from the rest.
    for (auto const& e : entries)
        if (e.kind != Entry::Kind::Dir && e.name.starts_with(prefix))
            files.insert(e.name.substr(prefix.size()));
    // The marker does not list itself, so calling this on a list that already holds a marker gives
    // the same result.
    files.erase("resources/install.json");
    nlohmann::json marker { { "identifier", "co.tovek.quenmark.desktop" }, { "files", files } };
    // Written two-space indented with a trailing newline, as a file entry at prefix +
    // resources/install.json.
    return file(prefix + "resources/install.json", marker.dump(2) + "\n");
}

std::vector<Entry> launcher_entries(std::string const& version, std::string const& prefix)
{
    // Tests index into this list: entry 1 is bin/Quenmark, and the last entry, added below, is the
    // marker that they replace or drop.
    std::vector<Entry> out {
        dir(prefix + "bin"),
        file(prefix + "bin/Quenmark", "#!/bin/sh\necho " + version + "\n", 0755),
        file(prefix + "resources/version", version),
        soft_link(prefix + "lib/current", "../resources"),
        // A program beside the launcher and a top-level folder that only this version has, so
        // that a mix of two versions shows.
        file(prefix + "bin/node", "#!/bin/sh\necho node " + version + "\n", 0755),
        file(prefix + "only-" + version + "/note", version),
    };
    // Data files 0 to 15, each at least 4096 bytes naming its slot and version.
    for (int i = 0; i < FILE_COUNT; ++i)
        out.push_back(file(prefix + "resources/data/" + std::to_string(i) + ".txt", numbered_content(version, i)));
    // Computed from everything above and appended last, so it lists 21 paths: the four files and
    // the link above and the 16 data files; the bin folder is not listed.
    out.push_back(install_marker(out, prefix));
    return out;
}

void make_install(fs::path const& dir, std::string const& version)
{
    fs::create_directories(dir);
    // Uses the entries without a prefix, so paths land directly under dir; the marker is a file
    // entry and is written too.
    for (auto const& e : launcher_entries(version)) {
        fs::path path = dir / e.name;
        switch (e.kind) {
        case Entry::Kind::Dir:
            fs::create_directories(path);
            break;
        case Entry::Kind::File:
            write_file(path, e.content);
            // fs::permissions replaces the mode by default, so the launcher and node scripts end
            // up exactly 0755 and the rest 0644.
            fs::permissions(path, static_cast<fs::perms>(e.mode));
            break;
        case Entry::Kind::Symlink:
            fs::create_directories(path.parent_path());
            // The relative target ../resources is resolved from lib, so lib/current/version reads
            // resources/version.
            fs::create_symlink(e.content, path);
            break;
        // Hard links and fifos are not made on disk; launcher_entries produces neither.
        default:
            break;
        }
    }
}

std::optional<std::string> installed_version(fs::path const& dir)
{
    // Any read that fails, through a missing file or a broken link, throws and turns the answer
    // into none.
    try {
        std::string version = read_file(dir / "resources" / "version");
        // Each script must name the same version as resources/version, so a launcher from one
        // version beside files of another is caught.
        if (read_file(dir / "bin" / "Quenmark") != "#!/bin/sh\necho " + version + "\n")
            return std::nullopt;
        // Read through the link, so a broken or dangling link fails the check.
        if (read_file(dir / "lib" / "current" / "version") != version)
            return std::nullopt;
        if (read_file(dir / "bin" / "node") != "#!/bin/sh\necho node " + version + "\n")
            return std::nullopt;
        std::set<std::string> top;
        for (auto const& entry : fs::directory_iterator(dir))
            top.insert(entry.path().filename().string());
        // The top level must be exactly these four names; a leftover folder or stray file makes
        // the set differ. Example: a 1.0.1 tree still holding only-1.0.0 has five names and fails.
        if (top != std::set<std::string> { "bin", "lib", "resources", "only-" + version })
            return std::nullopt;
        size_t programs = 0;
        for (auto const& entry : fs::directory_iterator(dir / "bin"))
            (void)entry, ++programs;
        if (programs != 2)
            return std::nullopt;
        size_t files = 0;
        for (auto const& entry : fs::directory_iterator(dir / "resources" / "data"))
            (void)entry, ++files;
        if (files != FILE_COUNT)
            return std::nullopt;
        // Every data file must carry the content made for its index and this version.
        for (int i = 0; i < FILE_COUNT; ++i)
            if (read_file(dir / "resources" / "data" / (std::to_string(i) + ".txt")) != numbered_content(version, i))
                return std::nullopt;
        return version;
    } catch (std::exception const&) {
        return std::nullopt;
    }
}

std::span<uint8_t const> bytes_of(std::string const& s)
{
    // A view into s's buffer, valid only while s lives unchanged; that holds when a temporary
    // package is passed within one call's full expression.
    return { reinterpret_cast<uint8_t const*>(s.data()), s.size() };
}

}
