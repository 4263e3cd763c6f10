// Installation of realistic engine bundles (many small JavaScript and JSON files, source maps, a
// few binaries of several MB; 2,000 to 200,000 files, zip64 from 65,536 entries on) through
// install_zip, against `unzip -q` of the same archive file and against two limits: `tar -xf` of
// an uncompressed tar of the same tree followed by `sync -f` (the wall time of writing the tree
// and getting it to disk, nothing to inflate), and one thread inflating every entry into one
// reused buffer, writing nothing (the processor time any extractor must spend). Each run is a
// fresh process (this program run again), so processor time (user + system) and peak memory are
// the child's own and measured alike; our wall time is timed from the archive in memory, where
// the launcher has it, the others' from start to exit. install_zip flushes the files to disk
// before renaming the folder into place; unzip does not.
//
//   bench_extract [--files N[,N...]] [--reps N] [--tiny N] [--more]
//
// Prints three rows a size (wall time, processor time, peak memory), each
//   case | ours | peer | ours / peer | limit | ours / limit [| note]
// The memory limit is the archive plus 256 MiB. --tiny N adds N tiny stored entries (alone when
// no --files is given): the memory an installation needs per entry. --more adds `bsdtar -xf`
// and extract_zip_secure alone.
#include "bundle_manager/store.hpp"
#include "child.hpp"
#include "zip_builder.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <sstream>
#include <zlib.h>

namespace fs = std::filesystem;
namespace bm = bundle_manager;

namespace {

// Text that compresses about as well as minified and bundled JavaScript.
std::string text(std::mt19937_64& rng, size_t size, bool json)
{
    static char const* const words[] = { "const", "function", "return", "module", "exports", "require", "await",
                                         "async", "this", "value", "=>", "{", "}", "(", ")", ";", "\n", "if",
                                         "else", "for", "let", "null", "undefined", "props", "state", "render",
                                         "createElement", "useEffect", "Promise", "default", "__webpack_require__" };
    static char const* const keys[] = { "\"name\"", "\"version\"", "\"mappings\"", "\"sources\"", "\"main\"",
                                        "\"dependencies\"", "\"AAAA,SAASA\"", "\"license\"", "\"MIT\"", ":", ",",
                                        "[", "]", "{", "}", "\"./lib/index.js\"", "\"^1.2.3\"" };
    std::string out;
    out.reserve(size + 32);
    while (out.size() < size) {
        if (json)
            out += keys[rng() % std::size(keys)];
        else
            out += words[rng() % std::size(words)];
        // Identifiers and numbers keep it from compressing too well.
        if (rng() % 4 == 0)
            out += "_" + std::to_string(rng() % 100000);
        out += ' ';
    }
    out.resize(size);
    return out;
}

struct Archive {
    std::vector<std::uint8_t> bytes;
    size_t files { 0 };
    size_t entries { 0 }; // files and folders
    std::uint64_t unpacked { 0 };
};

Archive make_bundle(size_t files)
{
    std::mt19937_64 rng(20261214);
    std::vector<test_zip::Entry> entries;
    std::set<std::string> folders;
    Archive a;
    // Collected first and written sorted by path, folder by folder, as zip -r writes them.
    std::map<std::string, std::pair<std::string, std::uint32_t>> files_by_path;
    auto add = [&](std::string path, std::string data, std::uint32_t mode) {
        ++a.files;
        files_by_path.emplace(std::move(path), std::pair { std::move(data), mode });
    };
    auto write_entry = [&](std::string path, std::string data, std::uint32_t mode) {
        // Folder entries first, as zip -r writes them.
        for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
            std::string dir = path.substr(0, slash);
            if (folders.insert(dir).second)
                entries.push_back(test_zip::folder(dir));
        }
        a.unpacked += data.size();
        entries.push_back(test_zip::file(std::move(path), std::move(data), mode));
    };
    add("server.js", "require('./.next/standalone/server')\n", 0100644);
    add("package.json", text(rng, 900, true), 0100644);
    // A few native binaries of several MB that do not compress.
    for (int i = 0; i < 5; ++i) {
        std::string data(3'000'000 + rng() % 3'000'000, '\0');
        for (size_t j = 0; j + 8 <= data.size(); j += 8) {
            auto w = rng();
            std::memcpy(data.data() + j, &w, 8);
        }
        add("node_modules/@img/sharp-linux-x64/lib/lib" + std::to_string(i) + ".so", std::move(data), 0100755);
    }
    for (size_t i = 0; a.files < files; ++i) {
        std::string dir = i % 5 == 0 ? ".next/server/chunks/" + std::to_string(i % 40) + "/"
                                     : "node_modules/pkg" + std::to_string(i % 900) + "/" + (i % 3 ? "dist/" : "lib/");
        std::string base = dir + "m" + std::to_string(i);
        switch (i % 10) {
        case 0: case 1: case 2: case 3: case 4: case 5:
            add(base + ".js", text(rng, 300 + rng() % 9000, false), 0100644);
            break;
        case 6: case 7:
            add(base + ".json", text(rng, 100 + rng() % 3000, true), 0100644);
            break;
        default:
            add(base + ".js.map", text(rng, 4000 + rng() % 28000, true), 0100644);
            break;
        }
    }
    for (auto& [path, file] : files_by_path)
        write_entry(path, std::move(file.first), file.second);
    a.entries = entries.size();
    a.bytes = test_zip::make_zip(entries);
    return a;
}

