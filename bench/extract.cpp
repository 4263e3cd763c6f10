// Installation of a realistic engine bundle (about 20,000 files, 150 MB: many small JavaScript
// and JSON files, source maps, a few binaries of several MB) through install_zip, against
// `unzip -q` and `bsdtar -xf` on the same archive file. Each run is a fresh process (this
// program run again with --install-once), so peak memory is measured alike; ours is timed from
// the archive in memory, where the launcher has it, the tools from start to exit.
// install_zip also flushes the files to disk before renaming the folder into place; the tools
// do not. Prints one table row per peer: case | ours ms | peer | peer ms | ratio | peak MB.
// Target: ours at most 0.5 x unzip.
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
#include <random>
#include <set>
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

std::vector<std::uint8_t> read_whole(fs::path const& path)
{
    // As the seed installation reads it: one buffer of the file's size.
    std::vector<std::uint8_t> bytes(fs::file_size(path));
    std::ifstream(path, std::ios::binary).read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return bytes;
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
    std::vector<double> ms;
    double peak_mb { 0 };
    bool ok { true };
    // The time the child reports for its step, else its whole run.
    void add(bench::ChildRun const& r)
    {
        ok = ok && r.ok;
        // The last line: log records come before it.
        std::string_view out = r.out;
        while (!out.empty() && out.back() == '\n')
            out.remove_suffix(1);
        size_t line = out.rfind('\n');
        ms.push_back(out.empty() ? r.wall_ms : std::atof(std::string(out.substr(line == out.npos ? 0 : line + 1)).c_str()));
        peak_mb = std::max(peak_mb, r.peak_mb);
    }
};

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
            auto b = bm::install_zip("1.0.0", bytes, bm::Activate::Yes, {});
            done = b ? Result<void>() : fail(b.error());
        } else {
            fs::create_directories(argv[3]);
            done = bm::extract_zip_secure(bytes, argv[3]);
        }
        std::printf("%.3f\n", std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        if (!done)
            std::fprintf(stderr, "%s\n", done.error().c_str());
        return done ? 0 : 1;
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
        std::fprintf(stderr, "archive: %zu files, %.1f MB packed, %.1f MB unpacked\n", a.files, a.bytes.size() / 1e6,
                     a.unpacked / 1e6);
        return 0;
    }
    size_t files = 20000;
    size_t tiny = 0;
    int reps = 5;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--files") == 0)
            files = static_cast<size_t>(std::atol(argv[i + 1]));
        else if (std::strcmp(argv[i], "--tiny") == 0)
            tiny = static_cast<size_t>(std::atol(argv[i + 1]));
        else if (std::strcmp(argv[i], "--reps") == 0)
            reps = std::max(1, std::atoi(argv[i + 1]));
    }

    char tmpl[] = "/var/tmp/quenmark-bench-extract-XXXXXX"; // on disk, not in memory
    if (!::mkdtemp(tmpl))
        return 1;
    fs::path const dir = tmpl;
    fs::path const archive_file = dir / "bundle.zip";
    std::string const self = bench::self_path();
    fs::path const out = dir / "out";
    // Many tiny entries: the memory an installation needs per entry, against the archive plus
    // 256 MiB. Processor time, not wall time, as the machine may be shared.
    if (tiny > 0) {
        fs::path const tiny_file = dir / "tiny.zip";
        if (!bench::run_child({ self, "--generate-tiny", tiny_file, std::to_string(tiny) }).ok)
            return 1;
        double const archive_mb = static_cast<double>(fs::file_size(tiny_file)) / (1024 * 1024);
        std::vector<double> cpu;
        double peak = 0;
        bool ok = true;
        for (int r = 0; r < reps; ++r) {
            clear(out);
            auto run = bench::run_child({ self, "--install-once", tiny_file, out });
            ok = ok && run.ok;
            cpu.push_back(run.cpu_ms);
            peak = std::max(peak, run.peak_mb);
        }
        std::printf("install %zuk tiny files | %s | %.0f ms processor | peak %.0f MiB | archive %.0f MiB + 256 MiB = %.0f MiB\n",
                    tiny / 1000, ok ? "ok" : "failed", median(cpu), peak, archive_mb, archive_mb + 256);
        std::fflush(stdout);
        clear(dir);
        return ok ? 0 : 1;
    }
    // Made by a child: a child's peak memory counts the memory of the process it was started
    // from, so this one stays small.
    if (!bench::run_child({ self, "--generate", archive_file, std::to_string(files) }).ok)
        return 1;
    Measured install, extract, unzip, bsdtar;
    for (int r = 0; r < reps; ++r) {
        clear(out);
        install.add(bench::run_child({ self, "--install-once", archive_file, out }));
        clear(out);
        extract.add(bench::run_child({ self, "--extract-once", archive_file, out }));
        clear(out);
        unzip.add(bench::run_child({ "unzip", "-q", "-o", archive_file, "-d", out }));
        clear(out);
        fs::create_directories(out);
        bsdtar.add(bench::run_child({ "bsdtar", "-xf", archive_file, "-C", out }));
    }
    clear(dir);

    auto row = [&](char const* name, Measured const& ours, char const* peer_name, Measured const& peer) {
        if (!ours.ok || !peer.ok) {
            std::printf("%s | %s | %s | failed | - | -\n", name, ours.ok ? "ok" : "failed", peer_name);
            return;
        }
        double o = median(ours.ms), p = median(peer.ms);
        std::printf("%s | %.0f ms | %s %.0f ms | %.2f | %.0f MB / %.0f MB\n", name, o, peer_name, p, o / p, ours.peak_mb,
                    peer.peak_mb);
    };
    std::string const what = std::to_string(files / 1000) + "k files";
    row(("install " + what).c_str(), install, "unzip -q", unzip);
    row(("install " + what).c_str(), install, "bsdtar -xf", bsdtar);
    row(("extract only " + what).c_str(), extract, "unzip -q", unzip);
    return 0;
}