void put16(std::vector<std::uint8_t>& out, std::uint32_t v)
{
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v)
{
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}
void put64(std::vector<std::uint8_t>& out, std::uint64_t v)
{
    put32(out, static_cast<std::uint32_t>(v));
    put32(out, static_cast<std::uint32_t>(v >> 32));
}

// An archive of `files` tiny stored entries, 1,000 to a folder, written byte by byte: libzip
// would take minutes and gigabytes to write a million entries. More than 65,535 entries need
// the zip64 end records.
std::vector<std::uint8_t> make_tiny(size_t files)
{
    std::vector<std::uint8_t> out, directory;
    for (size_t i = 0; i < files; ++i) {
        std::string name = i == 0 ? "server.js" : "d" + std::to_string(i / 1000) + "/f" + std::to_string(i) + ".js";
        std::string data = "exports.n=" + std::to_string(i) + "\n";
        auto crc = static_cast<std::uint32_t>(crc32_z(0, reinterpret_cast<Bytef const*>(data.data()), data.size()));
        auto offset = static_cast<std::uint32_t>(out.size());
        put32(out, 0x04034b50);
        for (std::uint32_t v : { 20u, 0u, 0u, 0u, 0x21u })  // version, flags, stored, time, date
            put16(out, v);
        put32(out, crc);
        put32(out, static_cast<std::uint32_t>(data.size()));
        put32(out, static_cast<std::uint32_t>(data.size()));
        put16(out, static_cast<std::uint32_t>(name.size()));
        put16(out, 0);
        out.insert(out.end(), name.begin(), name.end());
        out.insert(out.end(), data.begin(), data.end());
        put32(directory, 0x02014b50);
        for (std::uint32_t v : { 3u << 8 | 20u, 20u, 0u, 0u, 0u, 0x21u })  // made on Unix
            put16(directory, v);
        put32(directory, crc);
        put32(directory, static_cast<std::uint32_t>(data.size()));
        put32(directory, static_cast<std::uint32_t>(data.size()));
        for (std::uint32_t v : { static_cast<std::uint32_t>(name.size()), 0u, 0u, 0u, 0u })
            put16(directory, v);
        put32(directory, 0100644u << 16);
        put32(directory, offset);
        directory.insert(directory.end(), name.begin(), name.end());
    }
    std::uint64_t const dir_offset = out.size(), dir_size = directory.size();
    out.insert(out.end(), directory.begin(), directory.end());
    bool const zip64 = files > 0xFFFF;
    if (zip64) {
        std::uint64_t const record = out.size();
        put32(out, 0x06064b50);
        put64(out, 44);
        put16(out, 45);
        put16(out, 45);
        put32(out, 0);
        put32(out, 0);
        put64(out, files);
        put64(out, files);
        put64(out, dir_size);
        put64(out, dir_offset);
        put32(out, 0x07064b50);
        put32(out, 0);
        put64(out, record);
        put32(out, 1);
    }
    put32(out, 0x06054b50);
    put32(out, 0);
    std::uint32_t const count = zip64 ? 0xFFFF : static_cast<std::uint32_t>(files);
    put16(out, count);
    put16(out, count);
    put32(out, static_cast<std::uint32_t>(dir_size));
    put32(out, static_cast<std::uint32_t>(dir_offset));
    put16(out, 0);
    return out;
}

// As the seed installation reads it.
bm::ArchiveBytes read_whole(fs::path const& path)
{
    auto bytes = bm::read_archive(path);
    return bytes ? std::move(*bytes) : bm::ArchiveBytes();
}

std::uint64_t le16(std::uint8_t const* p) { return p[0] | std::uint64_t { p[1] } << 8; }
std::uint64_t le32(std::uint8_t const* p) { return le16(p) | le16(p + 2) << 16; }
std::uint64_t le64(std::uint8_t const* p) { return le32(p) | le32(p + 4) << 32; }

// Inflates every entry on this thread into one reused buffer and writes nothing: the processor
// time any extractor must spend. Stored entries cost nothing here. None when the archive cannot
// be read or an entry does not come out at its recorded size.
std::optional<std::uint64_t> inflate_all(std::span<std::uint8_t const> zip)
{
    std::uint8_t const* b = zip.data();
    size_t const size = zip.size();
    if (size < 22)
        return std::nullopt;
    size_t end = size - 22;
    while (le32(b + end) != 0x06054b50) {
        if (end == 0 || size - end > 22 + 0xFFFF)
            return std::nullopt;
        --end;
    }
    std::uint64_t count = le16(b + end + 10), cd_offset = le32(b + end + 16);
    if ((count == 0xFFFF || cd_offset == 0xFFFFFFFF) && end >= 20 && le32(b + end - 20) == 0x07064b50) {
        std::uint64_t const record = le64(b + end - 20 + 8);
        if (record + 56 > size || le32(b + record) != 0x06064b50)
            return std::nullopt;
        count = le64(b + record + 32);
        cd_offset = le64(b + record + 48);
    }
    z_stream z {};
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK)
        return std::nullopt;
    std::vector<unsigned char> out(256 << 10);
    std::uint64_t produced = 0;
    bool ok = true;
    for (std::uint64_t i = 0, at = cd_offset; ok && i < count; ++i) {
        if (at + 46 > size || le32(b + at) != 0x02014b50) {
            ok = false;
            break;
        }
        std::uint64_t const method = le16(b + at + 10), name = le16(b + at + 28), extra = le16(b + at + 30);
        std::uint64_t packed = le32(b + at + 20), unpacked = le32(b + at + 24), offset = le32(b + at + 42);
        std::uint64_t const extra_end = std::min<std::uint64_t>(at + 46 + name + extra, size);
        for (std::uint64_t e = at + 46 + name; e + 4 <= extra_end; e += 4 + le16(b + e + 2)) {
            if (le16(b + e) != 0x0001)
                continue;
            // Only the fields whose 32-bit form is saturated, in this order.
            std::uint64_t f = e + 4;
            for (std::uint64_t* field : { &unpacked, &packed, &offset })
                if (*field == 0xFFFFFFFF && f + 8 <= extra_end) {
                    *field = le64(b + f);
                    f += 8;
                }
        }
        at += 46 + name + extra + le16(b + at + 32);
        if (offset + 30 > size || le32(b + offset) != 0x04034b50) {
            ok = false;
            break;
        }
        std::uint64_t const data = offset + 30 + le16(b + offset + 26) + le16(b + offset + 28);
        if (data + packed > size || (method != 0 && method != 8)) {
            ok = false;
            break;
        }
        if (method == 0) {
            produced += packed;
            continue;
        }
        inflateReset(&z);
        z.next_in = const_cast<Bytef*>(b + data);
        std::uint64_t in_left = packed, out_total = 0;
        int rc = Z_OK;
        while (rc == Z_OK) {
            if (z.avail_in == 0) {
                z.avail_in = static_cast<uInt>(std::min<std::uint64_t>(in_left, 1u << 30));
                in_left -= z.avail_in;
            }
            z.next_out = out.data();
            z.avail_out = static_cast<uInt>(out.size());
            rc = inflate(&z, Z_NO_FLUSH);
            out_total += out.size() - z.avail_out;
            if (rc == Z_BUF_ERROR && z.avail_in == 0 && in_left > 0)
                rc = Z_OK;
        }
        ok = rc == Z_STREAM_END && out_total == unpacked;
        produced += out_total;
    }
    inflateEnd(&z);
    return ok ? std::optional(produced) : std::nullopt;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void clear(fs::path const& p)
{
    std::error_code ec;
    fs::remove_all(p, ec);
    ::sync();
}

struct Measured {
    std::vector<double> ms, cpu_ms;
    double peak_mb { 0 };
    bool ok { true };
    // Wall time: what the child reports for its step, else its whole run. Processor time and
    // peak memory: the whole child's.
    void add(bench::ChildRun const& r)
    {
        ok = ok && r.ok;
        // The last line: log records come before it.
        std::string_view out = r.out;
        while (!out.empty() && out.back() == '\n')
            out.remove_suffix(1);
        size_t line = out.rfind('\n');
        ms.push_back(out.empty() ? r.wall_ms : std::atof(std::string(out.substr(line == out.npos ? 0 : line + 1)).c_str()));
        cpu_ms.push_back(r.cpu_ms);
        peak_mb = std::max(peak_mb, r.peak_mb);
    }
};

std::string label(size_t files)
{
    return files % 1000 == 0 ? std::to_string(files / 1000) + "k" : std::to_string(files);
}

enum class What { Wall, Cpu, Memory };

double value(Measured const& m, What what)
{
    return what == What::Wall ? median(m.ms) : what == What::Cpu ? median(m.cpu_ms) : m.peak_mb;
}

// One row; a failed side prints "failed" in place of its figure and ratios.
void row(std::string const& name, What what, Measured const& ours, char const* peer_name, Measured const& peer,
         std::string const& limit_name, std::optional<double> limit, std::string const& note = {})
{
    char const* unit = what == What::Memory ? "MiB" : "ms";
    auto figure = [&](Measured const& m) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.0f %s", value(m, what), unit);
        return m.ok ? std::string(buf) : std::string("failed");
    };
    auto ratio = [&](bool ok, double of) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.2f", value(ours, what) / of);
        return ours.ok && ok && of > 0 ? std::string(buf) : std::string("-");
    };
    std::string limit_text = limit_name;
    if (limit) {
        char buf[64];
        std::snprintf(buf, sizeof buf, " %.0f %s", *limit, unit);
        limit_text += buf;
    } else {
        limit_text += " failed";
    }
    std::printf("%s | %s | %s %s | %s | %s | %s%s%s\n", name.c_str(), figure(ours).c_str(), peer_name, figure(peer).c_str(),
                ratio(peer.ok, value(peer, what)).c_str(), limit_text.c_str(),
                ratio(limit.has_value(), limit.value_or(0)).c_str(), note.empty() ? "" : " | ", note.c_str());
    std::fflush(stdout);
}

std::optional<double> if_ok(Measured const& m, What what)
{
    return m.ok ? std::optional(value(m, what)) : std::nullopt;
}

double mib(std::uintmax_t bytes) { return static_cast<double>(bytes) / (1024 * 1024); }

// The rows of one archive: ours and unzip, against the tar-plus-sync and inflate limits.
bool measure(fs::path const& dir, fs::path const& archive_file, std::string const& what, int reps, bool more,
             std::string const& note)
{
    std::string const self = bench::self_path();
    fs::path const out = dir / "out", tar_file = dir / "tree.tar";
    // The same tree as an uncompressed tar, made from what unzip writes.
    clear(out);
    bool const tree = bench::run_child({ "unzip", "-q", "-o", archive_file, "-d", out }).ok
        && bench::run_child({ "tar", "-cf", tar_file, "-C", out, "." }).ok;
    Measured install, extract, unzip, bsdtar, tar_sync, inflate;
    tar_sync.ok = tree;
    // Interleaved, so that a change in the machine's load hits all alike.
    for (int r = 0; r < reps; ++r) {
        clear(out);
        install.add(bench::run_child({ self, "--install-once", archive_file, out }));
        clear(out);
        unzip.add(bench::run_child({ "unzip", "-q", "-o", archive_file, "-d", out }));
        if (tree) {
            clear(out);
            tar_sync.add(bench::run_child(
                { "sh", "-c", "mkdir -p \"$2\" && tar -xf \"$1\" -C \"$2\" && sync -f \"$2\"", "sh", tar_file, out }));
        }
        inflate.add(bench::run_child({ self, "--inflate-once", archive_file }));
        if (more) {
            clear(out);
            extract.add(bench::run_child({ self, "--extract-once", archive_file, out }));
            clear(out);
            fs::create_directories(out);
            bsdtar.add(bench::run_child({ "bsdtar", "-xf", archive_file, "-C", out }));
        }
    }
    clear(out);
    std::error_code ec;
    fs::remove(tar_file, ec);

    double const memory_limit = mib(fs::file_size(archive_file)) + 256;
    row(what + ", wall", What::Wall, install, "unzip -q", unzip, "tar -xf + sync -f", if_ok(tar_sync, What::Wall), note);
    row(what + ", processor", What::Cpu, install, "unzip -q", unzip, "one-thread inflate", if_ok(inflate, What::Cpu));
    char memory_name[64];
    std::snprintf(memory_name, sizeof memory_name, "archive %.0f MiB + 256 MiB =", mib(fs::file_size(archive_file)));
    row(what + ", peak memory", What::Memory, install, "unzip -q", unzip, memory_name, memory_limit);
    if (more) {
        row(what + ", wall", What::Wall, install, "bsdtar -xf", bsdtar, "tar -xf + sync -f", if_ok(tar_sync, What::Wall));
        row("extract only " + what.substr(what.find(' ') + 1) + ", wall", What::Wall, extract, "unzip -q", unzip,
            "tar -xf + sync -f", if_ok(tar_sync, What::Wall));
    }
    return install.ok && unzip.ok;
}

}

int main(int argc, char** argv)
{
    // One measured step in a fresh process.
    if (argc == 4 && (std::strcmp(argv[1], "--install-once") == 0 || std::strcmp(argv[1], "--extract-once") == 0)) {
        auto bytes = read_whole(argv[2]);
        // Timed from the archive in memory, where the launcher has it (downloaded or read).
        auto start = std::chrono::steady_clock::now();
        Result<void> done;
        if (std::strcmp(argv[1], "--install-once") == 0) {
            bm::testing::set_app_data_dir(argv[3]);
            auto b = bm::install_zip(bm::BundleLock {}, "1.0.0", bytes.bytes(), bm::Activate::Yes, {});
            done = b ? Result<void>() : fail(b.error());
        } else {
            fs::create_directories(argv[3]);
            done = bm::extract_zip_secure(bytes.bytes(), argv[3]);
        }
        std::printf("%.3f\n", std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        if (!done)
            std::fprintf(stderr, "%s\n", done.error().c_str());
        return done ? 0 : 1;
    }
    if (argc == 3 && std::strcmp(argv[1], "--inflate-once") == 0) {
        auto produced = inflate_all(read_whole(argv[2]).bytes());
        if (!produced)
            std::fprintf(stderr, "inflate: cannot read %s\n", argv[2]);
        return produced ? 0 : 1;
    }
    if (argc == 4 && std::strcmp(argv[1], "--generate-tiny") == 0) {
        auto bytes = make_tiny(static_cast<size_t>(std::atol(argv[3])));
        std::ofstream(argv[2], std::ios::binary)
            .write(reinterpret_cast<char const*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return 0;
    }
    if (argc == 4 && std::strcmp(argv[1], "--generate") == 0) {
        Archive a = make_bundle(static_cast<size_t>(std::atol(argv[3])));
        std::ofstream(argv[2], std::ios::binary)
            .write(reinterpret_cast<char const*>(a.bytes.data()), static_cast<std::streamsize>(a.bytes.size()));
        std::printf("%zu %zu %llu\n", a.files, a.entries, static_cast<unsigned long long>(a.unpacked));
        return 0;
    }
    std::vector<size_t> sizes;
    size_t tiny = 0;
    int reps = 5;
    bool more = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view const arg = argv[i];
        if (arg == "--files" && i + 1 < argc) {
            std::istringstream list(argv[++i]);
            for (std::string n; std::getline(list, n, ',');)
                if (std::atol(n.c_str()) > 0)
                    sizes.push_back(static_cast<size_t>(std::atol(n.c_str())));
        } else if (arg == "--tiny" && i + 1 < argc) {
            tiny = static_cast<size_t>(std::atol(argv[++i]));
        } else if (arg == "--reps" && i + 1 < argc) {
            reps = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--more") {
            more = true;
        } else {
            std::fprintf(stderr, "usage: %s [--files N[,N...]] [--reps N] [--tiny N] [--more]\n", argv[0]);
            return 2;
        }
    }
    if (sizes.empty() && tiny == 0)
        sizes.push_back(20000);

    char tmpl[] = "/var/tmp/quenmark-bench-extract-XXXXXX"; // on disk, not in memory
    if (!::mkdtemp(tmpl))
        return 1;
    fs::path const dir = tmpl;
    fs::path const archive_file = dir / "bundle.zip";
    std::string const self = bench::self_path();
    bool ok = true;
    for (size_t files : sizes) {
        // Made by a child: a child's peak memory counts the memory of the process it was started
        // from, so this one stays small.
        auto made = bench::run_child({ self, "--generate", archive_file, std::to_string(files) });
        size_t made_files = 0, entries = 0;
        unsigned long long unpacked = 0;
        std::istringstream(made.out) >> made_files >> entries >> unpacked;
        if (!made.ok || made_files == 0) {
            std::printf("install %s files | failed | unzip -q | - | - | -\n", label(files).c_str());
            ok = false;
            continue;
        }
        char note[128];
        std::snprintf(note, sizeof note, "%s%.0f MB packed, %.0f MB unpacked", entries > 0xFFFF ? "zip64, " : "",
                      static_cast<double>(fs::file_size(archive_file)) / 1e6, static_cast<double>(unpacked) / 1e6);
        ok = measure(dir, archive_file, "install " + label(files) + " files", reps, more, note) && ok;
        std::error_code ec;
        fs::remove(archive_file, ec);
    }
    // Many tiny stored entries: the memory an installation needs per entry.
    if (tiny > 0) {
        fs::path const out = dir / "out";
        if (!bench::run_child({ self, "--generate-tiny", archive_file, std::to_string(tiny) }).ok)
            return 1;
        Measured install, unzip, inflate;
        for (int r = 0; r < reps; ++r) {
            clear(out);
            install.add(bench::run_child({ self, "--install-once", archive_file, out }));
            clear(out);
            unzip.add(bench::run_child({ "unzip", "-q", "-o", archive_file, "-d", out }));
            inflate.add(bench::run_child({ self, "--inflate-once", archive_file }));
        }
        clear(out);
        std::string const what = "install " + label(tiny) + " tiny files";
        row(what + ", processor", What::Cpu, install, "unzip -q", unzip, "one-thread inflate", if_ok(inflate, What::Cpu),
            tiny > 0xFFFF ? "zip64, stored" : "stored");
        char memory_name[64];
        std::snprintf(memory_name, sizeof memory_name, "archive %.0f MiB + 256 MiB =", mib(fs::file_size(archive_file)));
        row(what + ", peak memory", What::Memory, install, "unzip -q", unzip, memory_name,
            mib(fs::file_size(archive_file)) + 256);
        ok = ok && install.ok && unzip.ok;
    }
    clear(dir);
    return ok ? 0 : 1;
}
